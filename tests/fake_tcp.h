#pragma once
// A TCP client that records every connection asked for, every request sent and every
// close, in one of two shapes:
//   FakeTcp(clock)    its server is a function of the request, on the virtual clock:
//                     it may refuse the connection, stay silent, or answer a few
//                     virtual milliseconds later;
//   FakeTcp(farEnd)   in front of another client (a real one), to which everything
//                     is passed.
#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fake_platform.h"
#include "platform/tcp_client.h"

namespace isp::test {

class FakeTcp : public TcpClient {
 public:
  enum class Mode { Refuse, Silent, Answer };
  explicit FakeTcp(VirtualClock& clock) : clock_(&clock) {}
  explicit FakeTcp(std::unique_ptr<TcpClient> farEnd) : farEnd_(std::move(farEnd)) {}

  Mode mode = Mode::Answer;
  std::function<Bytes(const Bytes& request)> server;
  std::vector<std::pair<std::string, std::uint16_t>> opens;
  std::vector<Bytes> requests;
  int closes = 0;

  void open(const std::string& host, std::uint16_t port) override {
    opens.emplace_back(host, port);
    if (farEnd_) return farEnd_->open(host, port);
    state_ = mode == Mode::Refuse ? State::Failed : State::Connecting;
    connectAt_ = clock_->tickCount() + 2;
    in_.clear();
  }
  State state() override {
    if (farEnd_) return farEnd_->state();
    if (state_ == State::Connecting && clock_->tickCount() >= connectAt_) state_ = State::Connected;
    if (pendingAt_ && clock_->tickCount() >= *pendingAt_) {
      in_ = pending_;
      pendingAt_.reset();
    }
    return state_;
  }
  void send(std::span<const Byte> bytes) override {
    requests.emplace_back(bytes.begin(), bytes.end());
    if (farEnd_) return farEnd_->send(bytes);
    if (mode == Mode::Answer && server) {
      pending_ = server(requests.back());
      pendingAt_ = clock_->tickCount() + 3;
    }
  }
  std::size_t available() override {
    if (farEnd_) return farEnd_->available();
    state();
    return in_.size();
  }
  Bytes receive(std::size_t maxBytes) override {
    if (farEnd_) return farEnd_->receive(maxBytes);
    Bytes out(in_.begin(), in_.begin() + static_cast<std::ptrdiff_t>(std::min(maxBytes, in_.size())));
    in_.clear();
    return out;
  }
  void close() override {
    ++closes;
    if (farEnd_) return farEnd_->close();
    state_ = State::Closed;
    pendingAt_.reset();
  }
  int waitHandle() const override { return farEnd_ ? farEnd_->waitHandle() : -1; }

 private:
  VirtualClock* clock_ = nullptr;
  std::unique_ptr<TcpClient> farEnd_;
  State state_ = State::Closed;
  std::uint32_t connectAt_ = 0;
  Bytes in_, pending_;
  std::optional<std::uint32_t> pendingAt_;
};

}  // namespace isp::test
