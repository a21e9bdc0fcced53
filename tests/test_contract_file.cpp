// The device contract as a file: what `isp-pack contract --print` writes reads back as
// the built-in contract; a file changes only what it names; a value of the wrong size
// or form refuses the whole file, naming the field and the rule and never the value;
// a file others may read is warned about; the three programs end with 1 on a bad one.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "device_station.h"
#include "link/contract_defaults.h"
#include "link/contract_file.h"
#include "link/device_contract.h"

namespace isp {
namespace {

// Equality after the round trip would hold even for a field left out of the printed text, since a
// file that doesn't name a field leaves its built-in value. The two searches below therefore check
// the text itself.
TEST(ContractFile, ThePrintedDefaultsReadBackAsTheDefaults) {
  const std::string printed = printContract(DeviceContract{});
  const ContractReading r = parseContract(printed, "printed");
  // ASSERT stops the test here, because the next line dereferences the optional, which is
  // undefined when it is empty.
  ASSERT_TRUE(r.contract) << r.error;
  EXPECT_TRUE(*r.contract == DeviceContract{});
  // Documented field by field: a comment before every value of the single fields.
  EXPECT_NE(printed.find("# AES-128 key of the encrypted start exchange. Secret.\nkey = "), std::string::npos);
  EXPECT_NE(printed.find("[wake_strings]\n1 = \"4B 50 44 2D 4C 43 44 20 49 53 50 20 57 4B 2D 41\"  # KPD-LCD ISP WK-A"),
            std::string::npos);
}

// The expected contract starts from the defaults and gets just the four named changes, so one
// whole-contract comparison proves both that they arrived and that nothing else moved.
TEST(ContractFile, AFileChangesOnlyWhatItNames) {
  const ContractReading r = parseContract(
      "[scrambler]\nstep = 0x01020304\n[wake_strings]\n58 = \"41414141414141414141414141414141\"\n"
      "[unlock]\nsk5 = [\"C3 00 01\", \"C3 02 03\"]\n[start_cycles]\n135 = [\"D3 00 01\", \"D3 00 02\", \"D3 00 03\"]\n",
      "partial");
  ASSERT_TRUE(r.contract) << r.error;
  DeviceContract expected;
  expected.scrambler.step = 0x01020304;
  // Rows are found by device type, not by position. The 32 hex digits in the file are written
  // without spaces and still give sixteen bytes of 0x41, which is 'A'.
  for (TypedBytes& row : expected.wakeStrings)
    if (row.type == 58) row.bytes = std::string(16, 'A');
  // The explicit length 3 matters: built from the bare literal, the string would end at the zero
  // byte and hold only C3.
  expected.unlockSk5 = {std::string("\xC3\x00\x01", 3), std::string("\xC3\x02\x03", 3)};
  for (StartCycle& c : expected.startCycles)
    if (c.type == 135)
      c.commands = {std::string("\xD3\x00\x01", 3), std::string("\xD3\x00\x02", 3), std::string("\xD3\x00\x03", 3)};
  EXPECT_TRUE(*r.contract == expected);
  // Naming row 58 must not replace its whole table, so row 1 still equals the built-in one.
  EXPECT_EQ(bytesFor(r.contract->wakeStrings, 1), contract::bytesFor(contract::kWakeStrings, 1));
}

struct Refusal {
  const char* text;
  const char* says;  // the field and the rule, as the error gives them
};

TEST(ContractFile, AValueOfTheWrongSizeOrFormRefusesTheFileNamingTheField) {
  // Most entries break a single rule. Some sit just outside a range, such as 0x100000000, one
  // above 0xFFFFFFFF; others have the wrong kind, the wrong count or an unknown name. The value
  // for type 4 is a proper 16 bytes, so only the missing row refuses it. The last entry never
  // closes its string, so the error gives a line instead of a field.
  const Refusal cases[] = {
      {"[exchange]\nkey = \"00 11 22\"", "exchange.key: must be 16 bytes written as hex pairs"},
      {"[exchange]\nkey = \"ZZ112233445566778899AABBCCDDEEFF\"", "exchange.key: must be 16 bytes"},
      {"[exchange]\nkey = 12", "exchange.key: must be 16 bytes"},
      {"[container]\nkey_init = 0x100000000", "container.key_init: must be a whole number from 0x00 to 0xFFFFFFFF"},
      {"[container]\nsum_init = -1", "container.sum_init: must be a whole number"},
      {"[usb]\nvendor_id = 0", "usb.vendor_id: must be a whole number from 0x01 to 0xFFFF"},
      {"[scrambler]\nreset_filler = \"A5\"", "scrambler.reset_filler: must be a whole number from 0x00 to 0xFF"},
      {"[scrambler]\nstepp = 1", "scrambler.stepp: is not a field of the contract"},
      {"[wake_strings]\n1 = \"4B\"", "wake_strings.1: must be 16 bytes"},
      {"[wake_strings]\n4 = \"41414141414141414141414141414141\"", "wake_strings.4: must name a device type that has a row"},
      {"[wake_strings]\nx = \"41\"", "wake_strings.x: must be a device type number"},
      {"[speed_commands]\n21 = \"B5 00\"", "speed_commands.21: must be 2 bytes: the command, then a divisor"},
      {"[unlock]\nsk30 = [\"C6 0F F0\"]", "unlock.sk30: must be a list of two commands of 3 and 3 bytes"},
      {"[start_cycles]\n140 = [\"D3 8C 01\", \"D3 8C 02\"]", "start_cycles.140: must be a list of three commands"},
      {"[bus_probes]\n14 = [\"50\", \"70\", \"51\", \"71\"]", "bus_probes.14: must be a list of request and reply"},
      {"wake_strings = 3", "wake_strings: must be a table"},
      {"[exchange]\nkey = \"00", "refused: line 2"},
  };
  for (const Refusal& c : cases) {
    // A good value beside the bad one is not applied either: there is no contract.
    const ContractReading r = parseContract(std::string(c.text) + "\n[frames]\nsync_reply_head = 0x05\n", "refused");
    EXPECT_FALSE(r.contract) << c.text;
    EXPECT_NE(r.error.find(c.says), std::string::npos) << c.text << "\n  gave: " << r.error;
    // "refused" is the name passed to parseContract above, and the error must start with it.
    // Searching backwards from position 0 can match only at the very start.
    EXPECT_EQ(r.error.rfind("refused: ", 0), 0u) << r.error;
  }
}

// The value is six bytes instead of sixteen, so the size rule refuses it, and its first digits
// serve as the marker to look for.
TEST(ContractFile, ASecretNeverShowsInTheError) {
  const ContractReading r = parseContract("[exchange]\nkey = \"5EC2E7 00 11 22\"", "f");
  ASSERT_FALSE(r.contract);
  EXPECT_EQ(r.error.find("5EC2E7"), std::string::npos) << r.error;
}

// The process id in the folder name keeps test processes running at the same time apart. The
// destructor removes the folder even when an ASSERT leaves the test early.
struct FileRig {
  test::fs::path dir = test::fs::path(::testing::TempDir()) / ("contract-file-" + std::to_string(::getpid()));
  FileRig() { test::fs::create_directories(dir); }
  ~FileRig() { test::fs::remove_all(dir); }
  test::fs::path write(const std::string& name, const std::string& text, mode_t mode) {
    const test::fs::path p = dir / name;
    // The unnamed stream is closed at the end of this statement, so the text is on disk before the
    // mode is set and the path returned.
    std::ofstream(p) << text;
    ::chmod(p.c_str(), mode);
    return p;
  }
};

TEST(ContractFile, AFileOthersMayReadIsWarnedAbout) {
  FileRig rig;
  const std::string text = printContract(DeviceContract{});
  const ContractReading own = readContractFile(rig.write("own.toml", text, 0600));
  EXPECT_TRUE(own.contract);
  EXPECT_TRUE(own.warning.empty()) << own.warning;
  // Each mode adds one read bit to 0600, for the group or for others, and either alone must warn
  // while the contract still loads. A failure prints the mode in decimal: 0640 shows as 416.
  for (mode_t mode : {0640, 0604}) {
    const ContractReading shared = readContractFile(rig.write("shared.toml", text, mode));
    EXPECT_TRUE(shared.contract);
    EXPECT_NE(shared.warning.find("readable by other users"), std::string::npos) << mode;
  }
  const ContractReading missing = readContractFile((rig.dir / "none.toml").string());
  EXPECT_FALSE(missing.contract);
  EXPECT_NE(missing.error.find("none.toml"), std::string::npos);
}

// Standard error and standard output of a program, and its exit status.
std::pair<int, std::string> runBoth(const std::string& program, const std::vector<std::string>& args) {
  // The shell takes the program as $0 and the arguments as "$@", quoted so that none is split
  // again. With exec the program replaces the shell, so the status waited for is its own.
  std::vector<std::string> a = {"-c", "exec \"$0\" \"$@\" 2>&1", program};
  a.insert(a.end(), args.begin(), args.end());
  test::ChildProcess p("/bin/sh", a, {"QT_QPA_PLATFORM=offscreen", "ISP_CONFIG=/nonexistent/isp.ini"});
  const int rc = p.wait(std::chrono::seconds(30));
  return {rc, p.output()};
}

TEST(ContractFile, TheThreeProgramsEndWithOneNamingTheField) {
  FileRig rig;
  // Mode 0600 avoids the warning about other readers, leaving the two-byte value as the reason to
  // fail.
  const std::string bad = rig.write("bad.toml", "[guards]\nunprotect = \"3C C3\"\n", 0600).string();
  const std::string says = "guards.unprotect: must be 8 bytes";
  const std::pair<std::string, std::vector<std::string>> runs[] = {
      {"isp", {"7", "FULLAUTO", "--contract", bad}},
      {"isp-devsim", {"--type", "1", "--contract", bad}},
      {"isp-pack", {"contract", "--print", "--contract", bad}},
  };
  for (const auto& [program, args] : runs) {
    const auto [rc, said] = runBoth(test::binDir() + "/" + program, args);
    EXPECT_EQ(rc, 1) << program << ": " << said;
    EXPECT_NE(said.find(says), std::string::npos) << program << ": " << said;
  }
  const auto [rc, printed] = runBoth(test::binDir() + "/isp-pack", {"contract", "--print"});
  EXPECT_EQ(rc, 0);
  // Standard error is merged into this output, so exact equality also proves that nothing was
  // written there.
  EXPECT_EQ(printed, printContract(DeviceContract{}));
}

}  // namespace
}  // namespace isp
