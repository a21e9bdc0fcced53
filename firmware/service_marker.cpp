/*
 * Decides whether a file opens with the expected access code by comparing hashes, so the code
 * itself need not be stored in the settings. The check first decodes the configured hex into raw
 * bytes, then reads the file, hashes its first line and compares the two digests. A step that
 * fails gives false. Nothing is cached, so a changed file counts from the next call.
 */
#include "firmware/service_marker.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <array>
#include <fstream>
#include <iterator>

namespace isp {
namespace {

constexpr std::size_t kDigestBytes = 32;
// A marker file holds one short line; anything larger is not a marker.
constexpr std::size_t kMaxMarkerBytes = 4096;

bool sha256(const std::string& text, std::array<unsigned char, kDigestBytes>& out) {
  unsigned int len = 0;
  return EVP_Digest(text.data(), text.size(), out.data(), &len, EVP_sha256(), nullptr) == 1 && len == kDigestBytes;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

ServiceMarkerFromFile::ServiceMarkerFromFile(std::string markerPath, std::string accessCodeSha256Hex)
    : path_(std::move(markerPath)), hashHex_(std::move(accessCodeSha256Hex)) {}

ServiceMarkerFromFile ServiceMarkerFromFile::fromSettings(const Settings& settings) {
  return ServiceMarkerFromFile(settings.get("service", "marker_path"), settings.get("service", "access_code_sha256"));
}

std::string ServiceMarkerFromFile::sha256Hex(const std::string& text) {
  std::array<unsigned char, kDigestBytes> d{};
  if (!sha256(text, d)) return {};
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char b : d) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

bool ServiceMarkerFromFile::ServiceMarkerFile() const {
  if (path_.empty() || hashHex_.size() != 2 * kDigestBytes) return false;
  std::array<unsigned char, kDigestBytes> want{};
  for (std::size_t i = 0; i < kDigestBytes; ++i) {
    // Two digits make one byte, high half first: "3f" gives 3 << 4 | 15 = 63. Either letter case
    // is accepted.
    const int hi = hexValue(hashHex_[2 * i]), lo = hexValue(hashHex_[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    want[i] = static_cast<unsigned char>(hi << 4 | lo);
  }
  std::ifstream in(path_, std::ios::binary);
  if (!in) return false;
  // One byte beyond the limit is requested so that an oversized file shows itself: 4097 bytes read
  // means too large.
  std::string content(kMaxMarkerBytes + 1, '\0');
  in.read(content.data(), static_cast<std::streamsize>(content.size()));
  content.resize(static_cast<std::size_t>(in.gcount()));
  if (content.size() > kMaxMarkerBytes) return false;
  // The line ending is not hashed: "abc\r\n" counts as "abc".
  const std::size_t eol = content.find_first_of("\r\n");
  if (eol != std::string::npos) content.resize(eol);
  std::array<unsigned char, kDigestBytes> got{};
  if (!sha256(content, got)) return false;
  // The comparison takes the same time wherever the digests first differ.
  return CRYPTO_memcmp(got.data(), want.data(), kDigestBytes) == 0;
}

}  // namespace isp
