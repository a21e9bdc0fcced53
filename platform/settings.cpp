/*
 * Parses INI text into sections of entries and answers lookups without regard to letter case.
 * load() takes a bounded file through readSmallFile() and hands the text to parse(), which checks,
 * trims and splits each line and passes the pairs to store(), as set() does. Lookups go through
 * find(), and the line number kept with an entry lets a later warning point back into the file.
 * parse() adds to what is stored already, so a later value replaces an earlier one.
 */
#include "platform/settings.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>

#include "platform/small_file.h"

namespace isp {
namespace {

// The parameter is unsigned char because std::tolower is undefined for most negative values, which
// a plain char can hold for bytes from 0x80 up.
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

std::string trim(const std::string& s) {
  const auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return {};
  const auto e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

// Well-formed UTF-8 without control characters other than tab and carriage return:
// what a text editor writes. Anything else is not a line of settings.
bool isTextLine(const std::string& s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t more = 0;
    std::uint32_t cp = 0;
    if (c < 0x80) {
      if ((c < 0x20 && c != '\t' && c != '\r') || c == 0x7F) return false;
      ++i;
      continue;
    }
    // C0 and C1 could only start overlong forms, and 80 to BF only continue a character, so none
    // of them may lead.
    if (c >= 0xC2 && c <= 0xDF) {
      more = 1, cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      more = 2, cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      more = 3, cp = c & 0x07;
    } else {
      return false;
    }
    if (i + more >= s.size()) return false;
    for (std::size_t k = 1; k <= more; ++k) {
      const auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      // Each continuation byte adds six bits: E2 82 AC starts as 2, becomes 0x82, then 0x20AC.
      cp = (cp << 6) | (d & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    if ((more == 2 && cp < 0x800) || (more == 3 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += more + 1;
  }
  return true;
}

}  // namespace

std::string Settings::defaultPath() {
  // A variable that is set but empty counts as unset, and the next one is tried.
  if (const char* p = std::getenv("ISP_CONFIG"); p && *p) return p;
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x) return std::string(x) + "/isp/isp.ini";
  if (const char* h = std::getenv("HOME"); h && *h) return std::string(h) + "/.config/isp/isp.ini";
  return "isp.ini";
}

Status Settings::loadDefault() {
  const Status st = load(defaultPath());
  return st.kind() == ErrorKind::NotFound ? Status::ok() : st;
}

Status Settings::load(const std::string& path) {
  // Set before reading so that warnings from parse() can name the file.
  path_ = path;
  const SmallFile file = readSmallFile(path, "settings file", kMaxFileBytes, "a settings file is a few lines of text");
  if (!file.status) return file.status;
  parse(file.text);
  return Status::ok();
}

void Settings::parse(const std::string& text) {
  std::size_t start = 0, number = 0;
  // A byte order mark some editors put first is not part of the first line.
  if (text.compare(0, 3, "\xEF\xBB\xBF") == 0) start = 3;
  std::string current;
  lineWarnings_ = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string raw = text.substr(start, end - start);
    start = end + 1;
    ++number;
    if (!isTextLine(raw)) {
      warnLine(number, "not UTF-8 text: the line is ignored");
      continue;
    }
    const std::string t = trim(raw);
    // Comment marks count only at the start of a line; after a value they stay part of it.
    if (t.empty() || t[0] == ';' || t[0] == '#') continue;
    if (t.front() == '[' && t.back() == ']') {
      current = lower(trim(t.substr(1, t.size() - 2)));
      continue;
    }
    // Only the first equals sign splits, so a=b=c gives key a and value b=c.
    const auto eq = t.find('=');
    const std::string key = eq == std::string::npos ? std::string() : trim(t.substr(0, eq));
    if (key.empty()) {
      warnLine(number, eq == std::string::npos ? "neither [section] nor key = value: the line is ignored"
                                               : "no key before \"=\": the line is ignored");
      continue;
    }
    if (const Entry* before = find(current, key); before && before->line > 0)
      warnLine(number, "[" + current + "] " + key + " is set again; the value of line " +
                           std::to_string(before->line) + " is ignored");
    store(current, key, trim(t.substr(eq + 1)), number);
  }
  // After 25 warnings, 20 were shown and this line reports 5 more.
  if (lineWarnings_ > kMaxLineWarnings)
    say(place(0) + ": " + std::to_string(lineWarnings_ - kMaxLineWarnings) + " more lines ignored");
}

// The pointer leads into the section's vector, so it must not be kept across a store() that may
// add an entry.
const Settings::Entry* Settings::find(const std::string& section, const std::string& key) const {
  const auto s = sections_.find(lower(section));
  if (s == sections_.end()) return nullptr;
  const auto k = s->second.byKey.find(lower(key));
  if (k == s->second.byKey.end()) return nullptr;
  ++entriesExamined_;
  return &s->second.entries[k->second];
}

std::string Settings::get(const std::string& section, const std::string& key,
                          const std::string& fallback) const {
  const Entry* e = find(section, key);
  return e ? e->value : fallback;
}

long Settings::getInt(const std::string& section, const std::string& key, long fallback, long lo,
                      long hi) const {
  const Entry* e = find(section, key);
  // An empty value gives the fallback without a warning, as a missing key does.
  if (!e || e->value.empty()) return fallback;
  char* end = nullptr;
  errno = 0;
  const long n = std::strtol(e->value.c_str(), &end, 0);
  // The end pointer must reach the terminator, so 12x is refused rather than read as 12. errno was
  // cleared above because strtol does not reset it on success.
  if (!end || *end != '\0' || errno == ERANGE) {
    warnAbout(section, key, "not a whole number; " + std::to_string(fallback) + " is used");
    return fallback;
  }
  if (n < lo || n > hi) {
    warnAbout(section, key, "out of range " + std::to_string(lo) + ".." + std::to_string(hi) + "; " +
                                std::to_string(fallback) + " is used");
    return fallback;
  }
  return n;
}

bool Settings::has(const std::string& section, const std::string& key) const { return find(section, key) != nullptr; }

void Settings::set(const std::string& section, const std::string& key, const std::string& value) {
  store(section, key, value, 0);
}

void Settings::store(const std::string& section, const std::string& key, const std::string& value,
                     std::size_t line) {
  Section& s = sections_[lower(section)];
  // emplace leaves an existing key alone; for a new one it records the index that push_back fills
  // next, so the two must stay together.
  const auto [at, added] = s.byKey.emplace(lower(key), s.entries.size());
  if (added) {
    s.entries.push_back({key, value, line});
  } else {
    ++entriesExamined_;
    // A replaced value keeps the entry's place in file order and the key's first spelling.
    s.entries[at->second].value = value;
    s.entries[at->second].line = line;
  }
}

std::vector<std::pair<std::string, std::string>> Settings::section(const std::string& name) const {
  std::vector<std::pair<std::string, std::string>> out;
  const auto s = sections_.find(lower(name));
  if (s == sections_.end()) return out;
  for (const Entry& e : s->second.entries) out.emplace_back(e.key, e.value);
  return out;
}

std::string Settings::place(std::size_t line) const {
  std::string where = path_.empty() ? std::string("settings") : "settings file " + path_;
  if (line > 0) where += ", line " + std::to_string(line);
  return where;
}

void Settings::say(const std::string& text) const {
  if (onWarning)
    onWarning(text);
  else
    std::cerr << text << std::endl;
}

void Settings::warnLine(std::size_t line, const std::string& why) {
  if (++lineWarnings_ <= kMaxLineWarnings) say(place(line) + ": " + why);
}

void Settings::warnAbout(const std::string& section, const std::string& key, const std::string& why) const {
  const std::string s = lower(section), k = lower(key);
  // The line feed keeps the joined names unambiguous, as names read from a file cannot hold one.
  if (!warned_.insert(s + "\n" + k).second) return;
  const Entry* e = find(s, k);
  say(place(e ? e->line : 0) + ": [" + s + "] " + k + ": " + why);
}

}  // namespace isp
