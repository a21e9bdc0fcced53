#pragma once
// A TCP client that never blocks its caller: open() starts a connection, and every
// other call only looks at what has happened since. Long procedures poll it from
// their wait loop between pump rounds, so the window keeps living.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "platform/bytes.h"

namespace isp {

class TcpClient {
 public:
  enum class State { Closed, Connecting, Connected, Failed };

  virtual ~TcpClient() = default;

  // Starts connecting to host:port; a previous connection is closed first. Errors
  // (unknown host, refused, reset) are not reported: the state becomes Failed.
  virtual void open(const std::string& host, std::uint16_t port) = 0;
  // Advances the connection (completes the connect, moves queued bytes out and
  // received bytes in) and tells where it stands. A peer that hung up gives Closed;
  // what it sent before stays available. Failed keeps what arrived before the error.
  virtual State state() = 0;
  // Queues bytes for sending; they leave as the socket takes them.
  virtual void send(std::span<const Byte> bytes) = 0;
  // Bytes received and not yet taken.
  virtual std::size_t available() = 0;
  // Takes up to maxBytes of what has been received.
  virtual Bytes receive(std::size_t maxBytes) = 0;
  virtual void close() = 0;
  // Descriptor a pump may wait on for incoming bytes; -1 when there is none.
  virtual int waitHandle() const = 0;
};

// POSIX sockets. Name resolution tries the host as a numeric address first; only a
// name goes through the resolver, which may block briefly.
class PosixTcpClient final : public TcpClient {
 public:
  PosixTcpClient() = default;
  ~PosixTcpClient() override;
  PosixTcpClient(const PosixTcpClient&) = delete;
  PosixTcpClient& operator=(const PosixTcpClient&) = delete;

  void open(const std::string& host, std::uint16_t port) override;
  State state() override;
  void send(std::span<const Byte> bytes) override;
  std::size_t available() override;
  Bytes receive(std::size_t maxBytes) override;
  void close() override;
  int waitHandle() const override { return fd_; }

 private:
  void fail();
  void pump();

  int fd_ = -1;
  State state_ = State::Closed;
  bool peerClosed_ = false;
  Bytes out_;
  Bytes in_;
};

}  // namespace isp
