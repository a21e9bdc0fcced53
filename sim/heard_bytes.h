#pragma once
// What a device heard, held against the texts and byte strings it knows.
#include <algorithm>
#include <span>
#include <string_view>

#include "platform/bytes.h"

namespace isp::sim {

inline bool endsWith(const Bytes& heard, std::string_view tail) {
  return heard.size() >= tail.size() &&
         std::equal(tail.begin(), tail.end(), heard.end() - static_cast<std::ptrdiff_t>(tail.size()),
                    [](char c, Byte b) { return static_cast<Byte>(c) == b; });
}
inline bool endsWith(const Bytes& heard, std::span<const Byte> tail) {
  return heard.size() >= tail.size() &&
         std::equal(tail.begin(), tail.end(), heard.end() - static_cast<std::ptrdiff_t>(tail.size()));
}
inline bool equals(const Bytes& heard, std::string_view s) { return heard.size() == s.size() && endsWith(heard, s); }
inline bool equalsBytes(const Bytes& heard, std::span<const Byte> s) {
  return heard.size() == s.size() && endsWith(heard, s);
}
inline Bytes bytesOf(std::string_view s) { return Bytes(s.begin(), s.end()); }

}  // namespace isp::sim
