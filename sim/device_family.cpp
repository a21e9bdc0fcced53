#include "sim/device_family.h"

#include <algorithm>

#include "link/checksums.h"

namespace isp::sim {
namespace {

using contract::kBusKeypadPairSpeeds;
using contract::kCardLoaderBaud;
using contract::kKeypadPairSpeeds;
using contract::kPanelPairSpeeds;

constexpr std::uint16_t kLcdKeypads[] = {1, 58};
constexpr std::uint16_t kMultiSpeed[] = {3};
constexpr std::uint16_t kGsmPlain[] = {12, 25};
constexpr std::uint16_t kGsmMultiplier[] = {29};
constexpr std::uint16_t kSmallPanels[] = {146};
constexpr std::uint16_t kSecondGen[] = {166};
constexpr std::uint16_t kHexText[] = {24};
constexpr std::uint16_t kTagged[] = {95};
constexpr std::uint16_t kNullHead[] = {208};
constexpr std::uint16_t kCards[] = {14};
constexpr std::uint16_t kBusKeypads[] = {28};

constexpr ChipKind sized(SizeKind k) { return {EntryKind::SizeKeyed, k}; }

// Speeds in baud. The GSM modules listen at 9,600 baud: the wake-string routine
// reaches them on its second attempt, as in the field.
const DeviceFamily kFamilies[] = {
    {.name = "LCD keypads", .types = kLcdKeypads, .wake = WakeKind::WakeString, .versionForm = ReplyForm::v,
     .chip = {EntryKind::SizeKeyed, std::nullopt}, .listenBaud = 4800, .loaderBaud = 4800, .restartBaud = 9600,
     .pairSpeeds = kKeypadPairSpeeds},
    {.name = "multi-speed expander", .types = kMultiSpeed, .wake = WakeKind::WakeString,
     .versionForm = ReplyForm::W, .chip = sized(SizeKind::SK1), .listenBaud = 4800, .loaderBaud = 28800,
     .restartBaud = 28800, .pairSpeeds = kKeypadPairSpeeds},
    {.name = "GSM modules", .types = kGsmPlain, .wake = WakeKind::PanelWakeString, .versionForm = ReplyForm::Y,
     .chip = sized(SizeKind::SK7), .listenBaud = 9600, .loaderBaud = 9600, .restartBaud = 19200,
     .pairSpeeds = kPanelPairSpeeds, .defaultsByText = true},
    {.name = "GSM modules, multiplier form", .types = kGsmMultiplier, .wake = WakeKind::PanelMultiplier,
     .versionForm = ReplyForm::Y, .chip = sized(SizeKind::SK9), .listenBaud = 9600, .loaderBaud = 19200,
     .restartBaud = 19200, .pairSpeeds = kPanelPairSpeeds, .restartReady = true, .defaultsByText = true},
    {.name = "small panels", .types = kSmallPanels, .wake = WakeKind::EncryptedStart, .versionForm = ReplyForm::L,
     .chip = sized(SizeKind::SK30), .listenBaud = 19200, .loaderBaud = 115200, .restartBaud = 115200,
     .restartGreets = true},
    {.name = "second-generation panels", .types = kSecondGen, .wake = WakeKind::PartReady,
     .versionForm = ReplyForm::L, .chip = {EntryKind::HeadRecord, std::nullopt}, .processors = 2,
     .listenBaud = 115200, .loaderBaud = 115200, .restartBaud = 115200, .scrambled = false, .startsInLoader = true},
    {.name = "hex-text modules", .types = kHexText, .wake = WakeKind::StartCommand, .versionForm = ReplyForm::Y,
     .chip = sized(SizeKind::SK22), .listenBaud = 57600, .loaderBaud = 57600, .restartBaud = 57600},
    {.name = "tagged bus keypads", .types = kTagged, .wake = WakeKind::TagChallenge, .versionForm = ReplyForm::Y,
     .chip = sized(SizeKind::SK27), .listenBaud = 115200, .loaderBaud = 115200, .restartBaud = 115200},
    {.name = "null-head modules", .types = kNullHead, .wake = WakeKind::PartReady, .versionForm = ReplyForm::V,
     .chip = sized(SizeKind::SK20), .listenBaud = 115200, .loaderBaud = 115200, .restartBaud = 115200,
     .scrambled = false, .startsInLoader = true},
    {.name = "bus-scanned cards", .types = kCards, .wake = WakeKind::BusProbe, .versionForm = ReplyForm::W,
     .chip = sized(SizeKind::SK31), .listenBaud = 4800, .listenParity = 'E', .loaderBaud = kCardLoaderBaud,
     .restartBaud = kCardLoaderBaud},
    {.name = "wireless bus keypads", .types = kBusKeypads, .wake = WakeKind::Greeting, .versionForm = ReplyForm::Y,
     .chip = sized(SizeKind::SK32), .listenBaud = 4800, .loaderBaud = 4800, .restartBaud = 4800,
     .pairSpeeds = kBusKeypadPairSpeeds, .scrambled = false, .startsInLoader = true, .restartGreets = true,
     .restartReady = true, .serialNumber = true},
};

}  // namespace

std::span<const DeviceFamily> deviceFamilies() { return kFamilies; }

const DeviceFamily* familyOfType(std::uint16_t type) {
  for (const DeviceFamily& f : kFamilies)
    if (std::find(f.types.begin(), f.types.end(), type) != f.types.end()) return &f;
  return nullptr;
}

Bytes versionReply(ReplyForm form, std::string_view version, std::uint16_t type, Byte language) {
  Bytes r;
  r.reserve(12);
  r.push_back(static_cast<Byte>(form));
  for (std::size_t i = 0; i < 4; ++i) r.push_back(i < version.size() ? static_cast<Byte>(version[i]) : '0');
  const Byte hi = static_cast<Byte>(type >> 8), lo = static_cast<Byte>(type);
  switch (form) {
    case ReplyForm::v: break;
    case ReplyForm::W: r.push_back(lo); break;
    case ReplyForm::Y: r.insert(r.end(), {hi, lo}); break;
    case ReplyForm::L: r.insert(r.end(), {hi, lo, language}); break;
    case ReplyForm::V: {
      // Two bytes and their complements that the updater checks and then blanks.
      constexpr Byte x = 0x5A, y = 0x3C;
      r.insert(r.end(), {hi, lo, x, y, static_cast<Byte>(~x), static_cast<Byte>(~y)});
      return r;
    }
  }
  r.push_back(Sum8(r));
  return r;
}

}  // namespace isp::sim
