/*
 * Runs the built isp-pack program as a child process and checks its exit code, its text and the
 * files it writes. Most tests make images with the image command in a temporary directory of their
 * own, then pass them to build, list or check-memory, so a failed early step ends the test. Some
 * output is also read back through the updater's discovery code and the DeviceContract checksums,
 * which holds the packer to the format its readers expect.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "firmware/discovery.h"
#include "link/device_contract.h"
#include "support_firmware.h"

namespace isp {
namespace {

using test::TempDir;

// An exitCode of -1 means that the child did not end by a normal exit, for example through a
// signal.
struct RunResult {
  int exitCode;
  std::string output;
};

// The arguments pass through a shell, which splits them at spaces and joins standard error to
// standard output. Tests that must tell the two streams apart cannot use this helper.
RunResult run(const std::string& args) {
  const std::string cmd = std::string(ISP_BIN_DIR) + "/isp-pack " + args + " 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  std::string out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  // pclose() returns a wait status, not an exit code, so it has to be decoded. It also waits for
  // the child, so the files the command wrote are complete when run() returns.
  const int status = ::pclose(p);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

std::string updaterStandIn(const TempDir& dir) {
  const std::string path = dir.file("updater");
  // EXPECT and not ASSERT, because ASSERT returns without a value and so works only in void
  // functions.
  EXPECT_TRUE(writeFileAtomically(path, test::fakeUpdater(), true).isOk());
  return path;
}

// Takes one image of each entry kind from creation through packing to listing, then lets the
// updater's own code open the packed file.
TEST(IspPack, ThreeUnrelatedImagesPackListAndDiscover) {
  TempDir dir;
  ASSERT_EQ(run("image -o " + dir.file("a") + " --type 19 --entry head --format 6 --version 2.10 --build 3 "
                "--date 2021-04-05 --name First").exitCode, 0);
  ASSERT_EQ(run("image -o " + dir.file("b") + " --type 67 --size-kind SK22 --format 3 --name Second --language GERMAN")
                .exitCode, 0);
  ASSERT_EQ(run("image -o " + dir.file("c") + " --type 2 --entry tail --payload 5000 --format 5 --name Third")
                .exitCode, 0);
  const std::string packed = dir.file("packed");
  // The order of the arguments sets the entry numbers that the listing shows and the index used to
  // open an image.
  const RunResult b = run("build --updater " + updaterStandIn(dir) + " -o " + packed + " head:" + dir.file("a") +
                          " size-keyed:" + dir.file("b") + " tail:" + dir.file("c"));
  ASSERT_EQ(b.exitCode, 0) << b.output;
  EXPECT_TRUE(std::filesystem::status(packed).permissions() != std::filesystem::perms::none);

  const RunResult l = run("list " + packed);
  EXPECT_EQ(l.exitCode, 0) << l.output;
  EXPECT_NE(l.output.find(" 1  HeadRecord"), std::string::npos) << l.output;
  // The build number is shown as a third, three-digit part of the version: 2.10 with build 3
  // becomes v2.10.003.
  EXPECT_NE(l.output.find("type 19    Keypad KP-19/104 (W78E058B)  v2.10.003 2021-04-05 First"), std::string::npos) << l.output;
  EXPECT_NE(l.output.find(" 2  SizeKeyed   length 8523      SK22      type 67"), std::string::npos) << l.output;
  // A tail entry is four bytes longer than its payload, here 5000 + 4.
  EXPECT_NE(l.output.find(" 3  TailRecord  length 5004"), std::string::npos) << l.output;
  std::size_t oks = 0;
  // Moving on by one after each hit keeps find() from returning the same place for ever.
  for (std::size_t p = 0; (p = l.output.find("checksum ok", p)) != std::string::npos; ++p) ++oks;
  EXPECT_EQ(oks, 3u);

  // The updater starts as it would: discovery, then image 1.
  test::Updater u(packed);
  // Discovery has to come first: it fills the set from which an image is then chosen and opened.
  ReadFiles(u.reader, u.set, u.catalogue, u.host);
  EXPECT_TRUE(u.set.SeveralFirmwares);
  EXPECT_EQ(u.set.ImageDescriptions.size(), 3u);
  u.set.ChosenImageIndex = 0;
  u.set.RunImageIndex = 1;
  u.reader.OpenFile("", 0, 0);
  EXPECT_EQ(u.set.currentType, 19);
  // The title leaves out the part in brackets that the listing shows after the device name.
  EXPECT_EQ(u.host.titles.back(), "Keypad KP-19/104\r\n v2.10.003 2021-04-05 First");
  EXPECT_TRUE(u.set.hasImage());
}

// An unstripped updater still packs, with a warning on standard error; a stripped one
// or a script packs without a word.
TEST(IspPack, BuildWarnsWhenTheUpdaterIsNotStripped) {
  TempDir dir;
  ASSERT_EQ(run("image -o " + dir.file("a") + " --type 2 --entry tail --payload 5000").exitCode, 0);
  // The packer itself serves as the updater with debug data, so no other binary is needed.
  const std::string unstripped = std::string(ISP_BIN_DIR) + "/isp-pack";
  const std::string stripped = dir.file("stripped");
  // --strip-debug removes the debug data but leaves the ordinary symbol table, so the second case
  // shows that symbols alone bring no warning. If objcopy is missing or fails, the test is
  // skipped.
  if (std::system(("objcopy --strip-debug " + unstripped + " " + stripped).c_str()) != 0) GTEST_SKIP() << "no objcopy";
  const struct {
    std::string updater;
    bool warns;
  } cases[] = {{unstripped, true}, {stripped, false}, {updaterStandIn(dir), false}};
  for (const auto& c : cases) {
    const std::string packed = dir.file("packed"), out = dir.file("out"), err = dir.file("err");
    // The streams go to separate files because the warning must appear on standard error and must
    // not get into standard output.
    const std::string cmd = std::string(ISP_BIN_DIR) + "/isp-pack build --updater " + c.updater + " -o " + packed +
                            " tail:" + dir.file("a") + " >" + out + " 2>" + err;
    ASSERT_EQ(std::system(cmd.c_str()), 0) << c.updater;
    std::ifstream e(err), o(out);
    const std::string said((std::istreambuf_iterator<char>(e)), {}), printed((std::istreambuf_iterator<char>(o)), {});
    EXPECT_EQ(said.find("isp-pack: warning: " + c.updater + " is not stripped") != std::string::npos, c.warns)
        << c.updater << ": " << said;
    EXPECT_EQ(printed.find("stripped"), std::string::npos) << printed;
    EXPECT_EQ(run("list " + packed).exitCode, 0) << c.updater;
  }
}

// An entry whose bytes have changed must be marked BAD and turn the exit code to 1, while the
// entry numbered 2 is still printed.
TEST(IspPack, ListReportsADamagedEntry) {
  TempDir dir;
  ASSERT_EQ(run("image -o " + dir.file("a") + " --type 3 --entry tail").exitCode, 0);
  const std::string packed = dir.file("packed");
  ASSERT_EQ(run("build --updater " + updaterStandIn(dir) + " -o " + packed + " tail:" + dir.file("a") + " tail:" +
                dir.file("a")).exitCode, 0);
  Bytes bytes;
  ASSERT_TRUE(readWholeFile(packed, bytes).isOk());
  // Flips one bit of the byte at 541,214, the smallest change a checksum has to notice.
  bytes[541'184 + 20 + 10] ^= 0x80;
  ASSERT_TRUE(writeFileAtomically(packed, bytes, true).isOk());
  const RunResult l = run("list " + packed);
  EXPECT_EQ(l.exitCode, 1);
  EXPECT_NE(l.output.find("BAD"), std::string::npos) << l.output;
  EXPECT_NE(l.output.find(" 2  TailRecord"), std::string::npos) << l.output;
}

// Bytes a finished child read through read() and its kin, from its /proc entry while
// it is kept unreaped; -1 when that cannot be seen.
long long bytesReadBy(const std::vector<std::string>& argv, int& exitCode) {
  // The pointers refer to the strings in argv, which outlive the call. The list is built before
  // fork(), so the child has only to redirect its output and start the program.
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Nobody reads the child's output, and a pipe that filled up would block it, so the output is
    // thrown away.
    const int devNull = ::open("/dev/null", O_WRONLY);
    ::dup2(devNull, STDOUT_FILENO);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  siginfo_t info{};
  // WNOWAIT waits for the end but leaves the child as a zombie, which keeps its /proc entry
  // readable. waitpid() further down removes it, so the counter must be read before that. On this
  // early return exitCode keeps the caller's value.
  if (pid < 0 || ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0) return -1;
  long long rchar = -1;
  std::ifstream io("/proc/" + std::to_string(pid) + "/io");
  // The file holds pairs of a name and a number. rchar counts the bytes that read calls returned,
  // also when they came from the page cache, so a warm cache does not change the result.
  for (std::string name; io >> name;) {
    long long v = 0;
    io >> v;
    if (name == "rchar:") rchar = v;
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return rchar;
}

// A container with 400 entries is listed whole and in order, and the listing walks
// the file once: what it reads grows with the number of entries, not with its square
// (a walk from the start for each entry).
TEST(IspPack, ListOfFourHundredEntriesWalksTheFileOnce) {
  TempDir dir;
  ASSERT_EQ(run("image -o " + dir.file("a") + " --type 3 --entry tail --payload 4096").exitCode, 0);
  ASSERT_EQ(run("image -o " + dir.file("b") + " --type 2 --entry tail --payload 1000 --seed 7").exitCode, 0);
  const auto pack = [&](int entries) {
    const std::string packed = dir.file("packed" + std::to_string(entries));
    std::string parts;
    // Entries count from 1 and i from 0, so odd entry numbers hold image a (type 3, 4096 + 4 =
    // 4100 bytes) and even ones image b (type 2, 1004 bytes). The alternation makes a skipped or
    // repeated entry visible.
    for (int i = 0; i < entries; ++i) parts += i % 2 == 0 ? " tail:" + dir.file("a") : " tail:" + dir.file("b");
    const RunResult b = run("build --updater " + updaterStandIn(dir) + " -o " + packed + parts);
    EXPECT_EQ(b.exitCode, 0) << b.output;
    return packed;
  };
  const std::string packed = pack(400);

  const RunResult l = run("list " + packed);
  EXPECT_EQ(l.exitCode, 0) << l.output.substr(0, 2000);
  std::istringstream lines(l.output);
  int expected = 1;
  for (std::string line; std::getline(lines, line); ++expected) {
    int number = 0, length = 0;
    // Both numbers must convert, so a line of another form, such as a warning, ends the test.
    ASSERT_EQ(std::sscanf(line.c_str(), "%d  TailRecord  length %d", &number, &length), 2) << line;
    EXPECT_EQ(number, expected) << line;
    EXPECT_EQ(length, expected % 2 == 1 ? 4100 : 1004) << line;
    EXPECT_NE(line.find(expected % 2 == 1 ? "type 3 " : "type 2 "), std::string::npos) << line;
    EXPECT_NE(line.find("checksum ok"), std::string::npos) << line;
  }
  // The counter moves on once per line, so 401 means that exactly 400 lines were read.
  EXPECT_EQ(expected, 401);

  const auto readListing = [&](const std::string& file) {
    int exitCode = -1;
    const long long read = bytesReadBy({std::string(ISP_BIN_DIR) + "/isp-pack", "list", file}, exitCode);
    EXPECT_EQ(exitCode, 0);
    return read;
  };
  // The shorter container gives the measure, so the limit needs no fixed byte count and the
  // reading done at each program start is in both figures.
  const long long half = readListing(pack(200));
  const long long whole = readListing(packed);
  // bytesReadBy() gives -1 when it has no figure, and a limit computed from that would mean
  // nothing.
  ASSERT_GT(half, 0) << "no /proc/PID/io";
  // Twice the entries: about twice the reading for one walk, four times for a walk per entry.
  EXPECT_LT(whole, 3 * half) << whole << " bytes read for 400 entries, " << half << " for 200";
}

TEST(IspPack, ComparisonTableHoldsTheDeviceBlockChecksums) {
  TempDir dir;
  ASSERT_EQ(run("image -o " + dir.file("a") + " --type 5 --size-kind SK1").exitCode, 0);
  Bytes img;
  ASSERT_TRUE(readWholeFile(dir.file("a"), img).isOk());
  ASSERT_EQ(img.size(), 25'540u);
  const auto table = comparisonTableOf(SizeKind::SK1);
  ASSERT_TRUE(table);
  // The table holds one 4-byte word, low byte first, for each 128-byte block. For n = 100 the word
  // is at offset + 400 and covers the image from byte 12,800.
  for (int n : {0, 1, 100, 191}) {
    const std::size_t at = static_cast<std::size_t>(table->offset + 4 * n);
    const std::uint32_t stored = img[at] | img[at + 1] << 8 | img[at + 2] << 16 | static_cast<std::uint32_t>(img[at + 3]) << 24;
    EXPECT_EQ(stored, DeviceContract{}.tableBlockChecksum(img.data() + 128 * n)) << n;
  }
}

// Reads four bytes with the low one first and does no range check, so at + 3 must lie inside b.
// The top byte is cast before the shift because as an int it could run into the sign bit.
std::uint32_t le32(const Bytes& b, std::size_t at) {
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}

// The processor table of a head image: the updater counts the processors from the
// first start word, writes each part from its start, and compares its identity.
TEST(IspPack, HeadImageTableGivesEachProcessorAPartWithItsIdentityAndRecord) {
  for (int n : {1, 2, 3}) {
    TempDir dir;
    ASSERT_EQ(run("image -o " + dir.file("h") + " --type 166 --entry head --format 6 --payload 8192 --processors " +
                  std::to_string(n)).exitCode, 0);
    Bytes img;
    ASSERT_TRUE(readWholeFile(dir.file("h"), img).isOk());
    EXPECT_EQ(img[63], 0) << n;
    // The first part starts after n + 1 blocks of 128 bytes, so its start word tells the number of
    // processors: for two, (384 - 128) / 128 = 2.
    EXPECT_EQ((le32(img, 0) - 128) / 128, static_cast<std::uint32_t>(n));
    std::size_t end = static_cast<std::size_t>(n + 1) * 128;
    for (int p = 0; p < n; ++p) {
      // Each processor has a 128-byte header with start, length and identity as words at 0, 4 and
      // 8.
      const std::size_t h = static_cast<std::size_t>(p) * 128, start = le32(img, h), length = le32(img, h + 4);
      EXPECT_EQ(start, end) << n << "/" << p;  // parts follow each other, none overlaps a header
      // Must hold before the identity is computed, which reads the whole part from the image.
      ASSERT_LE(start + length, img.size());
      EXPECT_GE(length, 128u);
      EXPECT_EQ(length % 128, 0u);
      EXPECT_EQ(le32(img, h + 8), DeviceContract{}.programIdentity(img.data() + start, length)) << n << "/" << p;
      EXPECT_EQ(img[h + 64], 6);  // the record of the processor
      // The record in the upper half of the header, bytes 64 to 127, must be repeated at the same
      // place in the processor's own part.
      EXPECT_TRUE(std::equal(img.begin() + static_cast<long>(h + 64), img.begin() + static_cast<long>(h + 128),
                             img.begin() + static_cast<long>(start + 64)));
      // Carries the end of this part forward, so the next one must start exactly there, with
      // neither gap nor overlap.
      end = start + length;
    }
  }
  EXPECT_NE(run("image -o /dev/null --type 166 --entry head --payload 600 --processors 3").exitCode, 0);
}

TEST(IspPack, CheckMemoryFindsEachProcessorsPartInItsOwnMemoryFile) {
  TempDir dir;
  ASSERT_EQ(run("image -o " + dir.file("h") + " --type 166 --entry head --payload 4096 --processors 2").exitCode, 0);
  Bytes img;
  ASSERT_TRUE(readWholeFile(dir.file("h"), img).isOk());
  std::vector<Bytes> parts;
  for (std::size_t p = 0; p < 2; ++p) {
    // Each memory is 64 KiB of 0xFF, as erased flash reads, with the part copied to address 0. The
    // start word is only a position in the image file, not an address in the processor.
    Bytes m(65'536, 0xFF);
    std::copy_n(img.begin() + le32(img, p * 128), le32(img, p * 128 + 4), m.begin());
    parts.push_back(m);
  }
  const std::string mem = dir.file("mem");
  const auto check = [&] { return run("check-memory --entry head --image " + dir.file("h") + " --memory " + mem); };
  ASSERT_TRUE(writeFileAtomically(mem, parts[0], false).isOk());
  // The memory of the second processor is looked for under the same name with ".1" added.
  ASSERT_TRUE(writeFileAtomically(mem + ".1", parts[1], false).isOk());
  const RunResult good = check();
  EXPECT_EQ(good.exitCode, 0) << good.output;
  // The second processor holding the first one's part.
  ASSERT_TRUE(writeFileAtomically(mem + ".1", parts[0], false).isOk());
  // Both files hold valid parts, so only a comparison with the part meant for that processor can
  // find the exchange.
  const RunResult swapped = check();
  EXPECT_EQ(swapped.exitCode, 1) << swapped.output;
  EXPECT_NE(swapped.output.find("processor 2"), std::string::npos) << swapped.output;
  // One byte of the first processor's last block.
  parts[0][le32(img, 4) - 1] ^= 1;
  ASSERT_TRUE(writeFileAtomically(mem, parts[0], false).isOk());
  ASSERT_TRUE(writeFileAtomically(mem + ".1", parts[1], false).isOk());
  // The second file is correct again, and only the last byte of the first part differs, so the
  // message must name processor 1. This also shows that the comparison reaches the very end of a
  // part.
  const RunResult damaged = check();
  EXPECT_EQ(damaged.exitCode, 1) << damaged.output;
  EXPECT_NE(damaged.output.find("processor 1"), std::string::npos) << damaged.output;
}

// SK13: blocks from 1985 on are written to the sub-processor from its address 0.
TEST(IspPack, CheckMemoryOfAnSk13DeviceLooksIntoItsSubProcessorToo) {
  TempDir dir;
  ASSERT_EQ(run("image -o " + dir.file("i") + " --type 50 --size-kind SK13").exitCode, 0);
  Bytes img;
  ASSERT_TRUE(readWholeFile(dir.file("i"), img).isOk());
  // In bytes the sub-processor's share starts at 254,080 of the image and the written area ends at
  // 1,286,400, so 1,032,320 bytes of its memory count.
  constexpr std::size_t kSubFrom = 1985 * 128, kWritten = 10050 * 128;
  Bytes main = img;
  Bytes sub(img.size(), 0xFF);
  // Image byte 254,080 lands at address 0 of the sub-processor; what lies behind the copied bytes
  // stays 0xFF.
  std::copy(img.begin() + kSubFrom, img.end(), sub.begin());
  const std::string mem = dir.file("mem");
  // Writes both memory files anew on each call, so no case sees the damage of the one before.
  const auto check = [&](const Bytes& m, const Bytes& s) {
    EXPECT_TRUE(writeFileAtomically(mem, m, false).isOk());
    EXPECT_TRUE(writeFileAtomically(mem + ".1", s, false).isOk());
    return run("check-memory --image " + dir.file("i") + " --memory " + mem + " --type 50");
  };
  const RunResult good = check(main, sub);
  EXPECT_EQ(good.exitCode, 0) << good.output;
  EXPECT_NE(good.output.find("sub-processor"), std::string::npos) << good.output;
  struct Case {
    std::size_t subOffset;  // a byte of the sub-processor's memory that differs
    bool counts;            // it lies in the written area
  } cases[] = {{0, true}, {kWritten - kSubFrom - 1, true}, {kWritten - kSubFrom, false}};
  // Tries both edges of the area: offsets 0 and 1,032,319 must fail the check, while 1,032,320 is
  // the first byte beyond it and must be ignored.
  for (const Case& c : cases) {
    Bytes damaged = sub;
    damaged[c.subOffset] ^= 0x01;
    const RunResult r = check(main, damaged);
    EXPECT_EQ(r.exitCode, c.counts ? 1 : 0) << c.subOffset << "\n" << r.output;
  }
  // Without the sub-processor's memory the check cannot pass.
  std::filesystem::remove(mem + ".1");
  // A missing memory file must not be taken as nothing to compare, or half of the device would go
  // unchecked.
  EXPECT_NE(run("check-memory --image " + dir.file("i") + " --memory " + mem).exitCode, 0);
}

// Exit code 64 stands for a command line that cannot be understood: no command, or an unknown
// command, option or size kind. Code 1 means it was understood but failed on a value or a file,
// such as type 300 or a missing updater.
TEST(IspPack, BadInputGivesAMessageAndNonZeroExit) {
  TempDir dir;
  struct Case {
    std::string args;
    int code;
    const char* says;
  } cases[] = {
      {"", 64, "no command given; see isp-pack --help"},
      {"frobnicate", 64, "unknown command"},
      {"image -o " + dir.file("x") + " --type 1 --size-kind SK99", 64, "unknown size kind"},
      {"image -o " + dir.file("x") + " --type 300 --format 3", 1, "up to 255"},
      {"image -o " + dir.file("x") + " --type 1 --version 1.2", 1, "version must look like"},
      {"image -o " + dir.file("x") + " --type 1 --bogus 3", 64, "unknown option"},
      {"build --updater " + dir.file("missing") + " -o " + dir.file("y") + " tail:" + dir.file("x"), 1, "missing"},
      {"list " + dir.file("missing"), 1, "missing"},
  };
  for (const auto& c : cases) {
    const RunResult r = run(c.args);
    EXPECT_EQ(r.exitCode, c.code) << c.args << "\n" << r.output;
    EXPECT_NE(r.output.find(c.says), std::string::npos) << c.args << "\n" << r.output;
  }
  // A command that fails must leave no output file behind that a later step could take for a good
  // one.
  EXPECT_FALSE(std::filesystem::exists(dir.file("x")));
  EXPECT_FALSE(std::filesystem::exists(dir.file("y")));
  const RunResult help = run("--help");
  EXPECT_EQ(help.exitCode, 0);
  EXPECT_NE(help.output.find("build --updater"), std::string::npos);
}

// The image is made without --size-kind, so a size-keyed entry has nothing to be found by. The
// build must refuse it and write no container.
TEST(IspPack, SizeKeyedImageMustHaveASizeKind) {
  TempDir dir;
  ASSERT_EQ(run("image -o " + dir.file("a") + " --type 3 --entry tail --payload 1000").exitCode, 0);
  const RunResult r = run("build --updater " + updaterStandIn(dir) + " -o " + dir.file("p") + " size-keyed:" + dir.file("a"));
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.output.find("no size kind"), std::string::npos) << r.output;
  EXPECT_FALSE(std::filesystem::exists(dir.file("p")));
}

}  // namespace
}  // namespace isp
