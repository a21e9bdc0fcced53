#pragma once
// Asks the permission server for consent to a privileged operation: one scrambled
// request, one 32-byte answer, up to five attempts, all while the window keeps living.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "firmware/permission_secrets.h"
#include "firmware/permission_text.h"
#include "link/run_flags.h"
#include "platform/bytes.h"

namespace isp {

class Clock;
class Pump;
class StatusSink;
class TcpClient;

// The first line of ISS.txt (up to 255 characters, ending at CR or LF) as host ":" port
// with at least one host character and a port 1..65535; anything else gives nothing.
std::optional<PermissionEndpoint> parseIssLine(std::string_view fileText);
// Reads the file at `path`; a missing or unreadable file gives nothing.
std::optional<PermissionEndpoint> readIssFile(const std::string& path);

class PermissionExchange {
 public:
  static constexpr int kAttempts = 5;
  // 3,000 ms from opening the socket: a server on the local network answers at once.
  static constexpr std::uint32_t kAttemptMs = 3000;
  // A CheckRequest that has taken longer than this tells the user what it waits for.
  static constexpr std::uint32_t kAnnounceAfterMs = 899;

  struct Services {
    Clock& clock;
    Pump& pump;
    TcpClient& tcp;
    StatusSink& status;
    RunFlags& flags;
  };

  // `issPath`: ISS.txt in the program's folder. `randomByte` draws 0..255 for the nonce;
  // without one, a generator seeded from the clock is used.
  PermissionExchange(Services services, PermissionSecrets secrets, PermissionEndpoint settingsEndpoint,
                     std::string issPath, std::function<Byte()> randomByte = {});

  // True when the server granted the request; false when it refused, did not answer
  // within five attempts, or Stop was pressed (AbortRequested). `nonce` is made 12
  // bytes long first when it is not; a granted CheckRequest renews it.
  bool AskPermission(const PermissionRequest& request, ShortString& nonce);
  // Why the last AskPermission got no grant, for the run's record (the server is named
  // by its address; the shared values are never shown); empty after a grant or Stop.
  const std::string& refusal() const { return refusal_; }

 private:
  // One attempt: the answer received, or nothing (no answer, or stopped).
  Bytes attempt(const Bytes& request, const PermissionEndpoint& endpoint, std::uint32_t started,
                bool announce, bool& announced);

  Services s_;
  PermissionSecrets secrets_;
  PermissionEndpoint settingsEndpoint_;
  std::string issPath_;
  std::function<Byte()> randomByte_;
  std::string refusal_;
};

}  // namespace isp
