#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <thread>

#include "fake_platform.h"
#include "firmware/permission_exchange.h"
#include "firmware/permission_text.h"
#include "loopback_client.h"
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
  PosixTcpClient tcp;
  NullStatusSink status;
  RunFlags flags;
  PermissionExchange exchange({clock, pump, tcp, status, flags}, kSecrets, {"127.0.0.1", server.port()}, "");
  // The server answers from a thread of its own, as from another process: the
  // client sleeps on its socket while it waits.
  const auto served = [&](const std::function<bool()>& ask) {
    std::atomic<bool> done{false};
    std::thread serving([&] {
      while (!done) server.runOnce(5);
    });
    const bool granted = ask();
    done = true;
    serving.join();
    return granted;
  };
  ShortString nonce = kNonce;
  EXPECT_TRUE(served([&] { return exchange.AskPermission(CheckRequest{}, nonce); }));
  EXPECT_NE(nonce, kNonce);
  EXPECT_EQ(server.granted(), 1u);
  // Refused five times: conflicts are not on this server's list.
  EXPECT_FALSE(served([&] {
    return exchange.AskPermission(
        ConflictRequest{"Keypad K-12", versionText("1.0"), "Keypad K-12", versionText("1.1 GERMAN")}, nonce);
  }));
  EXPECT_EQ(server.refused(), 5u);
  ASSERT_FALSE(log.empty());
  EXPECT_NE(log.front().find("127.0.0.1:"), std::string::npos) << log.front();
}

// A client of our own from a loopback address of its choice (all of 127/8 is local),
// connected before the server has accepted it.
int connectFrom(const char* source, std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  ::inet_pton(AF_INET, source, &from.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Whether the server has closed fd (end of file or reset), without waiting.
bool closedNow(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  char b;
  return ::recv(fd, &b, 1, MSG_DONTWAIT) <= 0;
}

struct RunningServer {
  explicit RunningServer(PermissionServer::Config config) : server(std::move(config)) {
    server.log = [this](const std::string& line) { log += line + "\n"; };
    EXPECT_TRUE(server.start());
  }
  // Rounds without waiting, enough for every queued connection and byte to be seen.
  void settle() {
    for (int i = 0; i < 20; ++i) server.runOnce(0);
  }
  PermissionServer server;
  std::string log;
};

PermissionServer::Config quickConfig() {
  PermissionServer::Config config;
  config.port = 0;
  EXPECT_TRUE(config.policy.setKinds("check"));
  return config;
}

// Reads the answer to a request sent on fd, serving the server meanwhile.
AnswerVerdict askOn(RunningServer& s, int fd, const ShortString& nonce) {
  const Bytes request = buildRequest(CheckRequest{}, nonce, kSecrets);
  EXPECT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  Bytes answer;
  for (int round = 0; round < 200 && answer.size() < kAnswerLength; ++round) {
    s.server.runOnce(10);
    Byte buf[64];
    const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) answer.insert(answer.end(), buf, buf + n);
    if (n == 0) break;
  }
  return checkAnswer(answer, nonce, kSecrets);
}

TEST(PermissionServerLimits, OneAddressGetsOnlyItsShareOfPlaces) {
  PermissionServer::Config config = quickConfig();
  config.maxClientsPerAddress = 2;
  RunningServer s(config);
  const int a = connectFrom("127.0.0.2", s.server.port());
  const int b = connectFrom("127.0.0.2", s.server.port());
  const int c = connectFrom("127.0.0.2", s.server.port());
  const int other = connectFrom("127.0.0.1", s.server.port());
  ASSERT_GE(c, 0);
  ASSERT_GE(other, 0);
  s.settle();
  EXPECT_FALSE(closedNow(a));
  EXPECT_FALSE(closedNow(b));
  EXPECT_TRUE(closedNow(c));  // accepted and closed at once, not left queued
  EXPECT_EQ(askOn(s, other, "fromelsewher"), AnswerVerdict::Granted);
  EXPECT_NE(s.log.find("127.0.0.2:" ), std::string::npos) << s.log;
  EXPECT_NE(s.log.find("too many connections from this address"), std::string::npos) << s.log;
  for (int fd : {a, b, c, other}) ::close(fd);
}

// When every place is taken a newcomer gets one at once: from the longest-waiting
// client that has sent nothing, else from the longest-waiting one with part of a
// request. Only answered clients keep their places against newcomers.
TEST(PermissionServerLimits, WhenFullTheClientFurthestFromARequestGivesWay) {
  PermissionServer::Config config = quickConfig();
  config.maxClients = 2;
  config.readTimeout = std::chrono::minutes(1);
  config.firstByteTimeout = std::chrono::minutes(1);
  RunningServer s(config);
  const Byte one = 0x41;
  const int partial = connectFrom("127.0.0.2", s.server.port());
  ASSERT_EQ(::send(partial, &one, 1, MSG_NOSIGNAL), 1);
  s.settle();
  const int silent = connectFrom("127.0.0.3", s.server.port());
  s.settle();
  const int updater = connectFrom("127.0.0.1", s.server.port());
  EXPECT_EQ(askOn(s, updater, "givewayplz!!"), AnswerVerdict::Granted);
  EXPECT_TRUE(closedNow(silent));  // younger, but it has sent nothing
  EXPECT_FALSE(closedNow(partial));
  ::close(updater);  // answered: its place frees when it hangs up
  s.settle();

  const int younger = connectFrom("127.0.0.4", s.server.port());
  ASSERT_EQ(::send(younger, &one, 1, MSG_NOSIGNAL), 1);
  s.settle();
  const int newcomer = connectFrom("127.0.0.5", s.server.port());
  s.settle();
  EXPECT_TRUE(closedNow(partial));  // the longest-waiting without its request
  EXPECT_FALSE(closedNow(younger));
  EXPECT_FALSE(closedNow(newcomer));
  for (int fd : {partial, silent, younger, newcomer}) ::close(fd);
  s.settle();

  // Both places hold answered clients that have not hung up yet: the newcomer is
  // closed at once.
  const int first = connectFrom("127.0.0.6", s.server.port());
  EXPECT_EQ(askOn(s, first, "firstanswerd"), AnswerVerdict::Granted);
  const int second = connectFrom("127.0.0.7", s.server.port());
  EXPECT_EQ(askOn(s, second, "secondanswer"), AnswerVerdict::Granted);
  const int refused = connectFrom("127.0.0.8", s.server.port());
  s.settle();
  EXPECT_TRUE(closedNow(refused));
  EXPECT_NE(s.log.find("sent nothing while others wait: dropped"), std::string::npos) << s.log;
  EXPECT_NE(s.log.find("request still incomplete while others wait: dropped"), std::string::npos) << s.log;
  EXPECT_NE(s.log.find("too many clients"), std::string::npos) << s.log;
  for (int fd : {first, second, refused}) ::close(fd);
}

// Clients that connect from addresses of their own, send nothing, and connect again
// shortly after the server has closed them: the crowd that keeps every place taken.
class SilentCrowd {
 public:
  SilentCrowd(std::uint16_t port, int size, std::chrono::milliseconds reconnectAfter)
      : port_(port), fds_(static_cast<std::size_t>(size), -1), due_(fds_.size()), again_(reconnectAfter) {}
  ~SilentCrowd() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    for (int fd : fds_)
      if (fd >= 0) ::close(fd);
  }
  void start() {
    thread_ = std::thread([this] { run(); });
  }
  std::size_t connections() const { return connections_; }

 private:
  // 127.77.x.y: one loopback address per member.
  static std::string sourceOf(std::size_t i) {
    return "127.77." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
  }
  int connectNow(std::size_t i) const {
    return test::connectFromLoopback(sourceOf(i), port_);
  }
  void run() {
    while (!stop_) {
      const auto now = std::chrono::steady_clock::now();
      std::vector<pollfd> watched;
      std::vector<std::size_t> who;
      for (std::size_t i = 0; i < fds_.size(); ++i) {
        if (fds_[i] < 0 && now >= due_[i]) {
          fds_[i] = connectNow(i);
          if (fds_[i] >= 0) ++connections_;
          due_[i] = now + again_;
        }
        if (fds_[i] >= 0) {
          watched.push_back({fds_[i], POLLIN, 0});
          who.push_back(i);
        }
      }
      if (::poll(watched.data(), watched.size(), 10) <= 0) continue;
      for (std::size_t k = 0; k < watched.size(); ++k) {
        if (!watched[k].revents) continue;
        char b;
        const ssize_t n = ::recv(watched[k].fd, &b, 1, MSG_DONTWAIT);
        if (n > 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))) continue;
        ::close(watched[k].fd);  // closed by the server: come back a little later
        fds_[who[k]] = -1;
        due_[who[k]] = std::chrono::steady_clock::now() + again_;
      }
    }
  }

  std::uint16_t port_;
  std::vector<int> fds_;
  std::vector<std::chrono::steady_clock::time_point> due_;
  std::chrono::milliseconds again_;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> connections_{0};
  std::thread thread_;
};

// However many silent clients from however many addresses fill the places, the
// updater that sends its request at once is answered within its five attempts, each
// time it asks.
TEST(PermissionServerLimits, SilentReconnectingCrowdDoesNotLockOutTheUpdater) {
  for (const int crowdSize : {64, 600}) {
    SCOPED_TRACE("crowd of " + std::to_string(crowdSize));
    PermissionServer::Config config = quickConfig();  // 64 places, 8 per address
    PermissionServer server(config);
    ASSERT_TRUE(server.start());
    std::atomic<bool> done{false};
    std::thread serving([&] {
      while (!done) server.runOnce(5);
    });
    SilentCrowd crowd(server.port(), crowdSize, std::chrono::milliseconds(50));
    crowd.start();
    // Every member in at least once and the places taken before the updater comes.
    for (int i = 0; i < 500 && crowd.connections() < static_cast<std::size_t>(crowdSize); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));

    SystemClock clock;
    test::FakePump pump;
    PosixTcpClient tcp;
    NullStatusSink status;
    RunFlags flags;
    PermissionExchange exchange({clock, pump, tcp, status, flags}, kSecrets, {"127.0.0.1", server.port()}, "");
    ShortString nonce = kNonce;
    int granted = 0;
    for (int ask = 0; ask < 3; ++ask)
      if (exchange.AskPermission(CheckRequest{}, nonce)) ++granted;
    const std::size_t crowdConnections = crowd.connections();
    done = true;
    serving.join();
    EXPECT_EQ(granted, 3);
    EXPECT_GE(crowdConnections, static_cast<std::size_t>(crowdSize));
    EXPECT_GE(server.rejected(), 1u);  // the crowd did fill the places
  }
}

// With no descriptor left, accept() fails while the connection stays queued and the
// listening socket readable: the server rests instead of trying again every round.
TEST(PermissionServerLimits, OutOfDescriptorsAcceptingRestsInsteadOfSpinning) {
  PermissionServer::Config config = quickConfig();
  config.acceptPause = std::chrono::minutes(1);
  RunningServer s(config);
  const int waiting = connectFrom("127.0.0.1", s.server.port());
  ASSERT_GE(waiting, 0);

  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  std::vector<int> filler{::open("/dev/null", O_RDONLY | O_CLOEXEC)};
  ASSERT_GE(filler.front(), 0);
  for (;;) {
    const int fd = ::dup(filler.front());
    if (fd < 0) break;
    filler.push_back(fd);
    if (filler.size() == 64) {  // lower the limit to what is open now: no room for one more
      rlimit tight = saved;
      tight.rlim_cur = static_cast<rlim_t>(fd + 1);
      ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    }
  }
  for (int i = 0; i < 50; ++i) s.server.runOnce(0);
  const std::size_t pauses = s.server.acceptPauses();
  for (int fd : filler) ::close(fd);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);

  EXPECT_EQ(pauses, 1u);
  EXPECT_NE(s.log.find("out of file descriptors"), std::string::npos) << s.log;
  ::close(waiting);
}

}  // namespace
}  // namespace isp
