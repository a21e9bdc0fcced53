// The updater's permission exchange against the real isp-permd over loopback.
#include <gtest/gtest.h>

#include "firmware/device_catalogue.h"
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "fake_platform.h"
#include "fake_tcp.h"
#include "firmware/permission_exchange.h"
#include "firmware/permission_text.h"
#include "loopback_client.h"
#include "platform/clock.h"
#include "platform/settings.h"
#include "platform/status_sink.h"
#include "platform/tcp_client.h"
#include "process_runner.h"

namespace isp {
namespace {

using namespace std::chrono_literals;
const std::string kPermd = std::string(ISP_BIN_DIR) + "/isp-permd";

// Not the built-in values: both sides must take them from the settings file.
const char* const kSettingsText =
    "[permission]\n"
    "scramble_table = 0F1E2D3C4B5A69\n"
    "check_seed = 0BADCAFE\n"
    "conflict_phrase = CHANGE LANGUAGE!\n"
    "check_phrase = MAY I DO THIS???\n"
    "operation_label = WRITE SERIAL NUMB\n"
    "grant_word = YES YOU MAY.\n";

ShortString versionText(const std::string& text) { return std::string("\x05\x03", 2) + text; }


// A connection of our own, for playing a misbehaving client.
int connectTo(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Listens on a free loopback port; `accepting` false leaves connections in the queue.
int listenOnFreePort(std::uint16_t& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(fd, 8);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

// True when the peer closed fd within `limit` (read gives end of file or a reset).
bool closedByPeer(int fd, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  char buf[256];
  while (std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return true;
  }
  return false;
}

class PermdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = ::testing::TempDir() + "isp-permd-" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::filesystem::create_directories(dir_);
    config_ = dir_ + "/isp.ini";
    std::ofstream(config_) << kSettingsText;
    settings_.parse(kSettingsText);
    secrets_ = PermissionSecrets::fromSettings(settings_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Starts the server on a free port and reads the port from its first line.
  std::unique_ptr<test::ChildProcess> startPermd(std::vector<std::string> args) {
    args.insert(args.end(), {"--config", config_, "--port", "0"});
    auto child = std::make_unique<test::ChildProcess>(kPermd, args);
    std::string line;
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < end) {
      pollfd p{child->outputFd(), POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char c;
      if (::read(child->outputFd(), &c, 1) != 1) break;
      line += c;
    }
    const auto colon = line.rfind(':', line.find(" ("));
    EXPECT_EQ(line.rfind("listening on 127.0.0.1:", 0), 0u) << line;
    port_ = colon == std::string::npos ? 0 : static_cast<std::uint16_t>(std::stoi(line.substr(colon + 1)));
    return child;
  }
  // SIGTERM, a clean end, and everything it logged.
  std::string stop(test::ChildProcess& child) {
    ::kill(child.pid(), SIGTERM);
    EXPECT_EQ(child.wait(10s), 0);
    return child.output();
  }
  bool ask(const PermissionRequest& request, std::uint16_t port, ShortString& nonce,
           std::function<void()> onMessages = {}) {
    pump_.onMessages = std::move(onMessages);
    PermissionExchange exchange({clock_, pump_, tcp_, status_, flags_}, secrets_, {"127.0.0.1", port}, "");
    return exchange.AskPermission(request, nonce);
  }

  std::string dir_, config_;
  Settings settings_;
  PermissionSecrets secrets_;
  std::uint16_t port_ = 0;
  SystemClock clock_;
  test::FakePump pump_;
  test::FakeTcp tcp_{std::make_unique<PosixTcpClient>()};
  NullStatusSink status_;
  RunFlags flags_;
};

// The server finds the device types by the catalogue's names.
std::string nameOfType(DeviceType type) {
  DeviceCatalogue catalogue;
  return catalogue.CatalogueName(type);
}
const ConflictRequest kGerman{nameOfType(12), versionText("1.05 ENGLISH"), nameOfType(12),
                              versionText("1.06 GERMAN"), true};
const ConflictRequest kFrench{nameOfType(12), versionText("1.05 ENGLISH"), nameOfType(12),
                              versionText("1.06 FRENCH"), true};

TEST_F(PermdTest, GrantsAndRefusesByItsListAndLogsEachDecision) {
  auto permd = startPermd({"--grant-kinds", "conflict,check", "--grant-types", "12,146", "--grant-languages",
                           "ENGLISH,GERMAN"});
  ASSERT_NE(port_, 0);
  ShortString nonce = "0123456789AB";
  EXPECT_TRUE(ask(kGerman, port_, nonce));
  EXPECT_EQ(tcp_.opens.size(), 1u);
  EXPECT_TRUE(ask(CheckRequest{}, port_, nonce));
  EXPECT_EQ(tcp_.opens.size(), 2u);
  EXPECT_NE(nonce, "0123456789AB");
  EXPECT_FALSE(ask(kFrench, port_, nonce));
  EXPECT_EQ(tcp_.opens.size(), 7u);  // refused five times

  const std::string log = stop(*permd);
  EXPECT_NE(log.find("127.0.0.1:"), std::string::npos) << log;
  EXPECT_NE(log.find("language GERMAN): granted"), std::string::npos) << log;
  EXPECT_NE(log.find("check request: granted"), std::string::npos) << log;
  EXPECT_NE(log.find("refused (language not allowed)"), std::string::npos) << log;
  for (const std::string& secret : {secrets_.grantWord, secrets_.checkPhrase, secrets_.conflictPhrase,
                                    secrets_.operationLabel, std::string("0F1E2D3C4B5A69"),
                                    std::string("0BADCAFE")})
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
}

TEST_F(PermdTest, OtherSharedValuesGetNoGrant) {
  // 200 ms: the server gives up on the unreadable request before the updater would.
  auto permd = startPermd({"--grant-kinds", "*", "--read-timeout-ms", "200"});
  ShortString nonce = "0123456789AB";
  secrets_ = PermissionSecrets::defaults();  // the updater's built-in values, not the server's
  EXPECT_FALSE(ask(CheckRequest{}, port_, nonce));
  EXPECT_EQ(tcp_.opens.size(), 5u);
  const std::string log = stop(*permd);
  EXPECT_EQ(log.find(": granted"), std::string::npos) << log;
  EXPECT_NE(log.find("0 granted, 0 refused, 5 dropped"), std::string::npos) << log;
}

TEST_F(PermdTest, UnreachableServerMeansFiveAttemptsThenRefusal) {
  std::uint16_t port = 0;
  ::close(listenOnFreePort(port));  // nobody listens there any more
  ShortString nonce = "0123456789AB";
  EXPECT_FALSE(ask(CheckRequest{}, port, nonce));
  EXPECT_EQ(tcp_.opens.size(), 5u);
  EXPECT_EQ(nonce, "0123456789AB");
}

TEST_F(PermdTest, StopDuringTheWaitEndsTheExchange) {
  // A server that takes the connection and never answers.
  std::uint16_t port = 0;
  const int silent = listenOnFreePort(port);
  ShortString nonce = "0123456789AB";
  const std::uint32_t t0 = clock_.tickCount();
  int roundsAfterStop = -1;
  EXPECT_FALSE(ask(CheckRequest{}, port, nonce, [&] {
    if (flags_.AbortRequested) ++roundsAfterStop;
    // 300 ms: well inside the first attempt's 3,000 ms.
    if (!flags_.AbortRequested && clock_.tickCount() - t0 >= 300) {
      flags_.AbortRequested = flags_.Cancelled = true;
      flags_.Deadline = 0;
      roundsAfterStop = 0;
    }
  }));
  ::close(silent);
  EXPECT_EQ(tcp_.opens.size(), 1u);
  EXPECT_EQ(roundsAfterStop, 0);  // not one more round of waiting after the press

  // Against the real server, a Stop before its answer is read still refuses.
  auto permd = startPermd({"--grant-kinds", "*"});
  flags_ = RunFlags{};
  EXPECT_FALSE(ask(CheckRequest{}, port_, nonce, [&] { flags_.AbortRequested = true; }));
  EXPECT_EQ(tcp_.opens.size(), 2u);
  EXPECT_EQ(nonce, "0123456789AB");
  stop(*permd);
}

TEST_F(PermdTest, MisbehavingClientsDoNotStallAValidRequest) {
  auto permd = startPermd({"--grant-kinds", "conflict", "--grant-types", "12", "--grant-languages", "GERMAN",
                           "--read-timeout-ms", "60000"});
  ASSERT_NE(port_, 0);
  // Half a request, then silence.
  const int partial = connectTo(port_);
  const Bytes request = buildRequest(kGerman, "partialnonce", secrets_);
  ASSERT_EQ(::send(partial, request.data(), 100, MSG_NOSIGNAL), 100);
  // A connection that never sends.
  const int mute = connectTo(port_);
  // Garbage far beyond any request.
  const int garbage = connectTo(port_);
  const Bytes junk(4096, 0xA5);
  ASSERT_EQ(::send(garbage, junk.data(), junk.size(), MSG_NOSIGNAL), static_cast<ssize_t>(junk.size()));
  ASSERT_GE(partial, 0);
  ASSERT_GE(mute, 0);

  ShortString nonce = "0123456789AB";
  EXPECT_TRUE(ask(kGerman, port_, nonce));
  EXPECT_EQ(tcp_.opens.size(), 1u);  // answered on the first attempt
  EXPECT_TRUE(closedByPeer(garbage, 10s));
  EXPECT_TRUE(permd->running());

  // The rest of the half request makes it whole: it is still being served.
  ASSERT_EQ(::send(partial, request.data() + 100, request.size() - 100, MSG_NOSIGNAL),
            static_cast<ssize_t>(request.size() - 100));
  Bytes answer(64);
  std::size_t got = 0;
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (got < kAnswerLength && std::chrono::steady_clock::now() < end) {
    pollfd p{partial, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    const ssize_t n = ::recv(partial, answer.data() + got, answer.size() - got, 0);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  answer.resize(got);
  EXPECT_EQ(checkAnswer(answer, "partialnonce", secrets_), AnswerVerdict::Granted);
  for (int fd : {partial, mute, garbage}) ::close(fd);

  const std::string log = stop(*permd);
  EXPECT_NE(log.find("malformed request"), std::string::npos) << log;
}

TEST_F(PermdTest, SlowClientsAreDroppedAfterTheReadTimeoutAndExtraClientsAtOnce) {
  auto permd = startPermd({"--max-clients", "2", "--read-timeout-ms", "300"});
  const int first = connectTo(port_);
  const int second = connectTo(port_);
  const Byte one = 0x41;
  ASSERT_EQ(::send(second, &one, 1, MSG_NOSIGNAL), 1);
  EXPECT_TRUE(closedByPeer(first, 10s));  // nothing within 300 ms
  EXPECT_TRUE(closedByPeer(second, 10s));  // no whole request within 300 ms
  // Both places then hold answered clients that have not hung up (the server waits
  // 2 s for that): a newcomer is closed at once.
  const int a = connectTo(port_);
  const int b = connectTo(port_);
  for (const int fd : {a, b}) {
    const Bytes request = buildRequest(CheckRequest{}, "0123456789AB", secrets_);
    ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    EXPECT_TRUE(closedByPeer(fd, 10s));  // the answer, then the server's end of sending
  }
  const int extra = connectTo(port_);
  EXPECT_TRUE(closedByPeer(extra, 10s));
  for (int fd : {first, second, a, b, extra}) ::close(fd);
  const std::string log = stop(*permd);
  EXPECT_NE(log.find("sent nothing in time"), std::string::npos) << log;
  EXPECT_NE(log.find("no complete request in time"), std::string::npos) << log;
  EXPECT_NE(log.find("too many clients"), std::string::npos) << log;
}

// Whatever a child has written so far, without waiting.
std::string drain(int fd) {
  std::string out;
  char buf[4096];
  for (pollfd p{fd, POLLIN, 0}; ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN);) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// Clients that connect from other loopback addresses and send one byte now and then,
// never a whole request; one dropped by the server connects again at the next tick.
class SlowClients {
 public:
  SlowClients(std::uint16_t port, int count, int addresses) : port_(port) {
    for (int i = 0; i < count; ++i) clients_.push_back({-1, "127.0.0." + std::to_string(2 + i % addresses)});
  }
  ~SlowClients() {
    for (const Client& c : clients_)
      if (c.fd >= 0) ::close(c.fd);
  }
  // Every 200 ms: one byte from each client, a new connection for each one closed.
  void tick() {
    const auto now = std::chrono::steady_clock::now();
    if (now < next_) return;
    next_ = now + 200ms;
    for (Client& c : clients_) {
      if (c.fd >= 0 && !alive(c.fd)) {
        ::close(c.fd);
        c.fd = -1;
        ++reconnects;
      }
      if (c.fd < 0) c.fd = open(c.source);
      const Byte b = 0xA5;
      if (c.fd >= 0) ::send(c.fd, &b, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    }
  }
  int reconnects = 0;

 private:
  struct Client {
    int fd;
    std::string source;
  };
  bool alive(int fd) {
    char b;
    const ssize_t n = ::recv(fd, &b, 1, MSG_DONTWAIT);
    return n > 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOTCONN));
  }
  int open(const std::string& source) {
    return test::connectFromLoopback(source, port_);
  }
  std::uint16_t port_;
  std::vector<Client> clients_;
  std::chrono::steady_clock::time_point next_{};
};

// 500 clients that trickle bytes and never finish a request, from ten addresses, keep
// every place of the server taken with its default limits; the updater's requests
// are still granted, each on its first 3-second attempt.
TEST_F(PermdTest, ValidRequestsAreGrantedWhileFiveHundredSlowClientsPress) {
  auto permd = startPermd({"--grant-kinds", "check"});
  ASSERT_NE(port_, 0);
  SlowClients slow(port_, 500, 10);
  // Two seconds of pressure first: the places are taken and the first slow clients
  // are past the first-byte time.
  std::string log;
  for (const auto end = std::chrono::steady_clock::now() + 2s; std::chrono::steady_clock::now() < end;) {
    slow.tick();
    log += drain(permd->outputFd());
    std::this_thread::sleep_for(10ms);
  }
  ShortString nonce = "0123456789AB";
  auto pressOn = [&] {
    slow.tick();
    log += drain(permd->outputFd());  // a full pipe would stall the server's log, not its policy
  };
  for (int i = 1; i <= 10; ++i) {
    EXPECT_TRUE(ask(CheckRequest{}, port_, nonce, pressOn)) << "request " << i;
    EXPECT_EQ(tcp_.opens.size(), static_cast<std::size_t>(i)) << "request " << i << " needed a second attempt";
  }
  EXPECT_GT(slow.reconnects, 0);
  EXPECT_TRUE(permd->running());
  log += stop(*permd);
  EXPECT_NE(log.find("10 granted"), std::string::npos) << log.substr(log.size() > 2000 ? log.size() - 2000 : 0);
  // The places were all taken: newcomers took them from slow clients in floods (one
  // line a second).
  EXPECT_NE(log.find("dropped since the last such line"), std::string::npos);
}

TEST(Permd, HelpNamesEveryOption) {
  test::ChildProcess help(kPermd, {"--help"});
  ASSERT_EQ(help.wait(10s), 0);
  const std::string text = help.output();
  for (const char* option : {"--config", "--listen", "--port", "--grant-kinds", "--grant-types",
                             "--grant-languages", "--max-clients", "--max-clients-per-address", "--read-timeout-ms",
                             "--first-byte-timeout-ms", "--help"})
    EXPECT_NE(text.find(option), std::string::npos) << option;
  test::ChildProcess bad(kPermd, {"--grant-kinds", "everything"});
  EXPECT_EQ(bad.wait(10s), 64);
}

// A settings file that cannot be one ends the server with 1 and a message naming it,
// at once: named by --config or by ISP_CONFIG.
TEST(Permd, ASettingsFileThatCannotBeOneEndsWithOne) {
  const std::string dir = ::testing::TempDir() + "isp-permd-bad-settings";
  std::filesystem::create_directories(dir);
  const std::string fifo = dir + "/fifo.ini";
  ::unlink(fifo.c_str());
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string big = dir + "/big.ini";
  std::ofstream(big) << std::string(Settings::kMaxFileBytes + 1, '\n');
  const std::pair<std::string, std::string> cases[] = {{fifo, "is a named pipe, not a plain file"},
                                                       {dir, "is a directory, not a plain file"},
                                                       {"/dev/zero", "is a character device, not a plain file"},
                                                       {big, "is larger than 1 MiB"}};
  for (const auto& [path, said] : cases) {
    for (const bool byOption : {true, false}) {
      std::vector<std::string> args = {"-c", "exec \"$0\" \"$@\" 2>&1", kPermd, "--port", "0"};
      if (byOption) args.insert(args.end(), {"--config", path});
      test::ChildProcess permd("/bin/sh", args, {"ISP_CONFIG=" + path});
      EXPECT_EQ(permd.wait(10s), 1) << path;
      const std::string out = permd.output();
      EXPECT_NE(out.find("isp-permd: settings file " + path + " " + said), std::string::npos) << out;
      EXPECT_EQ(out.find("listening"), std::string::npos) << out;
    }
  }
  std::filesystem::remove_all(dir);
}

// Each of these must end at once with the usage error, before anything listens.
TEST(Permd, CommandLinesItCannotUseEndWithTheUsageStatus) {
  const std::vector<std::vector<std::string>> cases = {
      {"--bogus"}, {"--port"}, {"--port=70000"}, {"--port=0", "--port", "99999"}, {"--listen=127.0.0.1", "extra"},
      {"--config"}};
  for (const auto& args : cases) {
    test::ChildProcess permd(kPermd, args);
    EXPECT_EQ(permd.wait(10s), 64) << args.front();
  }
}

}  // namespace
}  // namespace isp
