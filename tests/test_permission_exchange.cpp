/*
 * Tests the permission exchange from its byte transforms up to whole conversations with a server.
 * Scrambling and the check value are pinned by worked vectors, and the request and answer layouts
 * are then checked on unscrambled text. The AskPermission tests send real requests through a fake
 * TCP connection, mostly to a handler that runs the server's own parser and answer builder, so
 * both ends are tested against each other. Both sides must share kSecrets, and the nonce ties an
 * answer to its request. Timeouts run on a virtual clock, so waits of many seconds can be checked
 * to within milliseconds.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <numeric>

#include "fake_platform.h"
#include "fake_status.h"
#include "fake_tcp.h"
#include "firmware/device_catalogue.h"
#include "firmware/permission_exchange.h"
#include "firmware/permission_text.h"
#include "platform/settings.h"
#include "platform/tcp_client.h"
#include "sim/permission_server.h"

namespace isp {
namespace {

// Expected phrases, labels and check values are taken from here instead of being spelled out, so
// the layout tests hold for other default texts of the same lengths.
const PermissionSecrets kSecrets = PermissionSecrets::defaults();
// Exactly 12 characters: the slices below expect the nonce in bytes 0 to 11 and the phrase from
// byte 12.
const ShortString kNonce = "NONCE-0123ab";

// The text's own length is the initial value, so this undoes only messages that were scrambled the
// same way, such as 224 for a normal request. The argument is a copy and the wire bytes stay as
// they were.
Bytes plainOf(Bytes wire) {
  UnscrambleText(wire, static_cast<Byte>(wire.size()), kSecrets.scrambleTable);
  return wire;
}
// Takes the bytes from "from" up to but not including "to"; both must lie within b, as nothing
// checks them.
std::string slice(const Bytes& b, std::size_t from, std::size_t to) {
  return std::string(b.begin() + static_cast<std::ptrdiff_t>(from), b.begin() + static_cast<std::ptrdiff_t>(to));
}
// Puts two bytes before the version. They do not appear in a request, which takes the version from
// the third character on.
ShortString versionText(const std::string& text) { return std::string("\x05\x03", 2) + text; }

// ---- Scrambling and the check value -------------------------------------------------

TEST(ScrambleText, KnownVectorUsesTheTableByPositionModSeven) {
  const std::array<Byte, 7> table = {0x10, 0x21, 0x32, 0x43, 0x54, 0x65, 0x76};
  // From the second byte on, the previous output byte takes the place of the initial value:
  // rol8(0x42) = 0x84, + 0xAC = 0x30 after the wrap, ^ 0x32 = 0x02, + position 2 = 0x04.
  Bytes s = toBytes("ABCDEFGH");
  ScrambleText(s, 8, table);
  // Worked by hand for the first byte: rol8(0x41) = 0x82, + 8, ^ 0x21, + 1 = 0xAC;
  // byte 7 takes the table's first entry.
  EXPECT_EQ(s, (Bytes{0xAC, 0x04, 0xCC, 0x04, 0xF0, 0x10, 0x95, 0x0C}));
}

TEST(ScrambleText, UnscrambleRestoresAnyText) {
  struct Case {
    std::size_t length;
    Byte initial;
    Byte fill;
  };
  const Case cases[] = {{0, 0, 0}, {1, 1, 0x00}, {7, 7, 0xFF}, {32, 32, 0x80}, {224, 224, 0x5A}, {255, 255, 0x01}};
  for (const Case& c : cases) {
    Bytes original(c.length);
    // 37 is odd, so the pattern does not repeat within 256 bytes and a byte restored to the wrong
    // place would show.
    for (std::size_t i = 0; i < c.length; ++i) original[i] = static_cast<Byte>(c.fill + i * 37);
    Bytes s = original;
    ScrambleText(s, c.initial, kSecrets.scrambleTable);
    // An empty text cannot change and a single byte could happen to map to itself, so a difference
    // is asked for from two bytes up.
    if (c.length > 1) {
      EXPECT_NE(s, original) << c.length;
    }
    UnscrambleText(s, c.initial, kSecrets.scrambleTable);
    EXPECT_EQ(s, original) << c.length;
  }
}

TEST(ScrambleText, OtherInitialValueOrTableDoesNotRestore) {
  Bytes s = toBytes("a text of some length");
  const Bytes original = s;
  ScrambleText(s, static_cast<Byte>(s.size()), kSecrets.scrambleTable);
  // 22 instead of 21 spoils just the first byte, because later bytes are undone with the scrambled
  // byte before them and not with the initial value.
  Bytes wrongInitial = s;
  UnscrambleText(wrongInitial, static_cast<Byte>(s.size() + 1), kSecrets.scrambleTable);
  EXPECT_NE(wrongInitial, original);
  auto otherTable = kSecrets.scrambleTable;
  // Entry 3 serves positions 3, 10 and 17 of this text, so one changed bit in the table is enough
  // to spoil it.
  otherTable[3] ^= 1;
  Bytes wrongTable = s;
  UnscrambleText(wrongTable, static_cast<Byte>(s.size()), otherTable);
  EXPECT_NE(wrongTable, original);
}

TEST(MessageCheck, FoldsAllButTheLastFourBytesLeastSignificantFirst) {
  struct Case {
    Bytes text;
    std::uint32_t seed;
    std::array<Byte, 4> expected;
  };
  // Each byte is added and the 32-bit sum is then rotated left by one. In the last row 0xFFFFFF02
  // + 0xFF wraps to 1, which rotates to 2. With four bytes or fewer nothing is folded and the seed
  // comes back, lowest byte first.
  const Case cases[] = {
      {{}, 0x11223344, {0x44, 0x33, 0x22, 0x11}},
      {{9, 9, 9, 9}, 0x11223344, {0x44, 0x33, 0x22, 0x11}},          // only the excluded four
      {{1, 2, 3, 4, 5, 6}, 0, {0x08, 0, 0, 0}},                      // rol(1) = 2, rol(2 + 2) = 8
      {{0, 0xAA, 0xAA, 0xAA, 0xAA}, 0x80000000, {0x01, 0, 0, 0}},    // the top bit comes round
      {{0xFF, 0, 0, 0, 0}, 0xFFFFFF02, {0x02, 0, 0, 0}},             // the sum wraps at 2^32
  };
  for (const Case& c : cases) EXPECT_EQ(MessageCheck(c.text, c.seed), c.expected);
}

// ---- Requests -------------------------------------------------------------------------

// The server tells where the device's part ends by the catalogue's names.
std::string catalogueNameOf(DeviceType type) {
  DeviceCatalogue catalogue;
  return catalogue.CatalogueName(type);
}

// Of names with equal length the first one found is kept. The overlong request below needs a name
// the catalogue knows, since the parser splits the text by those names.
std::string longestCatalogueName() {
  DeviceCatalogue catalogue;
  std::string longest;
  for (DeviceType t : catalogue.knownTypes()) {
    const std::string n = catalogueNameOf(t);
    if (n.size() > longest.size()) longest = n;
  }
  return longest;
}

// Device name and version come first, then those of the file; the final true marks the conflict as
// one of language only.
ConflictRequest sampleConflict() {
  return {"Keypad K-12", versionText("1.05 2017-09-18 ENGLISH"), "Keypad K-12",
          versionText("1.06 2018-01-02 GERMAN"), true};
}

TEST(PermissionRequest, ConflictRequestLayout) {
  const Bytes wire = buildRequest(sampleConflict(), kNonce, kSecrets);
  // 12 bytes of nonce, 16 of phrase, two fields of 96 and 4 of check value make 224.
  ASSERT_EQ(wire.size(), 224u);
  const Bytes plain = plainOf(wire);
  EXPECT_EQ(slice(plain, 0, 12), kNonce);
  EXPECT_EQ(slice(plain, 12, 28), kSecrets.conflictPhrase);
  const std::string first = "Keypad K-12 v1.05 2017-09-18 ENGLISH";
  // A field holds the name, " v" and the version, and is filled up to 96 with spaces so that the
  // file's part starts at byte 124.
  EXPECT_EQ(slice(plain, 28, 124), first + std::string(96 - first.size(), ' '));
  const std::string second = "Keypad K-12 v1.06 2018-01-02 GERMAN";
  EXPECT_EQ(slice(plain, 124, 220), second + std::string(96 - second.size(), ' '));
  const auto check = MessageCheck(std::span<const Byte>(plain).first(220), kSecrets.checkSeed);
  EXPECT_EQ(slice(plain, 220, 224), std::string(check.begin(), check.end()));
}

TEST(PermissionRequest, CheckRequestCarriesTheOperationLabel) {
  const Bytes plain = plainOf(buildRequest(CheckRequest{}, kNonce, kSecrets));
  ASSERT_EQ(plain.size(), 224u);
  EXPECT_EQ(slice(plain, 12, 28), kSecrets.checkPhrase);
  // The label's 17 characters end at byte 45, and 175 spaces bring the text to byte 220, where the
  // check value starts.
  EXPECT_EQ(slice(plain, 28, 45), kSecrets.operationLabel);
  EXPECT_EQ(slice(plain, 45, 220), std::string(175, ' '));
}

TEST(PermissionRequest, CheckValueCoversBytesOneTo216Only) {
  const Bytes plain = plainOf(buildRequest(sampleConflict(), kNonce, kSecrets));
  // MessageCheck gets 220 bytes and leaves out the last four of them, so the value depends on
  // indices 0 to 215.
  auto checkOf = [](const Bytes& p) { return MessageCheck(std::span<const Byte>(p).first(220), kSecrets.checkSeed); };
  const auto check = checkOf(plain);
  for (std::size_t i = 216; i < 220; ++i) {  // bytes 217..220
    // The change is made in the plain text, which is then scrambled again. Changing a byte on the
    // wire would also spoil the plain byte after it, because unscrambling uses the previous
    // scrambled byte.
    Bytes changed = plain;
    changed[i] ^= 0x5A;
    EXPECT_EQ(checkOf(changed), check) << i + 1;
    // ...so the server takes a request whose padding there was changed on the way.
    Bytes wire = changed;
    ScrambleText(wire, 224, kSecrets.scrambleTable);
    EXPECT_TRUE(parsePermissionRequest(wire, kSecrets).has_value()) << i + 1;
  }
  // One byte each from the nonce, the phrase and the device text, and then index 215, the last one
  // covered.
  for (std::size_t i : {0u, 12u, 100u, 215u}) {
    Bytes changed = plain;
    changed[i] ^= 0x01;
    EXPECT_NE(checkOf(changed), check) << i + 1;
    Bytes wire = changed;
    ScrambleText(wire, 224, kSecrets.scrambleTable);
    EXPECT_FALSE(parsePermissionRequest(wire, kSecrets).has_value()) << i + 1;
  }
}

TEST(PermissionRequest, VersionTakesAtMost96CharactersFromTheThird) {
  ConflictRequest r = sampleConflict();
  r.deviceName = "X";
  // Of the 120 sevens 96 are kept. The field width pads short text but does not cut long text: 28
  // + 3 + 96 = 127, so the file's part begins there instead of at 124 and no space separates the
  // two.
  r.deviceVersion = versionText(std::string(120, '7'));
  const Bytes plain = plainOf(buildRequest(r, kNonce, kSecrets));
  // "X v" and 96 sevens run 3 characters past the first field; the file part follows.
  EXPECT_EQ(slice(plain, 28, 127), "X v" + std::string(96, '7'));
  EXPECT_EQ(slice(plain, 127, 127 + 14), "Keypad K-12 v1");
}

TEST(PermissionRequest, OverlongPartsStillEndWithAValidCheck) {
  ConflictRequest r = sampleConflict();
  // Two of the longest names with full versions push the body over its limit of 251 bytes, which
  // leaves 4 for the check value within the maximum of 255.
  r.deviceName = r.fileName = longestCatalogueName();
  const std::string named = r.deviceName + " v";
  r.deviceVersion = versionText(std::string(96, 'd'));
  r.fileVersion = versionText(std::string(96, 'f'));
  const Bytes wire = buildRequest(r, kNonce, kSecrets);
  ASSERT_EQ(wire.size(), kShortStringMax);
  const Bytes plain = plainOf(wire);
  const auto check = MessageCheck(std::span<const Byte>(plain).first(251), kSecrets.checkSeed);
  EXPECT_TRUE(std::equal(check.begin(), check.end(), plain.end() - 4));
  const auto parsed = parsePermissionRequest(wire, kSecrets);
  ASSERT_TRUE(parsed.has_value());
  // The body is cut at its end, so the device's part survives whole.
  EXPECT_EQ(parsed->deviceText, named + std::string(96, 'd'));
  // What did not fit is gone from the file's part.
  EXPECT_EQ(parsed->fileText, named + std::string(251 - 28 - (named.size() + 96) - named.size(), 'f'));
}

// ---- Answers --------------------------------------------------------------------------

Bytes rescrambled(Bytes plain) {
  // The length serves as the initial value, matching plainOf, so the two undo each other.
  ScrambleText(plain, static_cast<Byte>(plain.size()), kSecrets.scrambleTable);
  return plain;
}

TEST(PermissionAnswer, ChecksNonceGrantWordCheckValueAndExactLength) {
  const Bytes good = buildPermissionAnswer(kNonce, true, kSecrets, {1, 2, 3, 4});
  const Bytes goodPlain = plainOf(good);
  // Changes one plain byte and scrambles the text again, so the answer differs from a good one in
  // just that byte. The index counts from 0 while the case names count from 1.
  auto withPlainByte = [&](std::size_t index, Byte value) {
    Bytes p = goodPlain;
    p[index] = value;
    return rescrambled(p);
  };
  Bytes longer = good;
  longer.push_back(0);
  struct Case {
    const char* what;
    Bytes answer;
    ShortString nonce;
    AnswerVerdict expected;
  };
  // The length is judged first, so an extra byte fails even though the first 32 are right. Other
  // filler is granted because the builder works out the check value afresh; changing the filler
  // afterwards gives BadCheck. A change in byte 28 is caught by comparing the grant word, since
  // the check value does not reach that far.
  const Case cases[] = {
      {"granted", good, kNonce, AnswerVerdict::Granted},
      {"other filler", buildPermissionAnswer(kNonce, true, kSecrets, {9, 9, 9, 9}), kNonce, AnswerVerdict::Granted},
      {"33 bytes, first 32 right", longer, kNonce, AnswerVerdict::WrongLength},
      {"31 bytes", Bytes(good.begin(), good.end() - 1), kNonce, AnswerVerdict::WrongLength},
      {"empty", {}, kNonce, AnswerVerdict::WrongLength},
      {"other session's nonce", good, "NONCE-0123ac", AnswerVerdict::WrongNonce},
      {"refusal", buildPermissionAnswer(kNonce, false, kSecrets, {1, 2, 3, 4}), kNonce, AnswerVerdict::WrongGrantWord},
      {"grant word byte 28 changed", withPlainByte(27, 'x'), kNonce, AnswerVerdict::WrongGrantWord},
      {"filler byte 1 changed", withPlainByte(0, goodPlain[0] ^ 1), kNonce, AnswerVerdict::BadCheck},
      {"check byte 32 changed", withPlainByte(31, goodPlain[31] ^ 1), kNonce, AnswerVerdict::BadCheck},
  };
  for (const Case& c : cases) EXPECT_EQ(checkAnswer(c.answer, c.nonce, kSecrets), c.expected) << c.what;
}

TEST(PermissionAnswer, CheckValueLeavesBytes25To28Out) {
  const Bytes plain = plainOf(buildPermissionAnswer(kNonce, true, kSecrets, {1, 2, 3, 4}));
  const auto check = MessageCheck(std::span<const Byte>(plain).first(28), kSecrets.checkSeed);
  EXPECT_TRUE(std::equal(check.begin(), check.end(), plain.begin() + 28));
  Bytes changed = plain;
  // Clears the last four bytes of the grant word. They are the four that MessageCheck leaves out
  // of the first 28, so a checker has to compare the grant word itself and cannot rely on the
  // check value.
  for (std::size_t i = 24; i < 28; ++i) changed[i] = 0;
  EXPECT_EQ(MessageCheck(std::span<const Byte>(changed).first(28), kSecrets.checkSeed), check);
}

// ---- ISS.txt and settings -------------------------------------------------------------

TEST(IssFile, FirstLineIsHostColonPort) {
  struct Case {
    std::string text;
    bool used;
    std::string host;
    std::uint16_t port;
  };
  // A usable line has a host, a colon and a port from 1 to 65535 in digits alone: leading zeros
  // pass, while a sign or a trailing space does not. Just the first 255 characters count, so 252
  // letters and a colon leave room for two digits and ":123456" is read as port 12. With 249
  // letters all five digits still fit.
  const Case cases[] = {
      {"10.1.2.3:18858", true, "10.1.2.3", 18858},
      {"server.local:1\r\nignored:2", true, "server.local", 1},
      {"h:65535\n", true, "h", 65535},
      {"h:00080", true, "h", 80},
      {"h:65536", false, "", 0},
      {"h:0", false, "", 0},
      {":18858", false, "", 0},
      {"host", false, "", 0},
      {"host:", false, "", 0},
      {"host:18858 ", false, "", 0},
      {"host:+80", false, "", 0},
      {"host:99999999999999999999", false, "", 0},
      {"\nhost:80", false, "", 0},
      {"", false, "", 0},
      {std::string(254, 'a') + ":1", false, "", 0},  // the port lies past character 255
      {std::string(252, 'a') + ":123456", true, std::string(252, 'a'), 12},
      {std::string(249, 'a') + ":12345", true, std::string(249, 'a'), 12345},
  };
  for (const Case& c : cases) {
    const auto e = parseIssLine(c.text);
    // Stops the test on a wrong verdict, so the reads through e below happen only when there is a
    // value.
    ASSERT_EQ(e.has_value(), c.used) << c.text;
    if (!e) continue;
    EXPECT_EQ(e->host, c.host);
    EXPECT_EQ(e->port, c.port);
  }
}

TEST(PermissionSettings, KeysOverrideDefaultsAndBadValuesAreNamedNotShown) {
  Settings s;
  // The table is given as 14 hex digits, two to an entry, so the final 0A becomes 10. The grant
  // word has the 12 characters it needs, while "too short" has 9 where the phrase takes 16.
  s.parse(
      "[permission]\nhost = 192.168.7.7\nport = 4000\nscramble_table = 0102030405060A\n"
      "check_seed = DEADBEEF\ngrant_word = SESAME OPEN!\nconflict_phrase = too short\n");
  std::vector<std::string> problems;
  const PermissionSecrets p = PermissionSecrets::fromSettings(s, &problems);
  EXPECT_EQ(p.scrambleTable, (std::array<Byte, 7>{1, 2, 3, 4, 5, 6, 10}));
  EXPECT_EQ(p.checkSeed, 0xDEADBEEFu);
  EXPECT_EQ(p.grantWord, "SESAME OPEN!");
  // A value that cannot be used leaves the default in place and adds its key to the problems,
  // without the value. A key that is absent, such as the check phrase, also keeps its default but
  // is no problem.
  EXPECT_EQ(p.conflictPhrase, kSecrets.conflictPhrase);
  EXPECT_EQ(p.checkPhrase, kSecrets.checkPhrase);
  ASSERT_EQ(problems, std::vector<std::string>{"permission.conflict_phrase"});
  const PermissionEndpoint e = PermissionEndpoint::fromSettings(s);
  EXPECT_EQ(e.host, "192.168.7.7");
  EXPECT_EQ(e.port, 4000);
  // Without settings the endpoint falls back to the local machine.
  const PermissionEndpoint d = PermissionEndpoint::fromSettings(Settings{});
  EXPECT_EQ(d.host, "127.0.0.1");
  EXPECT_EQ(d.port, 18858);
}

// ---- The exchange on the virtual clock ------------------------------------------------

// The real server logic answers, with this policy.
Bytes serverAnswer(const Bytes& wire, bool grant) {
  const auto r = parsePermissionRequest(wire, kSecrets);
  // An empty result makes the fake connection stay silent, so a request that does not parse shows
  // up as a timeout and not as a refusal.
  if (!r) return {};
  return buildPermissionAnswer(r->nonce, grant, kSecrets, {7, 7, 7, 7});
}

// Everything an exchange needs, on one virtual clock. The clock comes before the pump and the
// connection that use it, and the exchange comes last, so it is built after the parts it is given
// and destroyed before them.
struct ExchangeRig {
  test::VirtualClock clock;
  test::FakePump pump{clock};
  test::FakeTcp tcp{clock};
  test::FakeStatus status;
  RunFlags flags;
  // The running test's name is part of the path, so tests running side by side do not share a
  // file.
  std::string issPath = ::testing::TempDir() + "perm-iss-" +
                        ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".txt";
  // Stands in for the random source: the first byte drawn is 1, the next 2 and so on, which makes
  // a new nonce predictable.
  Byte counter = 0;
  PermissionExchange exchange{{clock, pump, tcp, status, flags},
                              kSecrets,
                              {"10.0.0.5", 18858},
                              issPath,
                              [this] { return ++counter; }};
  // Removing a file that was not written just returns false, so tests without an ISS file need no
  // special case.
  ~ExchangeRig() { std::filesystem::remove(issPath); }
  // Binary mode keeps "\r\n" as given on every platform. The temporary stream closes at the end of
  // the statement, so the text is on disk before the exchange looks for it.
  void writeIss(const std::string& text) { std::ofstream(issPath, std::ios::binary) << text; }
};

TEST(AskPermission, GrantedCheckRequestRenewsTheNonceSoAReplayFails) {
  ExchangeRig rig;
  Bytes firstAnswer;
  // Keeps the answer while sending it, so that the same bytes can be replayed below.
  rig.tcp.server = [&](const Bytes& req) { return firstAnswer = serverAnswer(req, true); };
  ShortString nonce = kNonce;
  EXPECT_TRUE(rig.exchange.AskPermission(CheckRequest{}, nonce));
  EXPECT_EQ(rig.tcp.opens.size(), 1u);
  EXPECT_EQ(rig.tcp.opens[0], (std::pair<std::string, std::uint16_t>{"10.0.0.5", 18858}));
  EXPECT_EQ(slice(plainOf(rig.tcp.requests[0]), 0, 12), kNonce);
  ASSERT_EQ(nonce.size(), 12u);
  for (std::size_t i = 0; i < 12; ++i)  // the fake random source gave 1, 2, ... 12
    EXPECT_EQ(static_cast<Byte>(nonce[i]), static_cast<Byte>(kNonce[i] + i + 1));

  // The replayed answer carries the old nonce, which no longer matches, so all five attempts fail
  // and the total of opened connections goes from 1 to 6.
  rig.tcp.server = [&](const Bytes&) { return firstAnswer; };
  const ShortString renewed = nonce;
  EXPECT_FALSE(rig.exchange.AskPermission(CheckRequest{}, nonce));
  EXPECT_EQ(rig.tcp.opens.size(), 6u);  // five more attempts
  EXPECT_EQ(nonce, renewed);           // a refusal leaves the nonce alone
}

TEST(AskPermission, GrantedConflictRequestKeepsTheNonce) {
  ExchangeRig rig;
  rig.tcp.server = [](const Bytes& req) { return serverAnswer(req, true); };
  ShortString nonce = kNonce;
  EXPECT_TRUE(rig.exchange.AskPermission(sampleConflict(), nonce));
  // Only a granted check request renews the nonce; here the caller's value must come back
  // untouched.
  EXPECT_EQ(nonce, kNonce);
  EXPECT_TRUE(rig.status.lines.empty());
}

TEST(AskPermission, EveryWrongAnswerCostsAnAttemptAndFiveMeanRefusal) {
  struct Case {
    const char* what;
    std::function<Bytes(const Bytes&)> server;
  };
  const Case cases[] = {
      {"refusal", [](const Bytes& r) { return serverAnswer(r, false); }},
      {"wrong nonce", [](const Bytes&) { return buildPermissionAnswer("NONCE-0123ac", true, kSecrets, {}); }},
      {"33 bytes", [](const Bytes& r) { Bytes a = serverAnswer(r, true); a.push_back(0); return a; }},
      {"other secrets",
       [](const Bytes&) {
         PermissionSecrets other = kSecrets;
         // Entry 0 serves every seventh byte, so bytes 7, 14, 21 and 28 of the 32 unscramble
         // wrongly and the answer cannot pass.
         other.scrambleTable[0] ^= 0x40;
         return buildPermissionAnswer(kNonce, true, other, {});
       }},
  };
  for (const Case& c : cases) {
    ExchangeRig rig;
    rig.tcp.server = c.server;
    ShortString nonce = kNonce;
    EXPECT_FALSE(rig.exchange.AskPermission(CheckRequest{}, nonce)) << c.what;
    EXPECT_EQ(rig.tcp.opens.size(), 5u) << c.what;
    // As many closes as opens: an attempt gives its connection back before the next one starts.
    EXPECT_EQ(rig.tcp.closes, 5) << c.what;
    // An answer that is not a grant is the server's refusal, whatever spoilt it.
    EXPECT_EQ(rig.exchange.refusal().rfind("refused by the permission server at ", 0), 0u) << rig.exchange.refusal();
  }
}

TEST(AskPermission, SilentServerTakesFiveAttemptsOfThreeSeconds) {
  ExchangeRig rig;
  rig.tcp.mode = test::FakeTcp::Mode::Silent;
  ShortString nonce = kNonce;
  const std::uint32_t t0 = rig.clock.tickCount();
  EXPECT_FALSE(rig.exchange.AskPermission(CheckRequest{}, nonce));
  EXPECT_EQ(rig.tcp.opens.size(), 5u);
  EXPECT_EQ(rig.tcp.requests.size(), 5u);  // sent once per attempt, once connected
  const std::uint32_t took = rig.clock.tickCount() - t0;
  // Five waits of 3000 ms make 15000; the 50 ms above that allow for small steps of the clock but
  // not for a pause between attempts.
  EXPECT_GE(took, 5 * 3000u);
  EXPECT_LT(took, 5 * 3000u + 50);
  // The line appears once for the whole call, not once per attempt.
  EXPECT_EQ(rig.status.texts(), std::vector<std::string>{"Checking LANGUAGE SERVER"});
  EXPECT_EQ(rig.exchange.refusal().rfind("no answer from the permission server at ", 0), 0u);
  EXPECT_NE(rig.exchange.refusal().find(" in 5 attempts"), std::string::npos);
}

// Once connected, an attempt sleeps until its answer or its own moments (the
// announcement, the attempt's end), not in slices.
TEST(AskPermission, ConnectedWaitsSleepUntilTheAnswerOrTheirMoment) {
  ExchangeRig rig;
  rig.tcp.mode = test::FakeTcp::Mode::Silent;
  // Tells the pump when bytes have arrived, so a long sleep can end early on an answer.
  rig.pump.inputWaiting = [&] { return rig.tcp.available() > 0; };
  ShortString nonce = kNonce;
  const std::uint32_t t0 = rig.clock.tickCount();
  EXPECT_FALSE(rig.exchange.AskPermission(CheckRequest{}, nonce));
  const std::uint32_t took = rig.clock.tickCount() - t0;
  EXPECT_GE(took, 5 * 3000u);
  EXPECT_LT(took, 5 * 3000u + 50);
  // 20 sleeps at most for 15 seconds of waiting; slices of 10 ms would need about 1500.
  EXPECT_LE(rig.pump.idleRequests.size(), 5u * 4u) << "a few sleeps per attempt";
  EXPECT_EQ(rig.status.texts(), std::vector<std::string>{"Checking LANGUAGE SERVER"});
}

TEST(AskPermission, RefusedConnectionsFailAtOnce) {
  ExchangeRig rig;
  rig.tcp.mode = test::FakeTcp::Mode::Refuse;
  ShortString nonce = kNonce;
  const std::uint32_t t0 = rig.clock.tickCount();
  EXPECT_FALSE(rig.exchange.AskPermission(CheckRequest{}, nonce));
  EXPECT_EQ(rig.tcp.opens.size(), 5u);
  // No connection was made, so nothing may have been sent, although all five attempts were used.
  EXPECT_TRUE(rig.tcp.requests.empty());
  EXPECT_LT(rig.clock.tickCount() - t0, 100u);
  EXPECT_TRUE(rig.status.lines.empty());  // over before 900 ms
  EXPECT_EQ(rig.exchange.refusal().rfind("no answer from the permission server at ", 0), 0u);
}

TEST(AskPermission, StopDuringTheWaitEndsAtOnce) {
  ExchangeRig rig;
  rig.tcp.mode = test::FakeTcp::Mode::Silent;
  // Sets the flags as a stop would, halfway through the first attempt's 3 seconds. One open and
  // one close then show that the attempt was cut short, its connection was closed and no other
  // attempt followed.
  rig.pump.at(rig.clock.tickCount() + 1500, [&] {
    rig.flags.AbortRequested = rig.flags.Cancelled = true;
    rig.flags.Deadline = 0;
  });
  ShortString nonce = kNonce;
  const std::uint32_t t0 = rig.clock.tickCount();
  EXPECT_FALSE(rig.exchange.AskPermission(CheckRequest{}, nonce));
  EXPECT_EQ(rig.tcp.opens.size(), 1u);
  EXPECT_EQ(rig.tcp.closes, 1);
  EXPECT_LT(rig.clock.tickCount() - t0, 1500u + 20);
}

TEST(AskPermission, AnnouncesTheServerOnlyForSlowCheckRequests) {
  ExchangeRig rig;
  int calls = 0;
  // The first call gives no bytes, so that attempt runs its full 3 seconds and passes the 900 ms
  // after which the announcement is due.
  rig.tcp.server = [&](const Bytes& r) { return ++calls == 1 ? Bytes{} : serverAnswer(r, true); };
  ShortString nonce = kNonce;
  EXPECT_TRUE(rig.exchange.AskPermission(CheckRequest{}, nonce));  // second attempt, after 3 s
  EXPECT_EQ(rig.status.texts(), std::vector<std::string>{"Checking LANGUAGE SERVER"});

  // The same delay with a conflict request, which must stay without a status line.
  ExchangeRig conflictRig;
  int conflictCalls = 0;
  conflictRig.tcp.server = [&](const Bytes& r) { return ++conflictCalls == 1 ? Bytes{} : serverAnswer(r, true); };
  ShortString n2 = kNonce;
  EXPECT_TRUE(conflictRig.exchange.AskPermission(sampleConflict(), n2));
  EXPECT_TRUE(conflictRig.status.lines.empty());
}

TEST(AskPermission, IssFileRedirectsOnlyALanguageConflict) {
  struct Case {
    const char* what;
    std::optional<std::string> iss;
    bool checkRequest;
    bool languageOnly;
    std::string host;
    std::uint16_t port;
    std::vector<std::string> lines;
  };
  // The file counts only for a conflict that is about language alone, and only if its line can be
  // read. The other rows must reach the configured endpoint and show no line, so a bad or absent
  // file is passed over silently.
  const Case cases[] = {
      {"language conflict", "192.168.1.9:4444\r\n", false, true, "192.168.1.9", 4444, {"Connecting to 192.168.1.9:4444"}},
      {"versions conflict", "192.168.1.9:4444", false, false, "10.0.0.5", 18858, {}},
      {"check request", "192.168.1.9:4444", true, false, "10.0.0.5", 18858, {}},
      {"malformed file", "192.168.1.9:port", false, true, "10.0.0.5", 18858, {}},
      {"no file", std::nullopt, false, true, "10.0.0.5", 18858, {}},
  };
  for (const Case& c : cases) {
    ExchangeRig rig;
    if (c.iss) rig.writeIss(*c.iss);
    rig.tcp.server = [](const Bytes& r) { return serverAnswer(r, true); };
    ConflictRequest conflict = sampleConflict();
    conflict.languageOnly = c.languageOnly;
    ShortString nonce = kNonce;
    // Both branches are converted by hand because the two request types share no common type for
    // the conditional operator.
    const PermissionRequest request = c.checkRequest ? PermissionRequest(CheckRequest{}) : PermissionRequest(conflict);
    EXPECT_TRUE(rig.exchange.AskPermission(request, nonce)) << c.what;
    ASSERT_EQ(rig.tcp.opens.size(), 1u) << c.what;
    EXPECT_EQ(rig.tcp.opens[0].first, c.host) << c.what;
    EXPECT_EQ(rig.tcp.opens[0].second, c.port) << c.what;
    EXPECT_EQ(rig.status.texts(), c.lines) << c.what;
  }
}

TEST(AskPermission, MakesATwelveByteNonceWhenThereIsNone) {
  ExchangeRig rig;
  rig.tcp.server = [](const Bytes& r) { return serverAnswer(r, true); };
  // An empty string means that there is no nonce yet. The drawn one has to be in the request
  // before it is renewed, or the answer would not match it.
  ShortString nonce;
  EXPECT_TRUE(rig.exchange.AskPermission(CheckRequest{}, nonce));
  ASSERT_EQ(rig.tcp.requests.size(), 1u);
  // Drawn 1..12, then renewed by adding 13..24 after the grant.
  std::string drawn(12, '\0');
  std::iota(drawn.begin(), drawn.end(), 1);
  EXPECT_EQ(slice(plainOf(rig.tcp.requests[0]), 0, 12), drawn);
  ASSERT_EQ(nonce.size(), 12u);
  // The first drawn byte is 1 and the first renewing byte is 13, which gives 14.
  EXPECT_EQ(static_cast<Byte>(nonce[0]), 1 + 13);
}

}  // namespace
}  // namespace isp
