#include <gtest/gtest.h>

#include "fake_platform.h"
#include "firmware/permission_exchange.h"
#include "firmware/permission_text.h"
#include "platform/clock.h"
#include "platform/status_sink.h"
#include "platform/tcp_client.h"
#include "sim/permission_server.h"

namespace isp {
namespace {

const PermissionSecrets kSecrets = PermissionSecrets::defaults();
const ShortString kNonce = "abcdefghijkl";
ShortString versionText(const std::string& text) { return std::string("\x05\x03", 2) + text; }

ParsedRequest parsed(const PermissionRequest& r) {
  const auto p = parsePermissionRequest(buildRequest(r, kNonce, kSecrets), kSecrets);
  EXPECT_TRUE(p.has_value());
  return p.value_or(ParsedRequest{});
}

TEST(PermissionServerParse, ReadsBackWhatTheUpdaterSends) {
  const ParsedRequest c = parsed(ConflictRequest{"Keypad K-12", versionText("1.05 ENGLISH"), "Keypad K-12",
                                                 versionText("1.06 GERMAN"), true});
  EXPECT_EQ(c.kind, RequestKind::Conflict);
  EXPECT_EQ(c.nonce, kNonce);
  EXPECT_EQ(c.deviceText, "Keypad K-12 v1.05 ENGLISH");
  EXPECT_EQ(c.fileText, "Keypad K-12 v1.06 GERMAN");
  const ParsedRequest k = parsed(CheckRequest{});
  EXPECT_EQ(k.kind, RequestKind::Check);
  EXPECT_EQ(k.nonce, kNonce);
}

TEST(PermissionServerParse, RefusesWhatIsNotExactlyOneRequest) {
  const Bytes good = buildRequest(CheckRequest{}, kNonce, kSecrets);
  PermissionSecrets other = kSecrets;
  other.checkPhrase = "SOME OTHER WORDS";
  struct Case {
    const char* what;
    Bytes wire;
  };
  Bytes longer = good;
  longer.push_back(0);
  Bytes flipped = good;
  flipped[40] ^= 0x10;
  const Case cases[] = {
      {"one byte short", Bytes(good.begin(), good.end() - 1)},
      {"one byte more", longer},
      {"damaged", flipped},
      {"unknown phrase", buildRequest(CheckRequest{}, kNonce, other)},
      {"oversized", Bytes(300, 0x41)},
      {"empty", {}},
  };
  for (const Case& c : cases) EXPECT_FALSE(parsePermissionRequest(c.wire, kSecrets).has_value()) << c.what;
}

TEST(PermissionServerPolicy, GrantsOnlyWhatTheAllowListNames) {
  PermissionPolicy policy;
  ASSERT_TRUE(policy.setKinds("conflict"));
  ASSERT_TRUE(policy.setTypes("12, 146"));
  ASSERT_TRUE(policy.setLanguages("english,GERMAN"));
  DeviceCatalogue catalogue;
  auto name = [&](DeviceType t) { return catalogue.CatalogueName(t); };
  struct Case {
    const char* what;
    PermissionRequest request;
    bool granted;
  };
  const Case cases[] = {
      {"listed type and language", ConflictRequest{name(12), versionText("1.0 POLISH"), name(12), versionText("1.1 GERMAN")}, true},
      {"second listed type", ConflictRequest{name(146), versionText("1.0"), name(146), versionText("1.1 ENGLISH")}, true},
      {"language not listed", ConflictRequest{name(12), versionText("1.0"), name(12), versionText("1.1 FRENCH")}, false},
      {"no language named", ConflictRequest{name(12), versionText("1.0"), name(12), versionText("1.1")}, false},
      {"type not listed", ConflictRequest{name(1), versionText("1.0"), name(1), versionText("1.1 GERMAN")}, false},
      {"device listed, file not", ConflictRequest{name(12), versionText("1.0"), name(1), versionText("1.1 GERMAN")}, false},
      {"unknown device", ConflictRequest{"???", versionText("1.0"), name(12), versionText("1.1 GERMAN")}, false},
      {"check kind not listed", CheckRequest{}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(decide(parsed(c.request), policy).granted, c.granted) << c.what;

  PermissionPolicy all;
  ASSERT_TRUE(all.setKinds("*"));
  ASSERT_TRUE(all.setTypes("*"));
  ASSERT_TRUE(all.setLanguages("*"));
  for (const Case& c : cases) EXPECT_TRUE(decide(parsed(c.request), all).granted) << c.what;
  EXPECT_FALSE(decide(parsed(CheckRequest{}), PermissionPolicy{}).granted);
}

TEST(PermissionServerPolicy, BadListsAreRefusedByName) {
  PermissionPolicy p;
  EXPECT_NE(p.setKinds("conflict,write").message().find("write"), std::string::npos);
  EXPECT_NE(p.setTypes("12,0").message().find("\"0\""), std::string::npos);
  EXPECT_NE(p.setTypes("12x").message().find("12x"), std::string::npos);
  EXPECT_NE(p.setLanguages("KLINGON").message().find("KLINGON"), std::string::npos);
}

TEST(PermissionServerLog, NamesDecisionsWithoutSecretsOrRequestBytes) {
  const ParsedRequest r = parsed(ConflictRequest{"Keypad K-12", versionText("1.0"), "Keypad K-12",
                                                 versionText("1.1 GERMAN")});
  PermissionPolicy policy;
  ASSERT_TRUE(policy.setKinds("conflict"));
  const std::string summary = decide(r, policy).summary;
  EXPECT_NE(summary.find("type not allowed"), std::string::npos) << summary;
  for (const std::string& secret : {kSecrets.grantWord, kSecrets.conflictPhrase, std::string(kNonce)})
    EXPECT_EQ(summary.find(secret), std::string::npos) << summary;
}


// The server in this very thread, run by the updater's own waits: real sockets,
// no second process.
TEST(PermissionServerInProcess, AnswersTheRealExchangeOverLoopback) {
  PermissionServer::Config config;
  config.port = 0;
  ASSERT_TRUE(config.policy.setKinds("check"));
  PermissionServer server(config);
  std::vector<std::string> log;
  server.log = [&](const std::string& line) { log.push_back(line); };
  ASSERT_TRUE(server.start());

  SystemClock clock;
  test::FakePump pump;
  pump.onMessages = [&] { server.runOnce(0); };
  PosixTcpClient tcp;
  NullStatusSink status;
  RunFlags flags;
  PermissionExchange exchange({clock, pump, tcp, status, flags}, kSecrets, {"127.0.0.1", server.port()}, "");
  ShortString nonce = kNonce;
  EXPECT_TRUE(exchange.AskPermission(CheckRequest{}, nonce));
  EXPECT_NE(nonce, kNonce);
  EXPECT_EQ(server.granted(), 1u);
  // Refused five times: conflicts are not on this server's list.
  EXPECT_FALSE(exchange.AskPermission(ConflictRequest{"Keypad K-12", versionText("1.0"), "Keypad K-12",
                                                      versionText("1.1 GERMAN")},
                                      nonce));
  EXPECT_EQ(server.refused(), 5u);
  ASSERT_FALSE(log.empty());
  EXPECT_NE(log.front().find("127.0.0.1:"), std::string::npos) << log.front();
}

}  // namespace
}  // namespace isp
