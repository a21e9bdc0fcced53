// The INI settings reader, and what is read from it: the permission secrets and
// endpoint, whose malformed values must fall back to their defaults.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "firmware/permission_secrets.h"
#include "platform/settings.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  isp::Settings settings;
  settings.onWarning = [](const std::string&) {};
  settings.parse(text);
  for (const char* section : {"ports", "session", "permission", "PERMISSION", ""}) {
    for (const auto& [key, value] : settings.section(section)) {
      settings.get(section, key);
      settings.getInt(section, key, -1);
      settings.has(section, key);
    }
  }
  std::vector<std::string> problems;
  isp::PermissionSecrets::fromSettings(settings, &problems);
  isp::PermissionEndpoint::fromSettings(settings);
  settings.set("session", "power_cycle_wait_s", text.substr(0, 16));
  return 0;
}
