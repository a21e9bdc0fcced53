#pragma once
// The text of the Info command: which firmware versions the delivered set holds, with
// the versions in one column, and, for a set built around the wireless-system
// controllers, one line per wireless device whose firmware travels inside the
// controller image. Plain C++; DeviceInfoWindow only shows the result.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace isp {

// Display name (up to 11 characters) of a wireless device model, by record tag.
struct WirelessModelName {
  std::uint8_t tag;
  const char* name;
};

// Where a wireless device record sits in the controller image, and the tag it should start with.
struct WirelessRecordPlace {
  std::uint32_t offset;
  std::uint8_t tag;
};

// The built-in model names for tags 0 to 20, 28 and 38.
std::span<const WirelessModelName> wirelessModelNames();
// The 23 record places, r = 0..22.
std::span<const WirelessRecordPlace> wirelessRecordPlaces();

constexpr std::size_t kWirelessRecordCount = 23;
constexpr std::size_t kWirelessRecordSize = 7;  // tag, major, minor, year (2), month, day

// 1-based column of the first " v" that lies furthest right in any caption; 0 when none has one.
std::size_t versionColumn(const std::vector<std::string>& captions);
// The caption with spaces inserted before its first " v" so that it starts in `column`.
std::string alignVersion(const std::string& caption, std::size_t column);
// The first caption names one of the wireless-system controllers.
bool listsWirelessControllers(const std::vector<std::string>& captions);

// One line for the record at `place`, its version starting in column + 1. A record
// whose tag byte differs from the expected one, or that lies (partly) outside `payload`,
// is named "???"; the bytes outside `payload` read as 0.
std::string wirelessLine(std::span<const std::uint8_t> payload, const WirelessRecordPlace& place,
                         std::size_t column, std::span<const WirelessModelName> names);
// All 23 lines, ordered by their text with the leading spaces ignored.
std::vector<std::string> wirelessLines(std::span<const std::uint8_t> payload, std::size_t column,
                                       std::span<const WirelessModelName> names = wirelessModelNames());

struct InfoView {
  std::vector<std::string> lines;
  // Memo area in pixels: 9 per character of the longest line plus 10; 17 per line,
  // one spare line, plus 10.
  int width = 0;
  int height = 0;
  // The lines, each ended by CR LF.
  std::string text() const;
};

// captions: the firmware list captions in list order; payload: the working image's data
// (the whole buffer, so that the wireless records can be read where they lie).
InfoView buildInfoView(const std::vector<std::string>& captions, std::span<const std::uint8_t> payload,
                       std::span<const WirelessModelName> names = wirelessModelNames());

}  // namespace isp
