#pragma once
// How a device tells, from the bytes it heard, that the updater is waking its loader
// or speaking to its application: wake strings and texts (with their ParamPair or
// multiplier), start commands, the card bus probe, the type 7 greeting and speed
// command, the serial number exchange and the start text of the running loader.
// This part only recognises; the boot loader model decides what the device does.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/bytes.h"
#include "sim/device_family.h"

namespace isp::sim {

struct DeviceSettings;

// A serial number write ("#!", serial, complement and answer in hex, CR) as heard.
struct SerialWrite {
  std::string text;        // what followed "#!", for the trace
  bool accepted = false;   // well formed, the complement matches and the answer is right
  std::uint32_t serial = 0;
};

class WakeRecognition {
 public:
  WakeRecognition(const DeviceFamily& family, const DeviceSettings& settings);

  // The text that wakes this device's loader: its own wake string, else its type's.
  Bytes wakeText() const;
  // The start commands (or texts) the application takes, ending `heard`.
  bool matchesStart(const Bytes& heard) const;
  // The wake text ends `heard` (never when the device has none).
  bool endsWithWake(const Bytes& heard) const;
  // The wake text and a two-byte ParamPair end `heard`: the pair.
  std::optional<std::uint16_t> wakeWithPair(const Bytes& heard) const;
  // What makes a greeting loader greet again: its wake text (with or without its
  // pair), a start command, or its prelude alone.
  bool resumesGreeting(const Bytes& heard) const;
  // The wake text and the multiplier byte end `heard`: the multiplier.
  std::optional<Byte> wakeWithMultiplier(const Bytes& heard) const;
  // The card bus probe at this card's address ends `heard`: the reply letter.
  std::optional<Byte> busProbe(const Bytes& heard) const;
  // The type 7 greeting ends `heard`.
  bool type7Greeting(const Bytes& heard) const;
  // The type 7 speed command (head, ParamPair low byte first, check byte) ends
  // `heard`: the pair.
  std::optional<std::uint16_t> type7SpeedPair(const Bytes& heard) const;
  std::size_t type7SpeedBytes() const;

  // The serial number query ends `heard`.
  static bool serialQuery(const Bytes& heard);
  // A serial number write ends `heard`; `challenge` is the one the device gave.
  std::optional<SerialWrite> serialWrite(const Bytes& heard, std::uint32_t challenge) const;
  // "Start ISP mode\r\n" ends `text` (the running loader then gives its ready text).
  static bool startIspMode(std::string_view text);

 private:
  const DeviceFamily& family_;
  const DeviceSettings& settings_;
};

}  // namespace isp::sim
