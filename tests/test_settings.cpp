/*
 * Feeds Settings good and bad input, from scratch files or straight from strings, and checks both
 * the value that comes out and the warning that goes with it. A case usually writes a file through
 * Scratch, loads it with the Settings inside a Watched, reads values back, and compares the
 * collected warnings with exact text. Unusable files make load() fail, while bad lines and bad
 * values leave it successful and only warn. Warnings about values come when a value is read, not
 * when the file is loaded, so the order of the reads decides the order of the warnings.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "link/device_contract.h"
#include "link/contract_defaults.h"
#include "firmware/permission_secrets.h"
#include "platform/settings.h"
#include "platform/usb_vendor.h"

namespace isp {
namespace {

// The directory is named after the running test, so a Scratch has to be created inside a test
// body, where current_test_info() is not null. Clearing it first removes what an aborted run may
// have left behind.
struct Scratch {
  Scratch() {
    dir = ::testing::TempDir() + "isp-settings-" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
  }
  ~Scratch() { std::filesystem::remove_all(dir); }
  std::string write(const std::string& name, const std::string& text) const {
    const std::string path = dir + "/" + name;
    // The temporary stream is closed at the end of this statement, so the text is on disk before
    // the path is returned. The whole string is written, zero bytes included.
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  std::string dir;
};

// Settings that keep their warnings for the test to read.
struct Watched {
  Settings settings;
  std::vector<std::string> warnings;
  Watched() {
    // The callback holds this object's address. Copying or moving a Watched would leave the new
    // one's settings reporting into the old one's list.
    settings.onWarning = [this](const std::string& line) { warnings.push_back(line); };
  }
  std::string all() const {
    std::string s;
    for (const std::string& w : warnings) s += w + "\n";
    return s;
  }
};

// What cannot be a settings file is refused with a message naming it, without
// waiting on it or reading it into memory.
TEST(SettingsFile, WhatIsNotAPlainFileOfSaneSizeIsRefused) {
  const Scratch scratch;
  const std::string fifo = scratch.dir + "/fifo";
  // Nothing opens the other end of the pipe, so a blocking open for reading would hang the test
  // instead of failing it.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The header's 6 bytes and the final newline put this file 7 bytes over the limit.
  const std::string big = scratch.write("big.ini", "[usb]\n" + std::string(Settings::kMaxFileBytes, ';') + "\n");
  struct Case {
    std::string path;
    std::string said;
  };
  const Case cases[] = {
      {fifo, "is a named pipe, not a plain file"},
      {scratch.dir, "is a directory, not a plain file"},
      {"/dev/zero", "is a character device, not a plain file"},
      {"/dev/urandom", "is a character device, not a plain file"},
      {big, "is larger than 1 MiB"},
  };
  for (const Case& c : cases) {
    Watched w;
    const Status st = w.settings.load(c.path);
    EXPECT_FALSE(st) << c.path;
    EXPECT_NE(st.message().find(c.path), std::string::npos) << st.message();
    EXPECT_NE(st.message().find(c.said), std::string::npos) << st.message();
  }
  // Just at the bound is still a settings file.
  Watched w;
  EXPECT_TRUE(w.settings.load(scratch.write("edge.ini", std::string(Settings::kMaxFileBytes, '\n'))));
}

TEST(SettingsFile, AMissingFileMeansDefaultsAndAnUnreadableOneIsRefused) {
  const Scratch scratch;
  ::setenv("ISP_CONFIG", (scratch.dir + "/none.ini").c_str(), 1);
  Settings missing;
  EXPECT_TRUE(missing.loadDefault());
  ::setenv("ISP_CONFIG", scratch.dir.c_str(), 1);
  // A directory exists but cannot be read as a file, even by a user whom permission bits would not
  // stop.
  Settings directory;
  EXPECT_FALSE(directory.loadDefault());
  ::unsetenv("ISP_CONFIG");
}

// Each line that is not a setting is named with the file and its line; values are
// never shown, and a flood of garbage gives a bounded number of lines.
TEST(SettingsFile, LinesThatAreNotSettingsAreIgnoredWithAWarningEach) {
  const Scratch scratch;
  struct Case {
    std::string text;
    std::string warning;  // expected in the one warning; empty: none
  };
  // The case with a zero byte passes its length, 22, explicitly; built from the bare literal, the
  // string would end at that byte. In the last case the later line wins although its key is
  // spelled in another case.
  const Case cases[] = {
      {"[usb]\nvendor_id = 0x1234\n", ""},
      {"\xEF\xBB\xBF[usb]\nvendor_id = 0x1234\n", ""},  // an editor's byte order mark
      {"[usb]\nvendor_id 0x1234\n", "line 2: neither [section] nor key = value: the line is ignored"},
      {"[usb]\n= 0x1234\n", "line 2: no key before \"=\": the line is ignored"},
      {"[usb]\nvendor_id = \xFF\xFE\n", "line 2: not UTF-8 text: the line is ignored"},
      {"[usb]\nvendor_id = \xC0\xAF\n", "line 2: not UTF-8 text: the line is ignored"},  // overlong
      {"[usb]\nvendor_id = \xE2\x82\n", "line 2: not UTF-8 text: the line is ignored"},  // cut short
      {std::string("[usb]\nvendor_id = a\0b\n", 22), "line 2: not UTF-8 text: the line is ignored"},
      {"[usb]\nvendor_id = 1\nVendor_ID = 0x1234\n",
       "line 3: [usb] Vendor_ID is set again; the value of line 2 is ignored"},
  };
  for (const Case& c : cases) {
    Watched w;
    ASSERT_TRUE(w.settings.load(scratch.write("s.ini", c.text)));
    if (c.warning.empty()) {
      EXPECT_TRUE(w.warnings.empty()) << w.all();
      // The default of 0 differs from the expected value, so a section header missed because of a
      // byte order mark would show up here.
      EXPECT_EQ(w.settings.getInt("usb", "vendor_id", 0), 0x1234);
      continue;
    }
    ASSERT_EQ(w.warnings.size(), 1u) << c.text << "\n" << w.all();
    EXPECT_EQ(w.warnings[0], "settings file " + scratch.dir + "/s.ini, " + c.warning);
  }

  Watched garbage;
  std::string noise;
  for (int i = 0; i < 5000; ++i) noise += "\x01garbage\x9C\n";
  garbage.settings.parse(noise);
  // The first kMaxLineWarnings lines are reported one by one, and a single closing line counts the
  // rest.
  ASSERT_EQ(garbage.warnings.size(), Settings::kMaxLineWarnings + 1) << garbage.all();
  EXPECT_EQ(garbage.warnings.back(), "settings: " + std::to_string(5000 - Settings::kMaxLineWarnings) +
                                         " more lines ignored");
}

// A value that is used in its place of the default says so once, naming the key and
// the range, never the value.
TEST(SettingsFile, ValuesOutOfRangeOrMalformedFallBackWithAWarning) {
  const Scratch scratch;
  Watched w;
  const std::string path = scratch.write("s.ini",
                                         "[usb]\nvendor_id = 0x123456\n"
                                         "[permission]\nport = 99999999999999999999\n"
                                         "check_seed = S3CRETSEED\ngrant_word = TOPSECRET\n");
  ASSERT_TRUE(w.settings.load(path));
  // 0x123456 is 1193046, above 65535, so the default is returned and the first warning is raised
  // here.
  EXPECT_EQ(usbVendorId(w.settings, contract::kUsbVendorId), contract::kUsbVendorId);
  EXPECT_EQ(usbVendorId(w.settings, contract::kUsbVendorId), contract::kUsbVendorId);  // said once
  // The port has 20 digits, too many for a 64-bit integer, and is reported as not a whole number
  // rather than as out of range.
  EXPECT_EQ(PermissionEndpoint::fromSettings(w.settings).port, PermissionEndpoint::kDefaultPort);
  const PermissionSecrets secrets = PermissionSecrets::fromSettings(w.settings);
  EXPECT_EQ(secrets.grantWord, PermissionSecrets::defaults().grantWord);
  const std::string where = "settings file " + path + ", line ";
  ASSERT_EQ(w.warnings.size(), 4u) << w.all();
  EXPECT_EQ(w.warnings[0], where + "2: [usb] vendor_id: out of range 1..65535; " +
                               std::to_string(contract::kUsbVendorId) + " is used");
  EXPECT_EQ(w.warnings[1], where + "4: [permission] port: not a whole number; 18858 is used");
  EXPECT_EQ(w.warnings[2], where + "5: [permission] check_seed: malformed (8 hex digits); the built-in value is used");
  EXPECT_EQ(w.warnings[3], where + "6: [permission] grant_word: malformed (12 characters); the built-in value is used");
  // Searching for just the start of the seed also catches a warning that shows part of it.
  EXPECT_EQ(w.all().find("S3CRET"), std::string::npos);
  EXPECT_EQ(w.all().find("TOPSECRET"), std::string::npos);

  Watched inRange;
  inRange.settings.parse("[session]\npower_cycle_wait_s = 999\n");
  // The range belongs to the call, not to the key: the same stored 999 passes 1..86400 silently
  // and falls back to 120 under 1..900.
  EXPECT_EQ(inRange.settings.getInt("session", "power_cycle_wait_s", 120, 1, 86400), 999);
  EXPECT_EQ(inRange.settings.getInt("session", "power_cycle_wait_s", 120, 1, 900), 120);
  ASSERT_EQ(inRange.warnings.size(), 1u);
  EXPECT_EQ(inRange.warnings[0], "settings, line 2: [session] power_cycle_wait_s: out of range 1..900; 120 is used");
}

// Reading n keys and looking each up looks at each stored entry about once: no
// lookup walks a section.
TEST(SettingsFile, FortyThousandKeysAreReadAndFoundInLinearWork) {
  std::string text = "[ports]\n";
  constexpr std::size_t kKeys = 40000;
  for (std::size_t i = 0; i < kKeys; ++i) text += "key" + std::to_string(i) + " = /dev/tty" + std::to_string(i) + "\n";
  Watched w;
  w.settings.parse(text);
  // The keys were written in lower case, so each lookup also depends on names matching regardless
  // of case.
  for (std::size_t i = 0; i < kKeys; ++i) EXPECT_TRUE(w.settings.has("PORTS", "KEY" + std::to_string(i)));
  EXPECT_EQ(w.settings.get("ports", "key39999"), "/dev/tty39999");
  EXPECT_TRUE(w.warnings.empty());
  EXPECT_EQ(w.settings.section("ports").size(), kKeys);
  // The bound counts entries, not time, so it holds on a slow machine too. It allows 120000 for
  // 40000 keys, whereas walking the section for each lookup would examine about 800 million.
  EXPECT_LE(w.settings.entriesExamined(), 3 * kKeys);
}

}  // namespace
}  // namespace isp
