/*
 * Builds the Info text as plain strings and works out the pixel size it needs. The captions are
 * padded so that their versions share one column, and that same column is handed to the wireless
 * lines so both blocks line up. Those lines are decoded from fixed places in the payload, and only
 * when the first caption names one of two controllers. No state is kept between calls, and a
 * payload too short for a record still yields a line for it.
 */
#include "app/info_view.h"

#include <algorithm>
#include <array>

namespace isp {

namespace {

// Neutral descriptive names of the wireless device models, by the tag their record
// starts with. A display table: change a name here, nowhere else.
constexpr std::array<WirelessModelName, 23> kModelNames{{
    {0, "Motion PIR"},
    {1, "Dual PIR"},
    {2, "Door sensor"},
    {3, "Smoke det."},
    {4, "Glass break"},
    {5, "Flood det."},
    {6, "Keyfob"},
    {7, "Outdr siren"},
    {8, "Indr siren"},
    {9, "Panic btn"},
    {10, "Relay out"},
    {11, "Repeater"},
    {12, "Curtain PIR"},
    {13, "Heat det."},
    {14, "Gas det."},
    {15, "Shock det."},
    {16, "Temp sensor"},
    {17, "Shutter ctl"},
    {18, "Tilt det."},
    {19, "Outdr PIR"},
    {20, "Mini keyfob"},
    {28, "Keypad"},
    {38, "LCD keypad"},
}};

// Records 0..20 sit one after another from 411,696 bytes, 28,704 bytes apart; two
// more sit lower in the image.
constexpr std::array<WirelessRecordPlace, kWirelessRecordCount> makePlaces() {
  std::array<WirelessRecordPlace, kWirelessRecordCount> p{};
  // Index and tag are equal here; record 20, for example, starts at 411,696 + 20 * 28,704 =
  // 985,776.
  for (std::uint32_t r = 0; r <= 20; ++r) p[r] = {411'696 + r * 28'704, static_cast<std::uint8_t>(r)};
  p[21] = {320'496, 28};
  p[22] = {382'992, 38};
  return p;
}
constexpr std::array<WirelessRecordPlace, kWirelessRecordCount> kPlaces = makePlaces();

std::string hex2(std::uint8_t b) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  return {kDigits[b >> 4], kDigits[b & 0x0F]};
}

// The space belongs to the mark, so a "v" inside a word does not match. The result is the index of
// that space, or npos.
std::size_t firstVersionMark(const std::string& caption) { return caption.find(" v"); }

std::string withoutLeadingSpaces(const std::string& s) {
  const std::size_t first = s.find_first_not_of(' ');
  return first == std::string::npos ? std::string() : s.substr(first);
}

}  // namespace

std::span<const WirelessModelName> wirelessModelNames() { return kModelNames; }
std::span<const WirelessRecordPlace> wirelessRecordPlaces() { return kPlaces; }

std::size_t versionColumn(const std::vector<std::string>& captions) {
  // A mark found at index 0 already gives 1, so 0 can stand for "no caption has one".
  std::size_t column = 0;
  for (const std::string& c : captions)
    if (const std::size_t at = firstVersionMark(c); at != std::string::npos) column = std::max(column, at + 1);
  return column;
}

std::string alignVersion(const std::string& caption, std::size_t column) {
  const std::size_t at = firstVersionMark(caption);
  if (at == std::string::npos) return caption;
  const std::size_t position = at + 1;
  // For "AB v1" and column 8 the space is at index 2, position is 3 and 5 spaces go in, which puts
  // the "v" at index 8. The comparison keeps the unsigned subtraction from wrapping when the mark
  // already lies beyond the column.
  const std::size_t pad = column > position ? column - position : 0;
  return caption.substr(0, at) + std::string(pad, ' ') + caption.substr(at);
}

bool listsWirelessControllers(const std::vector<std::string>& captions) {
  // front() on an empty vector is undefined, so this test must come first.
  if (captions.empty()) return false;
  const std::string& first = captions.front();
  return first.find("ORBEL-A") != std::string::npos || first.find("ORBEL-B") != std::string::npos;
}

std::string wirelessLine(std::span<const std::uint8_t> payload, const WirelessRecordPlace& place,
                         std::size_t column, std::span<const WirelessModelName> names) {
  std::array<std::uint8_t, kWirelessRecordSize> rec{};
  const bool whole = place.offset + kWirelessRecordSize <= payload.size();
  // Copying byte by byte keeps what there is of a record cut off by the end of the payload; the
  // rest stays zero from the initialisation.
  for (std::size_t i = 0; i < kWirelessRecordSize; ++i)
    if (place.offset + i < payload.size()) rec[i] = payload[place.offset + i];

  std::string name = "???";
  // The tag alone would not do: with an empty payload rec[0] is 0, which equals the tag of the
  // first place and would give a missing record a real name.
  if (whole && rec[0] == place.tag) {
    const auto it = std::find_if(names.begin(), names.end(),
                                 [&](const WirelessModelName& n) { return n.tag == place.tag; });
    if (it != names.end()) name = it->name;
  }
  std::string line = name + " ";
  // Names are right-aligned. With column 12, "Keyfob " has 7 characters and gets 5 spaces, so its
  // "v" lands at index 12 like those of the captions. A longer name is not cut; its version just
  // moves right.
  if (line.size() < column) line.insert(0, column - line.size(), ' ');
  // The major version is one character counted from '0'; the rest are BCD bytes shown
  // as hexadecimal digits, which reads as the decimal number.
  line += 'v';
  // A major byte of 2 gives '2', and with a next byte of 0x15 the line reads "v2.15". Values above
  // 9 run on into the characters after '9'.
  line += static_cast<char>((48 + rec[1]) & 0xFF);
  line += '.' + hex2(rec[2]) + ' ' + hex2(rec[3]) + hex2(rec[4]) + '-' + hex2(rec[5]) + '-' + hex2(rec[6]);
  return line;
}

std::vector<std::string> wirelessLines(std::span<const std::uint8_t> payload, std::size_t column,
                                       std::span<const WirelessModelName> names) {
  std::vector<std::string> lines;
  lines.reserve(kWirelessRecordCount);
  for (const WirelessRecordPlace& p : kPlaces) lines.push_back(wirelessLine(payload, p, column, names));
  // Repeated swap passes keep equal lines in their record order: a stable sort does the same.
  std::stable_sort(lines.begin(), lines.end(), [](const std::string& a, const std::string& b) {
    // Comparing the padded lines would put the shortest names first, since a space sorts before
    // the letters.
    return withoutLeadingSpaces(a) < withoutLeadingSpaces(b);
  });
  return lines;
}

std::string InfoView::text() const {
  std::string out;
  for (const std::string& l : lines) out += l + "\r\n";
  return out;
}

InfoView buildInfoView(const std::vector<std::string>& captions, std::span<const std::uint8_t> payload,
                       std::span<const WirelessModelName> names) {
  InfoView v;
  // Only the captions set the column; the wireless names adapt to it.
  const std::size_t column = versionColumn(captions);
  for (const std::string& c : captions) v.lines.push_back(alignVersion(c, column));
  if (listsWirelessControllers(captions)) {
    v.lines.emplace_back();
    for (std::string& l : wirelessLines(payload, column, names)) v.lines.push_back(std::move(l));
  }
  std::size_t longest = 0;
  for (const std::string& l : v.lines) longest = std::max(longest, l.size());
  // A longest line of 40 characters gives 370 pixels, and 5 lines give 6 * 17 + 10 = 112. The
  // blank separator line counts too, and no lines at all still give 10 by 27.
  v.width = static_cast<int>(longest) * 9 + 10;
  v.height = (static_cast<int>(v.lines.size()) + 1) * 17 + 10;
  return v;
}

}  // namespace isp
