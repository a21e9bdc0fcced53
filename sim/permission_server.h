#pragma once
// The other side of the permission exchange: reads requests, decides by an allow-list
// and answers. The pure parts (parse, decide, answer) and a poll()-driven server that
// tests run in-process and isp-permd runs as a daemon.
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "firmware/device_catalogue.h"
#include "firmware/permission_secrets.h"
#include "platform/bytes.h"
#include "platform/result.h"

namespace isp {

enum class RequestKind { Conflict, Check };

struct ParsedRequest {
  RequestKind kind = RequestKind::Check;
  ShortString nonce;
  // Conflict requests: the device and the file as "name v version", blanks trimmed.
  std::string deviceText;
  std::string fileText;
};

// A complete request as received (scrambled): exactly one request of 224..255 bytes
// whose check value and phrase are right. Anything else gives nothing.
std::optional<ParsedRequest> parsePermissionRequest(std::span<const Byte> wire,
                                                    const PermissionSecrets& secrets);

// What a device text names: every catalogue type whose name it starts with (followed
// by " v"; the longest name wins), and the language its version names.
struct RequestSubject {
  std::vector<DeviceType> types;  // empty: not in the catalogue
  LanguageCode language = kNoLanguage;
};
RequestSubject subjectOf(const std::string& text);

struct PermissionPolicy {
  bool grantConflict = false;
  bool grantCheck = false;
  bool anyType = false;
  std::set<DeviceType> types;
  bool anyLanguage = false;
  std::set<LanguageCode> languages;

  // Comma-separated lists; "*" allows everything. Error text names the bad item.
  Status setKinds(const std::string& list);
  Status setTypes(const std::string& list);
  Status setLanguages(const std::string& list);
  std::string describe() const;
};

struct PermissionDecision {
  bool granted = false;
  std::string summary;  // for the log: kind, types, language, reason; no request bytes
};
// Conflict requests need both the device's and the file's type and the file's language
// allowed; check requests only their kind.
PermissionDecision decide(const ParsedRequest& request, const PermissionPolicy& policy);

// The 32-byte answer (scrambled): filler, nonce, grant word or a refusal, check value.
Bytes buildPermissionAnswer(const ShortString& nonce, bool granted, const PermissionSecrets& secrets,
                            std::array<Byte, 4> filler);

class PermissionServer {
 public:
  struct Config {
    std::string address = "127.0.0.1";
    std::uint16_t port = 18858;  // 0: any free port (see port())
    PermissionPolicy policy;
    PermissionSecrets secrets = PermissionSecrets::defaults();
    std::size_t maxClients = 64;
    // Connections served at once from one address; more from it are closed at once.
    std::size_t maxClientsPerAddress = 8;
    // A client has this long from connecting to deliver its whole request...
    std::chrono::milliseconds readTimeout{5000};
    // ...and this long to send its first byte (the updater sends its request at once).
    // When every place is taken, a client without its whole request gives its place
    // to a new connection at once (one that has sent nothing first).
    std::chrono::milliseconds firstByteTimeout{1000};
    // Out of file descriptors: how long accepting rests before it is tried again.
    std::chrono::milliseconds acceptPause{200};
    // After answering, how long the server waits for the client to hang up.
    std::chrono::milliseconds lingerTimeout{2000};
  };

  explicit PermissionServer(Config config);
  ~PermissionServer();
  PermissionServer(const PermissionServer&) = delete;
  PermissionServer& operator=(const PermissionServer&) = delete;

  Status start();
  std::uint16_t port() const { return boundPort_; }
  // One round of the event loop: waits up to timeoutMs for something to do.
  void runOnce(int timeoutMs);
  // Runs until `wakeFd` (when >= 0) becomes readable or shouldStop() says so.
  void run(const std::function<bool()>& shouldStop, int wakeFd = -1);

  // One line per event, with the client's address; never secrets or request bytes.
  std::function<void(const std::string&)> log;

  std::size_t granted() const { return granted_; }
  std::size_t refused() const { return refused_; }
  std::size_t rejected() const { return rejected_; }
  // Times accepting had to rest because the process or the system ran out of descriptors.
  std::size_t acceptPauses() const { return acceptPauses_; }

 private:
  struct Client {
    int fd = -1;
    std::string peer;     // address and port, for the log
    std::string address;  // address alone, for the per-address limit
    std::chrono::steady_clock::time_point connected;
    bool heard = false;   // a first byte has arrived
    Bytes in;
    Bytes out;
    bool answered = false;  // the answer is queued; only the hang-up is awaited
    std::chrono::steady_clock::time_point deadline;
    std::uint64_t acceptRound = 0;  // the round of accepting that took it
  };
  // One poll round; true when wakeFd became readable.
  bool round(int timeoutMs, int wakeFd);
  void acceptClients();
  // Whether a new connection from `address` may be served; may drop a slow client to
  // make room.
  bool admit(const std::string& address, const std::string& peer);
  std::optional<std::size_t> placeToFree(const std::map<std::string, std::size_t>& held,
                                         std::size_t newcomerHolds) const;
  bool onlyNewcomersCouldGiveWay() const;
  void refuse(const std::string& peer, const std::string& why);
  void sayOfFlood(const std::string& kind, const std::string& line, const std::string& counted);
  void pauseAccepting();
  // false when the client is finished with and must be dropped.
  bool serviceRead(Client& c);
  bool serviceWrite(Client& c);
  void answer(Client& c, const ParsedRequest& request);
  void drop(std::size_t index, const std::string& why);
  void say(const std::string& line);

  Config config_;
  int listenFd_ = -1;
  std::uint16_t boundPort_ = 0;
  std::vector<Client> clients_;
  std::uint64_t acceptRound_ = 0;
  std::size_t granted_ = 0, refused_ = 0, rejected_ = 0, acceptPauses_ = 0;
  std::chrono::steady_clock::time_point acceptResumes_{};
  bool acceptResting_ = false;  // logged once per stretch without descriptors
  struct Flood {
    std::size_t unreported = 0;
    std::chrono::steady_clock::time_point nextReport{};
  };
  std::map<std::string, Flood> floods_;  // by kind of line
  std::uint32_t fillerState_;
};

}  // namespace isp
