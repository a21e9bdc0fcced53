#include "platform/settings.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace isp {
namespace {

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

}  // namespace

std::string Settings::defaultPath() {
  if (const char* p = std::getenv("ISP_CONFIG"); p && *p) return p;
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x) return std::string(x) + "/isp/isp.ini";
  if (const char* h = std::getenv("HOME"); h && *h) return std::string(h) + "/.config/isp/isp.ini";
  return "isp.ini";
}

Settings Settings::loadDefault() {
  Settings s;
  (void)s.load(defaultPath());
  return s;
}

Status Settings::load(const std::string& path) {
  path_ = path;
  std::ifstream in(path, std::ios::binary);
  if (!in) return Status(ErrorKind::NotFound, "cannot read settings file " + path);
  std::stringstream ss;
  ss << in.rdbuf();
  parse(ss.str());
  return Status::ok();
}

void Settings::parse(const std::string& text) {
  std::istringstream in(text);
  std::string line;
  std::string current;
  while (std::getline(in, line)) {
    const std::string t = trim(line);
    if (t.empty() || t[0] == ';' || t[0] == '#') continue;
    if (t.front() == '[' && t.back() == ']') {
      current = lower(trim(t.substr(1, t.size() - 2)));
      continue;
    }
    const auto eq = t.find('=');
    if (eq == std::string::npos) continue;
    set(current, trim(t.substr(0, eq)), trim(t.substr(eq + 1)));
  }
}

std::string Settings::get(const std::string& section, const std::string& key,
                          const std::string& fallback) const {
  const auto s = sections_.find(lower(section));
  if (s == sections_.end()) return fallback;
  const std::string k = lower(key);
  for (const Entry& e : s->second)
    if (lower(e.key) == k) return e.value;
  return fallback;
}

long Settings::getInt(const std::string& section, const std::string& key, long fallback) const {
  const std::string v = get(section, key);
  if (v.empty()) return fallback;
  char* end = nullptr;
  const long n = std::strtol(v.c_str(), &end, 0);
  return (end && *end == '\0') ? n : fallback;
}

bool Settings::has(const std::string& section, const std::string& key) const {
  const auto s = sections_.find(lower(section));
  if (s == sections_.end()) return false;
  const std::string k = lower(key);
  return std::any_of(s->second.begin(), s->second.end(),
                     [&](const Entry& e) { return lower(e.key) == k; });
}

void Settings::set(const std::string& section, const std::string& key, const std::string& value) {
  auto& entries = sections_[lower(section)];
  const std::string k = lower(key);
  for (Entry& e : entries)
    if (lower(e.key) == k) {
      e.value = value;
      return;
    }
  entries.push_back({key, value});
}

std::vector<std::pair<std::string, std::string>> Settings::section(const std::string& name) const {
  std::vector<std::pair<std::string, std::string>> out;
  const auto s = sections_.find(lower(name));
  if (s == sections_.end()) return out;
  for (const Entry& e : s->second) out.emplace_back(e.key, e.value);
  return out;
}

}  // namespace isp
