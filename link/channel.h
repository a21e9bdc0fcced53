#pragma once
// The link to one device: the channel (serial port or USB HID), the receive ring
// callers read reply bytes from, HID report reassembly and the keep-alive, the
// polling clock with its deadline and the retrying request patterns, and the
// drivers of the encrypted exchange and of the stream scrambler.
//
// One object per running updater. It owns the link state and refers to the
// platform services and the run flags. `session` is the link's own view of the
// session it serves: the engine's session state names its fields rather than
// copying into them. All of it runs on the thread of the
// message pump: HID input reports and the keep-alive timer enter through `Tick`.
//
// Implemented in channel.cpp (channel operations), channel_timing.cpp (waits and
// retries) and channel_secure.cpp (encrypted exchange and scrambler drivers); the
// forms a block takes on the wire are its transports (transport.h).
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "link/device_contract.h"
#include "link/device_profile.h"
#include "link/frame_codec.h"
#include "link/image_kind.h"
#include "link/reply_parser.h"
#include "link/run_flags.h"
#include "link/scrambler.h"
#include "link/serial_link.h"
#include "link/timing.h"
#include "link/transport.h"
#include "platform/bytes.h"
#include "platform/clock.h"
#include "platform/dialogs.h"
#include "platform/hid_device.h"
#include "platform/pump.h"
#include "platform/status_sink.h"

namespace isp {

// What the link reads of the session. The engine's session refers to the bus address
// and the reported type here; the type, the image's kinds and the connection choices
// are set where they change (a load, the connection step).
struct LinkSession {
  std::uint16_t DeviceType = 0;
  // The working image: its entry kind and size kind.
  EntryKind entryKind = EntryKind::SizeKeyed;
  std::optional<SizeKind> sizeKind;
  bool useRs485 = false;     // "Us&e RS-485"
  bool directConnection = false;  // "&Direct connection"
  bool Rs485Offered = false;
  bool DoubleTiming = false;
  std::uint16_t TargetAddress = 0;
  // The type the device's loader reported (the second type word); 0 = none.
  std::uint16_t reportedType = 0;
};

class Link {
 public:
  // Source of pseudo-random numbers (scrambler seed and pauses, encrypted padding);
  // nothing when the source failed, which ends the session.
  using RandomByte = std::function<std::optional<Byte>()>;

  Link(SerialLink& port, Clock& clock, Pump& pump, StatusSink& status, Dialogs& dialogs, RunFlags& flags,
       RandomByte random = {});
  ~Link();
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  LinkSession session;

  // The device contract both ends of this link agree on; the defaults until the
  // program gives the one it was started with.
  void useContract(const DeviceContract& contract);
  const DeviceContract& contract() const { return contract_; }

  // ---- Channel ---------------------------------------------------------------------
  // The device chosen in the USB device list; null detaches. Its input reports are
  // routed to onHidReport.
  void attachHid(HidDevice* device);
  HidDevice* hidDevice() const { return io_.hid; }
  // The user picked a serial port: even a HID type is then reached over the line.
  void useSerialForHid(bool on);
  bool serialForHid() const { return serialForHid_; }

  // The current type after the RS-485 mapping.
  std::uint16_t mappedType() const;
  // The profile of the mapped type, resolved again only when the type changes.
  const DeviceProfile& profile() const;
  // The device is reached over USB HID (with chained reports).
  bool usesHid() const { return transport().overHid(); }
  bool usesHidChain() const { return usesHid() && profile().hidChain; }

  // Chained HID blocks carry a stuffed frame rather than the bare block.
  void stuffHidBlocks(bool on) { io_.hidStuffed = on; }
  bool hidBlocksStuffed() const { return io_.hidStuffed; }
  // The next chained HID block carries the restart mark instead of its length.
  void markHidRestart() { io_.hidRestartMark = true; }
  void clearHidRestartMark() { io_.hidRestartMark = false; }
  bool hidRestartMarked() const { return io_.hidRestartMark; }
  // The processor of a record image that blocks are written to.
  void selectProcessor(std::uint8_t index) { processor_ = index; }
  // The session names the same value (it moves only through selectProcessor).
  const std::uint8_t& processor() const { return processor_; }

  // Frames the payload for the current type and writes it to the serial port; a
  // split delay (ms) holds the last byte back while the input is discarded.
  void SendFrame(std::span<const Byte> payload, std::uint16_t splitDelayMs);
  void SendFrame(std::string_view payload, std::uint16_t splitDelayMs) {
    SendFrame(asBytes(payload), splitDelayMs);
  }
  // A data block over the device's channel in its family's form.
  void WriteBlock(std::span<const Byte> block, WriteMode mode);
  void WriteBlock(std::string_view block, WriteMode mode) { WriteBlock(asBytes(block), mode); }
  // The next reply payload byte, after handing at most one new serial byte to the
  // reply parser. False when nothing is available.
  bool ReceiveByte(Byte& b);
  // Milliseconds since the serial port last gave a byte.
  std::uint32_t msSinceInput() const { return clock_.tickCount() - io_.lastInputAt; }
  // The line has fallen silent in the middle of a frame: the parser gives the frame
  // up, and any frame it finds among the bytes held goes to the receive ring.
  void giveUpPartialFrame();
  // Every HID input report (data without the report ID byte).
  void onHidReport(std::uint8_t reportId, const std::uint8_t* data, std::size_t size);
  // The 100 ms timer: sends the version query "Y" when a session idles. A tick
  // that comes while the link waits (for a reply, a pause or the clock) or sends a
  // split frame restarts the period instead: the query would cut that wait short
  // (it clears the countdown) and its swallowed answer would take the reply with it.
  // So the query goes out only where the session really idles, in a dialog.
  void keepAliveTick();
  // The keep-alive counts from `ticks` (the query goes out at the limit); stopping
  // it keeps a query from reaching a device that has left its loader.
  void startKeepAlive(std::uint16_t ticks = 1) { keepAliveTicks_ = ticks; }
  void stopKeepAlive() { keepAliveTicks_ = 0; }
  // Timer ticks counted towards the next query; 0 when the keep-alive is off.
  std::uint16_t keepAliveTicks() const { return keepAliveTicks_; }

  // ---- Replies ---------------------------------------------------------------------
  // What the reply parser has seen: the last reply's code, the bytes of the reply
  // in progress, the partial frame held, the forward and FF-prefix modes.
  const ReplyParser& replies() const { return parser; }
  // Replies of the second-generation panel lead with the FF prefix.
  void setFfPrefixMode(bool on) { parser.setFfPrefixMode(on); }
  // Replies are read as forwarded from this sub-device.
  void setForwardMode(ForwardMode mode) { parser.setForwardMode(mode); }
  // Serving files: the panel's requests come unasked and are handed on whole.
  void listenForRequests(bool on);

  // ---- Timing and retry --------------------------------------------------------------
  // Lets the window process its messages, sleeps until a port byte, a message or
  // the countdown's next expiry threshold (at most a few milliseconds, since the
  // caller may be waiting for something the link cannot see), and counts the
  // deadline down.
  void Tick();
  // The same for a loop timed by the clock: sleeps no later than the tick count
  // `clockTick`.
  void TickUntil(std::uint32_t clockTick);
  void WaitMs(std::uint32_t ms, bool consume);
  // Discards input until about 800 ms pass without a byte (at most 10 s), then
  // empties every receive structure.
  void FlushInput();
  // Empties every receive structure: what was received and not yet read is dropped.
  void discardReceived();
  // Something received is not yet read (in the serial ring or a HID reply).
  bool holdsUnread() const { return !io_.inbox.empty(); }
  // Writes the block until the device acknowledges with 0x2B, asking the user after
  // every four failed writes. Success: AbortRequested is false afterwards.
  void SendCommand(std::span<const Byte> block, bool longOperation, WriteMode mode);
  void SendCommand(std::string_view block, bool longOperation, WriteMode mode) {
    SendCommand(asBytes(block), longOperation, mode);
  }
  // Sends the request and collects a reply of n bytes (timeout in ms); without retry
  // whatever came is returned, short or long.
  Bytes QueryReply(std::span<const Byte> request, bool asBlock, std::size_t n, std::uint16_t timeoutMs,
                   bool retry);
  // Tells the loader a timing value where its family takes one.
  void SetTiming(std::uint16_t value);
  // Message dialog of kind 0..4; answered silently while counter is above 0.
  bool AskYesNo(const std::string& text, int kind, std::uint8_t& counter);

  RunFlags& flags() { return flags_; }
  SizeKindGroup sizeKindGroup() const { return isp::sizeKindGroup(session.sizeKind); }

  // ---- Encrypted exchange and scrambler ---------------------------------------------
  void SendEncrypted(std::span<const Byte> message);
  // The next valid message within about 1.2 s; empty when none came or on abort.
  Bytes ReceiveEncrypted();
  // Announces a new scrambler state to the loader after a failed command.
  void ResyncScrambler();
  // Takes the loader's scrambler state after its "????????" greeting.
  void AgreeScramblerState();
  // Session start: scrambling off, state seeded from the clock and the random source;
  // returns the seed, which the session keeps as its id.
  std::uint32_t startScramblerSession();
  // Blocks go out plain until the next agreement.
  void stopScrambling() { scrambler.ScrambleOn = false; }
  const Scrambler& scrambling() const { return scrambler; }
  // The scrambler as both ends already hold it.
  void setScrambler(bool on, std::uint32_t state);

 private:
  DeviceContract contract_;
  mutable const DeviceProfile* profile_ = nullptr;
  mutable std::uint16_t profileType_ = 0;
  // The transport of the mapped type, picked again when the type or the choice of a
  // serial port changes.
  Transport& transport() const;
  void pickTransport(std::uint16_t type) const;

  static std::span<const Byte> asBytes(std::string_view s) {
    return {reinterpret_cast<const Byte*>(s.data()), s.size()};
  }
  // One tick that sleeps at most maxIdleMs of the clock, and not past countdownMs of
  // the countdown (counted from the last tick), its next threshold, or what one
  // tick may count.
  void tickWithin(std::uint32_t maxIdleMs, std::uint32_t countdownMs = UINT32_MAX);
  // A tick of a loop that ends only on input, abort or the countdown's expiry.
  void awaitTick() { tickWithin(kTickCapMs); }
  std::uint32_t msToDeadlineThreshold() const;
  std::uint16_t randomWord();
  Byte randomByte();
  // libcrypto let the link down: the session ends with the reason on screen.
  void endOnCryptoFailure(const Status& failure);

  SerialLink& port_;
  Clock& clock_;
  Pump& pump_;
  StatusSink& status_;
  Dialogs& dialogs_;
  RunFlags& flags_;
  RandomByte random_;
  ReplyParser parser;
  Scrambler scrambler;
  // The channels, receive structures and framing state every transport works on.
  TransportParts io_;
  mutable TransportTable transports_{io_};
  mutable Transport* transport_ = nullptr;
  mutable std::uint16_t transportType_ = 0;
  bool serialForHid_ = false;
  std::uint8_t processor_ = 0;
  std::uint16_t keepAliveTicks_ = 0;  // 0 = keep-alive off
  std::uint32_t lastTick_ = 0;
  bool inKeepAlive_ = false;
  // Nesting depth of the waits and sends that hold the keep-alive off.
  int keepAliveHolds_ = 0;
  struct KeepAliveHold {
    explicit KeepAliveHold(Link& link) : link_(link) { ++link_.keepAliveHolds_; }
    ~KeepAliveHold() { --link_.keepAliveHolds_; }
    KeepAliveHold(const KeepAliveHold&) = delete;
    KeepAliveHold& operator=(const KeepAliveHold&) = delete;
    Link& link_;
  };
};

}  // namespace isp
