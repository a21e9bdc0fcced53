/*
 * Runs one TCP connection over a non-blocking socket with a queue in each direction. open()
 * resolves the host and starts the connect; after that pump() does all the work, called from
 * state(), send(), available() and receive(), so nothing moves unless the caller keeps polling. An
 * error closes the socket but leaves received bytes to be taken, while close() discards both
 * queues.
 */
#include "platform/tcp_client.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace isp {
namespace {

// 64 KiB: far more than any answer this program waits for; a peer that sends more
// is not read further, so it cannot grow our memory.
constexpr std::size_t kMaxBuffered = 64 * 1024;

addrinfo* resolve(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // With the numeric flag no name lookup takes place, so an address never waits for the resolver.
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  const std::string service = std::to_string(port);
  addrinfo* list = nullptr;
  if (getaddrinfo(host.c_str(), service.c_str(), &hints, &list) == 0) return list;
  hints.ai_flags = AI_NUMERICSERV;
  if (getaddrinfo(host.c_str(), service.c_str(), &hints, &list) == 0) return list;
  return nullptr;
}

}  // namespace

PosixTcpClient::~PosixTcpClient() { close(); }

void PosixTcpClient::open(const std::string& host, std::uint16_t port) {
  close();
  state_ = State::Connecting;
  addrinfo* list = resolve(host, port);
  if (!list) return fail();
  // The first address the resolver offers: a server on the local network has one.
  const addrinfo* a = list;
  fd_ = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
  if (fd_ < 0) {
    freeaddrinfo(list);
    return fail();
  }
  const int rc = ::connect(fd_, a->ai_addr, a->ai_addrlen);
  // Saved at once, because freeaddrinfo() may change errno before it is tested.
  const int err = errno;
  freeaddrinfo(list);
  if (rc == 0) {
    state_ = State::Connected;
  } else if (err != EINPROGRESS) {
    fail();
  }
}

void PosixTcpClient::fail() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  state_ = State::Failed;
}

void PosixTcpClient::pump() {
  if (fd_ < 0) return;
  if (state_ == State::Connecting) {
    pollfd p{fd_, POLLOUT, 0};
    // A zero timeout only looks. The socket turns writable when the connect succeeds and also when
    // it fails, so SO_ERROR has to tell which.
    if (::poll(&p, 1, 0) <= 0) return;
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) return fail();
    state_ = State::Connected;
  }
  if (state_ != State::Connected) return;
  while (!out_.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
    // would end the program.
    const ssize_t n = ::send(fd_, out_.data(), out_.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) break;
      return fail();
    }
    out_.erase(out_.begin(), out_.begin() + n);
  }
  Byte buf[4096];
  while (!peerClosed_ && in_.size() < kMaxBuffered) {
    // Keeps in_ from passing the limit: with 65,000 bytes held, at most 536 more are read.
    const std::size_t room = std::min(sizeof buf, kMaxBuffered - in_.size());
    const ssize_t n = ::recv(fd_, buf, room, 0);
    if (n > 0) {
      in_.insert(in_.end(), buf, buf + n);
    } else if (n == 0) {
      // state_ stays Connected so that queued bytes can still go out; state() reports Closed to
      // the caller.
      peerClosed_ = true;
    } else {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) break;
      // A reset still leaves what was received before it readable above.
      return fail();
    }
  }
}

TcpClient::State PosixTcpClient::state() {
  pump();
  if (state_ == State::Connected && peerClosed_) return State::Closed;
  return state_;
}

void PosixTcpClient::send(std::span<const Byte> bytes) {
  // Bytes sent while connecting wait in out_; in the other states they are dropped without notice.
  if (state_ != State::Connecting && state_ != State::Connected) return;
  out_.insert(out_.end(), bytes.begin(), bytes.end());
  pump();
}

std::size_t PosixTcpClient::available() {
  pump();
  return in_.size();
}

Bytes PosixTcpClient::receive(std::size_t maxBytes) {
  pump();
  const std::size_t n = std::min(maxBytes, in_.size());
  Bytes out(in_.begin(), in_.begin() + static_cast<std::ptrdiff_t>(n));
  in_.erase(in_.begin(), in_.begin() + static_cast<std::ptrdiff_t>(n));
  return out;
}

void PosixTcpClient::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  state_ = State::Closed;
  peerClosed_ = false;
  out_.clear();
  in_.clear();
}

}  // namespace isp
