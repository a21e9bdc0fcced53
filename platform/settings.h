#pragma once
#include <climits>
#include <cstddef>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/result.h"

namespace isp {

// The program's one settings file: an INI file at $ISP_CONFIG, or else
// $XDG_CONFIG_HOME/isp/isp.ini (~/.config/isp/isp.ini). Sections and keys are
// case-insensitive; values are kept as written. A missing file means defaults.
//
// Some values are secrets (shared with the permission server, the service access
// code hash): they are read from here and never written to a log or the screen. No
// warning of this class ever shows a value.
class Settings {
 public:
  // A settings file is a few dozen lines. 1 MiB is thousands of times that and still
  // reads at once, while a device, a disk image or a log named by mistake would
  // otherwise be read whole into memory.
  static constexpr std::size_t kMaxFileBytes = std::size_t{1} << 20;
  // Lines of one file worth a warning each; after these, one line says how many more.
  static constexpr std::size_t kMaxLineWarnings = 20;

  static std::string defaultPath();

  // Loads the file at defaultPath(). A missing file gives defaults; anything else that
  // is not a readable plain file of at most kMaxFileBytes is an error that names it.
  Status loadDefault();
  // As loadDefault() for this path; a missing file is an error of kind NotFound.
  Status load(const std::string& path);
  // Lines that are not settings are ignored, each with a warning.
  void parse(const std::string& text);

  std::string get(const std::string& section, const std::string& key,
                  const std::string& fallback = {}) const;
  // A value that is not a whole number (decimal, or hex with 0x), or lies outside
  // lo..hi, gives fallback and a warning naming the file, line and key.
  long getInt(const std::string& section, const std::string& key, long fallback, long lo = LONG_MIN,
              long hi = LONG_MAX) const;
  bool has(const std::string& section, const std::string& key) const;
  void set(const std::string& section, const std::string& key, const std::string& value);
  // Keys of one section, in file order, with their values.
  std::vector<std::pair<std::string, std::string>> section(const std::string& name) const;
  const std::string& path() const { return path_; }

  // A value of this key is not used: one line naming the file, the line and the key,
  // and `why` (which must not hold the value). Said once per key.
  void warnAbout(const std::string& section, const std::string& key, const std::string& why) const;
  // Where warnings go, one line each without a line end; standard error when unset.
  std::function<void(const std::string&)> onWarning;

  // Stored entries looked at by lookups so far: at most one per lookup, however many
  // keys a section holds.
  std::size_t entriesExamined() const { return entriesExamined_; }

 private:
  struct Entry {
    std::string key;  // as written
    std::string value;
    std::size_t line = 0;  // 0: set by the program, not read from the file
  };
  struct Section {
    std::vector<Entry> entries;                           // file order
    std::unordered_map<std::string, std::size_t> byKey;  // lower-case key -> index
  };
  const Entry* find(const std::string& section, const std::string& key) const;
  void store(const std::string& section, const std::string& key, const std::string& value, std::size_t line);
  void warnLine(std::size_t line, const std::string& why);
  void say(const std::string& text) const;
  std::string place(std::size_t line) const;

  std::map<std::string, Section> sections_;  // by lower-case name
  std::string path_;
  std::size_t lineWarnings_ = 0;
  mutable std::set<std::string> warned_;  // "section\nkey" already warned about
  mutable std::size_t entriesExamined_ = 0;
};

}  // namespace isp
