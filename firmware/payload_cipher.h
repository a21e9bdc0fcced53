#pragma once
// The running cipher of container payloads, and the sum that the entry's trailer
// must equal.
#include <cstddef>
#include <cstdint>
#include <span>

#include "link/device_contract.h"

namespace isp {

class PayloadCipher {
 public:
  // Starts from the contract's key and sum, as every entry does.
  explicit PayloadCipher(const DeviceContract& contract)
      : k_(contract.containerKeyInit), s_(contract.containerSumInit) {}
  PayloadCipher(std::uint32_t key, std::uint32_t sum) : k_(key), s_(sum) {}

  // Stored byte -> plain byte, for byte number i of the payload.
  std::uint8_t decipher(std::uint8_t stored, std::uint32_t i) {
    const auto plain = static_cast<std::uint8_t>(stored ^ (k_ & 0xFF));
    step(plain, stored, i);
    return plain;
  }
  std::uint8_t encipher(std::uint8_t plain, std::uint32_t i) {
    const auto stored = static_cast<std::uint8_t>(plain ^ (k_ & 0xFF));
    step(plain, stored, i);
    return stored;
  }
  // In place; `first` is the payload index of bytes[0].
  void decipher(std::span<std::uint8_t> bytes, std::uint32_t first = 0);
  void encipher(std::span<std::uint8_t> bytes, std::uint32_t first = 0);

  // The trailer a good entry carries once every payload byte went through.
  std::uint32_t sum() const { return s_; }

 private:
  static std::uint32_t rol(std::uint32_t x) { return (x << 1) | (x >> 31); }
  void step(std::uint8_t plain, std::uint8_t stored, std::uint32_t i) {
    s_ = rol(s_ + plain);
    k_ = rol(k_ + s_);
    k_ = rol(k_ + i);
    k_ = rol(k_ + stored);
  }
  std::uint32_t k_;
  std::uint32_t s_;
};

}  // namespace isp
