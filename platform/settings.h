#pragma once
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "platform/result.h"

namespace isp {

// The program's one settings file: an INI file at $ISP_CONFIG, or else
// $XDG_CONFIG_HOME/isp/isp.ini (~/.config/isp/isp.ini). Sections and keys are
// case-insensitive; values are kept as written. A missing file means defaults.
//
// Some values are secrets (shared with the permission server, the service access
// code hash): they are read from here and never written to a log or the screen.
class Settings {
 public:
  static std::string defaultPath();
  // Loads the file at defaultPath(); a missing or unreadable file gives empty settings.
  static Settings loadDefault();

  Status load(const std::string& path);
  void parse(const std::string& text);

  std::string get(const std::string& section, const std::string& key,
                  const std::string& fallback = {}) const;
  long getInt(const std::string& section, const std::string& key, long fallback) const;
  bool has(const std::string& section, const std::string& key) const;
  void set(const std::string& section, const std::string& key, const std::string& value);
  // Keys of one section, in file order, with their values.
  std::vector<std::pair<std::string, std::string>> section(const std::string& name) const;
  const std::string& path() const { return path_; }

 private:
  struct Entry {
    std::string key;  // as written
    std::string value;
  };
  std::map<std::string, std::vector<Entry>> sections_;  // by lower-case name
  std::string path_;
};

}  // namespace isp
