#pragma once
// The service marker: a file whose content proves that a service technician is at
// work. The settings hold the file's path and only a SHA-256 hash of the access code.
#include <string>

#include "platform/settings.h"

namespace isp {

class ServiceMarker {
 public:
  virtual ~ServiceMarker() = default;
  virtual bool ServiceMarkerFile() const = 0;
};

class ServiceMarkerFromFile : public ServiceMarker {
 public:
  // accessCodeSha256Hex: 64 hex digits; anything else never passes.
  ServiceMarkerFromFile(std::string markerPath, std::string accessCodeSha256Hex);
  // [service] marker_path and access_code_sha256; missing keys: the check never passes.
  static ServiceMarkerFromFile fromSettings(const Settings& settings);
  static std::string sha256Hex(const std::string& text);

  // The file exists and its first line is the access code.
  bool ServiceMarkerFile() const override;

 private:
  std::string path_;
  std::string hashHex_;
};

}  // namespace isp
