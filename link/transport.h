#pragma once
// How data blocks reach a device and how its replies come back. Each form of the
// link is one transport object: stuffed frames on the serial line, request frames
// on the serial line (plain, or with the second-generation panel's forward prefix),
// single HID reports and chained HID reports. The link builds its table of
// transports once and picks one of them whenever the device type or the choice of
// a serial port changes; every block, reply byte and input report then goes
// through the picked one.
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "link/device_profile.h"
#include "link/frame_kind.h"
#include "link/reply_parser.h"
#include "link/scrambler.h"
#include "link/serial_link.h"
#include "platform/bytes.h"
#include "platform/clock.h"
#include "platform/hid_device.h"
#include "platform/status_sink.h"

namespace isp {

// Data block write modes: to the device itself, or forwarded to its first or
// second sub-device.
using WriteMode = std::uint8_t;

// What was received and not yet read: the reply payload ring of the serial line and
// the reassembled reply of the HID device.
class LinkInbox {
 public:
  static constexpr std::size_t kRingSize = 1024;
  static constexpr std::size_t kHidSize = 1023;

  void pushSerial(Byte b);
  bool popSerial(Byte& b);
  // A HID reply of `count` valid bytes now fills the buffer from its start.
  std::span<Byte, kHidSize> hidBuffer() { return hid_; }
  void setHidReply(std::uint16_t count);
  bool popHid(Byte& b);
  void dropHidReply() { hidCount_ = 0; }
  void clear();
  bool empty() const { return ringRead_ == ringWrite_ && hidCount_ == 0; }

 private:
  std::array<Byte, kRingSize> ring_{};
  std::uint16_t ringRead_ = 0;
  std::uint16_t ringWrite_ = 0;
  std::array<Byte, kHidSize> hid_{};
  std::uint16_t hidPos_ = 0;
  std::uint16_t hidCount_ = 0;
};

// What the transports of one link share: its two channels, the receive side and
// the framing state the session sets.
struct TransportParts {
  TransportParts(SerialLink& port, Clock& clock, StatusSink& status, ReplyParser& parser, Scrambler& scrambler)
      : port(port), clock(clock), status(status), parser(parser), scrambler(scrambler) {}

  SerialLink& port;
  Clock& clock;
  StatusSink& status;
  ReplyParser& parser;
  Scrambler& scrambler;
  HidDevice* hid = nullptr;  // the attached device; null when none
  LinkInbox inbox;
  // Milliseconds of the clock when the serial port last gave a byte.
  std::uint32_t lastInputAt = 0;
  // A port byte or a HID report arrived in the last poll: more may be queued, or
  // the waiting loop has yet to read it, so a tick does not wait.
  bool inputActive = false;
  // Chained HID reports: the content is a stuffed frame (after the forward prefix
  // where the family forwards), and the next block carries the restart mark.
  bool hidStuffed = false;
  bool hidRestartMark = false;
  // The link's request framing for the current type, without a split delay.
  std::function<void(std::span<const Byte>)> sendFrame;
};

class Transport {
 public:
  virtual ~Transport() = default;
  // Replies come as HID input reports rather than serial bytes.
  virtual bool overHid() const = 0;
  // One data block (at most a frame's worth) in this transport's form.
  virtual void writeBlock(std::span<const Byte> block, WriteMode mode) = 0;
  // The next reply byte, after taking at most one new byte off the serial line;
  // false when none is available.
  virtual bool receiveByte(Byte& b) = 0;
  // An input report of the HID device (its data without the report ID byte); the
  // serial forms ignore it.
  virtual void takeReport(std::uint8_t reportId, const Byte* data, std::size_t size) = 0;
  // The descriptor a tick sleeps on for input; -1 when there is none to sleep on.
  virtual int inputHandle() const = 0;
  // Takes up what it needs of the device it now serves: its profile and the
  // form of its replies on the serial line.
  virtual void serve(const DeviceProfile& profile, FrameKind replyKind) = 0;
};

// Every transport of one link, built once.
class TransportTable {
 public:
  explicit TransportTable(TransportParts& parts);
  ~TransportTable();
  TransportTable(const TransportTable&) = delete;
  TransportTable& operator=(const TransportTable&) = delete;

  // The transport of a device of this profile; a picked serial port reaches even a
  // HID device over the line.
  Transport& pick(const DeviceProfile& profile, FrameKind replyKind, bool serialPicked);

 private:
  enum Form : std::size_t { StuffedSerial, RequestFrames, PanelFrames, SingleReports, ChainedReports, kForms };
  std::array<std::unique_ptr<Transport>, kForms> forms_;
};

}  // namespace isp
