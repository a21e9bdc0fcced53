#pragma once
// A simulated device on an in-process line, with the updater's side of the link
// done by hand: hand-built frames go out, replies come back through the link
// layer's own reply parser. Everything runs on a virtual clock.
#include <gtest/gtest.h>

#include <memory>

#include "fake_platform.h"
#include "link/frame_codec.h"
#include "link/reply_parser.h"
#include "link/scrambler.h"
#include "sim/boot_loader_model.h"
#include "sim/device_family.h"
#include "sim/sim_serial.h"

namespace isp::test {

inline sim::DeviceSettings settingsFor(std::uint16_t type) {
  sim::DeviceSettings s;
  s.type = type;
  return s;
}

class SimRig {
 public:
  explicit SimRig(std::uint16_t type) : SimRig(*sim::familyOfType(type), settingsFor(type)) {}
  explicit SimRig(sim::DeviceSettings s) : SimRig(*sim::familyOfType(s.type), std::move(s)) {}
  SimRig(const sim::DeviceFamily& family, sim::DeviceSettings s)
      : type(s.type), model(family, std::move(s)), line(model, clock) {}

  void open(std::uint32_t baud, char parity = 'N') { ASSERT_TRUE(line.open("/dev/sim", baud, parity).isOk()); }
  void send(const Bytes& b) { line.write(b.data(), b.size()); }
  void send(std::string_view s) { send(Bytes(s.begin(), s.end())); }
  // A request framed for the type, as SendFrame writes it.
  void sendFrame(const Bytes& payload) {
    send(buildRequest(requestFrameKind(type, false), payload, FrameTarget{0, type}));
  }
  // A data block as WriteBlock writes it for stuffed types (scrambled while scrambler.ScrambleOn).
  void sendBlock(const Bytes& block) {
    for (const Bytes& piece : buildStuffedFrame(block, [this](Byte b) { return scrambler.Scramble(b); })) send(piece);
  }
  // The break of the wake-up exchanges: seven FF, a pause, the eighth.
  void sendBreak() {
    send(Bytes(7, 0xFF));
    clock.advance(200);
    send(Bytes{0xFF});
  }
  // Raw bytes heard by the updater's side during the next ms.
  Bytes raw(std::uint32_t ms) {
    Bytes got;
    for (std::uint32_t i = 0; i <= ms; ++i) {
      std::uint8_t b = 0;
      while (line.readByte(b)) got.push_back(b);
      if (i < ms) clock.advance(1);
    }
    return got;
  }
  // Reply payload bytes through the link layer's parser of the type's reply kind.
  Bytes replies(std::uint32_t ms) {
    Bytes out;
    for (Byte b : raw(ms)) {
      const Bytes p = parser.feed(replyFrameKind(type), b);
      out.insert(out.end(), p.begin(), p.end());
    }
    return out;
  }
  Bytes block(std::string_view s) const { return Bytes(s.begin(), s.end()); }

  std::uint16_t type;
  VirtualClock clock;
  sim::BootLoaderModel model;
  sim::SimSerial line;
  ReplyParser parser;
  Scrambler scrambler;
};

inline Bytes bytesOf(std::string_view s) { return Bytes(s.begin(), s.end()); }

}  // namespace isp::test
