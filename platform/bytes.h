#pragma once
// Byte strings exchanged with devices, files and dialogs.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace isp {

using Byte = std::uint8_t;
using Bytes = std::vector<Byte>;

// Devices and files speak in short byte strings of at most 255 bytes; std::string
// carries them (any byte value, including 0) and compares them byte by byte.
using ShortString = std::string;
constexpr std::size_t kShortStringMax = 255;

inline Bytes toBytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

}  // namespace isp
