/*
 * Runs the per-byte cipher over a span in place; successive pieces must pass through one object in
 * payload order.
 */
#include "firmware/payload_cipher.h"

namespace isp {

void PayloadCipher::decipher(std::span<std::uint8_t> bytes, std::uint32_t first) {
  std::uint32_t i = first;
  for (auto& b : bytes) b = decipher(b, i++);
}

void PayloadCipher::encipher(std::span<std::uint8_t> bytes, std::uint32_t first) {
  std::uint32_t i = first;
  for (auto& b : bytes) b = encipher(b, i++);
}

}  // namespace isp
