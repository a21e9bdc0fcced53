/*
 * Holds the table of simulated device families and answers which family a device type belongs to.
 * The static rows carry the simulator's own columns; on first use they are copied once and the
 * columns owned by the updater's profile are filled in over the copy. That completed list is
 * shared by every caller: deviceFamilies hands it out whole, and familyOfType searches it in row
 * order. The version reply builder stands apart from the table and keeps no state: its caller
 * passes the form, version, type and language, and it lays out the bytes that form calls for.
 */
#include "sim/device_family.h"

#include <algorithm>
#include <iterator>
#include <vector>

#include "link/checksums.h"
#include "link/device_profile.h"

namespace isp::sim {
namespace {

using contract::kBusKeypadPairSpeeds;
using contract::kCardLoaderBaud;
using contract::kFastKeypadPairSpeeds;
using contract::kKeypadPairSpeeds;
using contract::kPanelPairSpeeds;

// Rules for all the type lists from here on: none may be empty, because the first entry is read
// without a check, and that first entry picks the profile that fills the whole family's profile
// columns, so reordering a list can change behaviour. A type belongs in one list only, since a
// second listing further down the table would never be found.
constexpr std::uint16_t kLcdKeypads[] = {1, 58};
constexpr std::uint16_t kMultiSpeed[] = {3};
constexpr std::uint16_t kGsmPlain[] = {12, 25};
// Kept apart from the plain GSM list because the loader speed differs: both listen at 9600, but
// this row's loader runs at 19200 where the plain one stays at 9600. The wake kind, size kind and
// end signal differ as well.
constexpr std::uint16_t kGsmMultiplier[] = {29};
constexpr std::uint16_t kSmallPanels[] = {146};
// The row for this list is a head-record chip without a size kind, so it spells out its chip
// instead of using sized().
constexpr std::uint16_t kSecondGen[] = {166};
constexpr std::uint16_t kHexText[] = {24};
constexpr std::uint16_t kTagged[] = {95};
// The only list whose row uses the V version form, the one that ends in complement bytes instead
// of a check byte.
constexpr std::uint16_t kNullHead[] = {208};
// This row listens with even parity at 4800, then moves to the card loader's own speed.
constexpr std::uint16_t kCards[] = {14};
constexpr std::uint16_t kBusKeypads[] = {28, 81, 82, 97};
constexpr std::uint16_t kServiceModems[] = {2, 45};
// These start themselves like the service modems, but at 9600 instead of 38400, with another size
// kind and no pair speeds, so the two lists cannot be merged.
constexpr std::uint16_t kServiceDialers[] = {4, 44, 110};
constexpr std::uint16_t kRadios[] = {5};
constexpr std::uint16_t kLedKeypads[] = {6, 57};
// The row matches the LED keypads' except for the wake kind and wakeInLoader, which only the LED
// keypads set.
constexpr std::uint16_t kGreetingKeypads[] = {7};
constexpr std::uint16_t kMiniPanels[] = {9};
constexpr std::uint16_t kStartExpanders[] = {10};
constexpr std::uint16_t kModems[] = {11};
constexpr std::uint16_t kFastPanels[] = {13};
constexpr std::uint16_t kAccessControllers[] = {17, 31, 32};
// Same three speeds as the access controllers, but the W version form, which sends one type byte;
// a type above 255 could not be told apart here.
constexpr std::uint16_t kPowerExpanders[] = {18};
// Speeds and size kind are those of the LED keypads; the region registers and the four question
// repeats are what set this row apart.
constexpr std::uint16_t kProxKeypads[] = {19, 56, 104};
constexpr std::uint16_t kListModules[] = {21, 22, 23, 35, 49, 52, 65, 92, 103, 127};
// Identical to the speed-list modules except for the end signal: these send "run", and at 115200
// although the loader itself runs at 9600. A type in the wrong one of the two lists would
// therefore differ only at the end of a session.
constexpr std::uint16_t kRunListModules[] = {102, 123};
constexpr std::uint16_t kNetworkPanels[] = {26, 137, 160, 162, 163};
constexpr std::uint16_t kBlockStarted[] = {34, 99};
constexpr std::uint16_t kConverters[] = {43, 87, 96, 98, 130};
constexpr std::uint16_t kDialers[] = {46};
constexpr std::uint16_t kSirens[] = {47, 48};
// One of two rows with two processors, and the only one that gives the sub-processor a first
// block, 1985.
constexpr std::uint16_t kPreambleModules[] = {50, 62};
// The only row with a separate restartAskBaud: 19200, beside a restart speed of 57600. The two are
// distinct settings and should not be folded into one.
constexpr std::uint16_t kPowerOnGreeters[] = {51};
constexpr std::uint16_t kStartTextExpanders[] = {63, 64};
// Every column but the name equals the telephone dialers' row, so a change to one of the two rows
// raises the question whether the other needs it too.
constexpr std::uint16_t kInterleavedModules[] = {66};
// Differs from the USB converter modules only in its size kind.
constexpr std::uint16_t kAnnouncingModules[] = {116};
// Self-starting like the service modems, but this row also begins in the loader, which theirs do
// not.
constexpr std::uint16_t kLoaderModules[] = {117};
// The speed drops here: the module listens at 115200 while its loader and restart use 19200, the
// reverse of the rows that speed up after the wake.
constexpr std::uint16_t kRevisionModules[] = {135, 140};
// Share the L form, size kind and loader speed of the network panels, but listen at 38400 rather
// than 115200 and have a different wake kind.
constexpr std::uint16_t kFramePanels[] = {157, 158, 161, 218, 219};
constexpr std::uint16_t kInstrumentControllers[] = {178};
constexpr std::uint16_t kInstruments[] = {179};
constexpr std::uint16_t kRetryModules[] = {240};
constexpr std::uint16_t kGeneric24[] = {254};
// Mirrors the 24 MHz row: this one listens and loads at 19200 and restarts at 9600, the other
// listens and loads at 9600 and restarts at 19200. Their pair speeds differ too.
constexpr std::uint16_t kGeneric12[] = {255};
constexpr std::uint16_t kPreambleKeypads[] = {76, 77, 78, 111};
// Differs from the preamble keypads in the "run" end signal alone.
constexpr std::uint16_t kRunPreambleKeypads[] = {119, 120, 121, 122, 124, 125, 136, 150, 239};
constexpr std::uint16_t kSlowFfKeypads[] = {91};
// The preamble, two-filler and text-started keypads share every speed but the listening one: 9600,
// 115200 and 1200 in that order. The slow two-filler row uses 9600 throughout.
constexpr std::uint16_t kFfKeypads[] = {94, 113, 128, 133};
constexpr std::uint16_t kTextKeypads[] = {67, 89};
constexpr std::uint16_t kWakeKeypads[] = {90, 93, 112, 126, 132, 143, 149};
// 30199 would go out as the type bytes 117 and 247; the row sets reportsType to 199, which fits in
// the low byte.
constexpr std::uint16_t kRs485Panels[] = {30199};
constexpr std::uint16_t kSlowGreetingKeypads[] = {101, 114, 115};
// Begins in the loader like the slow greeting keypads, but at 4800 instead of 9600, with the plain
// greeting and without a greeting after restart.
constexpr std::uint16_t kPlainKeypads[] = {109};
// The rows of the USB lists set no speeds, so code that reads a baud column must not expect a
// meaningful line speed for these families.
constexpr std::uint16_t kUsbCommunicators[] = {39, 100};
// 262 does not fit in one byte: its low byte is 6, which is an LED keypad's type. The row
// therefore needs a version form that sends both type bytes, as Y does.
constexpr std::uint16_t kUsbJumpModules[] = {41, 105, 141, 142, 165, 262};
// The row equals the USB jump modules' in every column written in the table, so only the name and
// the columns filled from the profile can tell the two families apart.
constexpr std::uint16_t kUsbTaggedModules[] = {131, 144, 154, 191};
constexpr std::uint16_t kUsbAccessModules[] = {159};
// Written with the same columns as the tagged bus keypads; keep the two rows in step when one of
// them changes.
constexpr std::uint16_t kChallengeKeypads[] = {53, 54, 55, 68, 69, 70, 71, 72, 73, 74, 75, 83, 84, 85};

// Builds a size-keyed chip whose size kind is known. It cannot express a missing size kind, which
// is why the LCD keypads write their chip out in full.
constexpr ChipKind sized(SizeKind k) { return {EntryKind::SizeKeyed, k}; }

// The simulator's own columns of each family; those the updater's profile holds
// are filled from it (withProfileColumns). Speeds in baud. The GSM modules listen
// at 9,600 baud: the wake-string routine reaches them on its second attempt, as in
// the field.
const DeviceFamily kFamilyRows[] = {
    {.name = "LCD keypads", .types = kLcdKeypads, .wake = WakeKind::WakeString, .versionForm = ReplyForm::v,
     .chip = {EntryKind::SizeKeyed, std::nullopt}, .listenBaud = 4800, .loaderBaud = 4800, .restartBaud = 9600,
     .pairSpeeds = kKeypadPairSpeeds},
    {.name = "multi-speed expander", .types = kMultiSpeed, .wake = WakeKind::WakeString,
     .versionForm = ReplyForm::W, .chip = sized(SizeKind::SK1), .listenBaud = 4800, .loaderBaud = 28800,
     .restartBaud = 28800, .pairSpeeds = kKeypadPairSpeeds},
    {.name = "GSM modules", .types = kGsmPlain, .wake = WakeKind::PanelWakeString, .versionForm = ReplyForm::Y,
     .chip = sized(SizeKind::SK7), .listenBaud = 9600, .loaderBaud = 9600, .restartBaud = 19200,
     .pairSpeeds = kPanelPairSpeeds},
    {.name = "GSM modules, multiplier form", .types = kGsmMultiplier, .wake = WakeKind::PanelMultiplier,
     .versionForm = ReplyForm::Y, .chip = sized(SizeKind::SK9), .listenBaud = 9600, .loaderBaud = 19200,
     .restartBaud = 19200, .pairSpeeds = kPanelPairSpeeds, .endSignal = "rdy"},
    {.name = "small panels", .types = kSmallPanels, .wake = WakeKind::EncryptedStart, .versionForm = ReplyForm::L,
     .chip = sized(SizeKind::SK30), .listenBaud = 19200, .loaderBaud = 115200, .restartBaud = 115200,
     .restartGreets = true},
    {.name = "second-generation panels", .types = kSecondGen, .wake = WakeKind::PartReady,
     .versionForm = ReplyForm::L, .chip = {EntryKind::HeadRecord, std::nullopt}, .processors = 2,
     .listenBaud = 115200, .loaderBaud = 115200, .restartBaud = 115200, .scrambled = false, .startsInLoader = true},
    {.name = "hex-text modules", .types = kHexText, .wake = WakeKind::StartCommand, .versionForm = ReplyForm::Y,
     .chip = sized(SizeKind::SK22), .listenBaud = 57600, .loaderBaud = 57600, .restartBaud = 57600},
    {.name = "tagged bus keypads", .types = kTagged, .wake = WakeKind::TagChallenge, .versionForm = ReplyForm::Y,
     .chip = sized(SizeKind::SK27), .listenBaud = 115200, .loaderBaud = 115200, .restartBaud = 115200,
     .restartGreets = true},
    {.name = "null-head modules", .types = kNullHead, .wake = WakeKind::PartReady, .versionForm = ReplyForm::V,
     .chip = sized(SizeKind::SK20), .listenBaud = 115200, .loaderBaud = 115200, .restartBaud = 115200,
     .scrambled = false, .startsInLoader = true, .restartAnswers = true},
    {.name = "bus-scanned cards", .types = kCards, .wake = WakeKind::BusProbe, .versionForm = ReplyForm::W,
     .chip = sized(SizeKind::SK31), .listenBaud = 4800, .listenParity = 'E', .loaderBaud = kCardLoaderBaud,
     .restartBaud = kCardLoaderBaud},
    {.name = "wireless bus keypads", .types = kBusKeypads, .wake = WakeKind::Greeting, .versionForm = ReplyForm::Y,
     .chip = sized(SizeKind::SK32), .listenBaud = 4800, .loaderBaud = 4800, .restartBaud = 4800,
     .pairSpeeds = kBusKeypadPairSpeeds, .scrambled = false, .startsInLoader = true, .restartGreets = true,
     .serialNumber = true, .endSignal = "rdy"},

    // ---- families woken by a wake string, a text or a start command ----
    {.name = "service-mode modems", .types = kServiceModems, .wake = WakeKind::SelfStart,
     .versionForm = ReplyForm::W, .chip = sized(SizeKind::SK2), .listenBaud = 38400, .loaderBaud = 38400,
     .restartBaud = 19200, .pairSpeeds = kFastKeypadPairSpeeds},
    {.name = "service-mode dialers", .types = kServiceDialers, .wake = WakeKind::SelfStart,
     .versionForm = ReplyForm::W, .chip = sized(SizeKind::SK3), .listenBaud = 9600, .loaderBaud = 9600,
     .restartBaud = 19200},
    {.name = "radio transceivers", .types = kRadios, .wake = WakeKind::WakeString, .versionForm = ReplyForm::v,
     .chip = sized(SizeKind::SK1), .listenBaud = 19200, .loaderBaud = 19200, .restartBaud = 9600,
     .pairSpeeds = kKeypadPairSpeeds},
    {.name = "LED keypads", .types = kLedKeypads, .wake = WakeKind::WakeString, .versionForm = ReplyForm::v,
     .chip = sized(SizeKind::SK1), .listenBaud = 4800, .loaderBaud = 4800, .restartBaud = 9600,
     .pairSpeeds = kKeypadPairSpeeds, .wakeInLoader = true},
    {.name = "greeting keypads", .types = kGreetingKeypads, .wake = WakeKind::GreetingAnswer,
     .versionForm = ReplyForm::v, .chip = sized(SizeKind::SK1), .listenBaud = 4800, .loaderBaud = 4800,
     .restartBaud = 9600, .pairSpeeds = kKeypadPairSpeeds},
    {.name = "mini panels", .types = kMiniPanels, .wake = WakeKind::WakeString, .versionForm = ReplyForm::W,
     .chip = sized(SizeKind::SK2), .listenBaud = 4800, .loaderBaud = 4800, .restartBaud = 9600,
     .pairSpeeds = kKeypadPairSpeeds, .questionRepeats = 4},
    {.name = "start-command expanders", .types = kStartExpanders, .wake = WakeKind::StartCommand,
     .versionForm = ReplyForm::W, .chip = sized(SizeKind::SK3), .listenBaud = 9600, .loaderBaud = 19200,
     .restartBaud = 19200},
    {.name = "modems", .types = kModems, .wake = WakeKind::WakeString, .versionForm = ReplyForm::Y,
     .chip = sized(SizeKind::SK4), .listenBaud = 9600, .loaderBaud = 9600, .restartBaud = 19200,
     .pairSpeeds = kFastKeypadPairSpeeds},
    {.name = "fast small panels", .types = kFastPanels, .wake = WakeKind::WakeString, .versionForm = ReplyForm::Y,
     .chip = sized(SizeKind::SK5), .listenBaud = 19200, .loaderBaud = 19200, .restartBaud = 19200,
     .pairSpeeds = kFastKeypadPairSpeeds},
    {.name = "access controllers", .types = kAccessControllers, .wake = WakeKind::WakeString,
     .versionForm = ReplyForm::Y, .chip = sized(SizeKind::SK6), .listenBaud = 57600, .loaderBaud = 57600,
     .restartBaud = 19200, .pairSpeeds = kFastKeypadPairSpeeds},
    {.name = "power-supply expanders", .types = kPowerExpanders, .wake = WakeKind::WakeString,
     .versionForm = ReplyForm::W, .chip = sized(SizeKind::SK8), .listenBaud = 57600, .loaderBaud = 57600,
     .restartBaud = 19200, .pairSpeeds = kFastKeypadPairSpeeds},
    {.name = "proximity keypads", .types = kProxKeypads, .wake = WakeKind::WakeString, .versionForm = ReplyForm::v,
     .chip = sized(SizeKind::SK1), .listenBaud = 4800, .loaderBaud = 4800, .restartBaud = 9600,
     .pairSpeeds = kKeypadPairSpeeds, .regionRegisters = true, .questionRepeats = 4},
    {.name = "speed-list modules", .types = kListModules, .wake = WakeKind::WakeString, .versionForm = ReplyForm::Y,
     .chip = sized(SizeKind::SK10), .listenBaud = 9600, .listenParity = 'E', .loaderBaud = 9600,
     .restartBaud = 9600, .pairSpeeds = kKeypadPairSpeeds, .questionRepeats = 4},
    {.name = "speed-list modules reporting run", .types = kRunListModules, .wake = WakeKind::WakeString,
     .versionForm = ReplyForm::Y, .chip = sized(SizeKind::SK10), .listenBaud = 9600, .listenParity = 'E',
     .loaderBaud = 9600, .restartBaud = 9600, .pairSpeeds = kKeypadPairSpeeds, .questionRepeats = 4,
     .endSignal = "run", .endSignalBaud = 115200},
    {.name = "network panels", .types = kNetworkPanels, .wake = WakeKind::UpdateRequest,
     .versionForm = ReplyForm::L, .chip = sized(SizeKind::SK30), .listenBaud = 115200, .loaderBaud = 115200,
     .restartBaud = 115200, .powerOnGreets = true, .endSignal = "?"},
    {.name = "block-started modules", .types = kBlockStarted, .wake = WakeKind::StartCommand,
     .versionForm = ReplyForm::Y, .chip = sized(SizeKind::SK11), .listenBaud = 19200, .loaderBaud = 19200,
     .restartBaud = 19200, .questionRepeats = 8, .startAsBlock = true, .endSignal = "?"},
    {.name = "USB converter modules", .types = kConverters, .wake = WakeKind::StartCommand,
     .versionForm = ReplyForm::Y, .chip = sized(SizeKind::SK12), .listenBaud = 115200, .loaderBaud = 115200,
     .restartBaud = 115200, .announcesReady = true},
    {.name = "telephone dialers", .types = kDialers, .wake = WakeKind::WakeString, .versionForm = ReplyForm::W,
     .chip = sized(SizeKind::SK2), .listenBaud = 38400, .loaderBaud = 38400, .restartBaud = 9600,
     .pairSpeeds = kKeypadPairSpeeds},
    {.name = "siren modules", .types = kSirens, .wake = WakeKind::WakeString, .versionForm = ReplyForm::W,
     .chip = sized(SizeKind::SK3), .listenBaud = 19200, .loaderBaud = 19200, .restartBaud = 9600,
     .pairSpeeds = kKeypadPairSpeeds},
    {.name = "preamble modules", .types = kPreambleModules, .wake = WakeKind::StartCommand,
     .versionForm = ReplyForm::Y, .chip = sized(SizeKind::SK13), .processors = 2, .listenBaud = 115200,
     .loaderBaud = 115200, .restartBaud = 115200, .subProcessorFirstBlock = 1985},
    {.name = "power-on greeting modules", .types = kPowerOnGreeters, .wake = WakeKind::Greeting,
     .versionForm = ReplyForm::Y, .chip = sized(SizeKind::SK14), .listenBaud = 57600, .loaderBaud = 57600,
     .restartBaud = 57600, .restartAskBaud = 19200},
    {.name = "start-text expanders", .types = kStartTextExpanders, .wake = WakeKind::WakeString,
     .versionForm = ReplyForm::Y, .chip = sized(SizeKind::SK15), .listenBaud = 115200, .loaderBaud = 115200,
     .restartBaud = 115200, .powerOnGreets = true},
    {.name = "interleaved-wake modules", .types = kInterleavedModules, .wake = WakeKind::WakeString,
     .versionForm = ReplyForm::W, .chip = sized(SizeKind::SK2), .listenBaud = 38400, .loaderBaud = 38400,
     .restartBaud = 9600, .pairSpeeds = kKeypadPairSpeeds},
    {.name = "announcing modules", .types = kAnnouncingModules, .wake = WakeKind::StartCommand,
     .versionForm = ReplyForm::Y, .chip = sized(SizeKind::SK21), .listenBaud = 115200, .loaderBaud = 115200,
     .restartBaud = 115200, .announcesReady = true},
    {.name = "loader-resident modules", .types = kLoaderModules, .wake = WakeKind::SelfStart,
     .versionForm = ReplyForm::Y, .chip = sized(SizeKind::SK23), .listenBaud = 115200, .loaderBaud = 115200,
     .restartBaud = 115200, .startsInLoader = true},
    {.name = "hardware-revision modules", .types = kRevisionModules, .wake = WakeKind::StartCommand,
     .versionForm = ReplyForm::Y, .chip = sized(SizeKind::SK24), .listenBaud = 115200, .loaderBaud = 19200,
     .restartBaud = 19200, .pairSpeeds = kBusKeypadPairSpeeds, .questionRepeats = 8, .endSignal = "rdy"},
    {.name = "frame-started panels", .types = kFramePanels, .wake = WakeKind::StartGreeting,
     .versionForm = ReplyForm::L, .chip = sized(SizeKind::SK30), .listenBaud = 38400, .loaderBaud = 115200,
     .restartBaud = 115200, .powerOnGreets = true, .endSignal = "?"},
    {.name = "instrument controllers", .types = kInstrumentControllers, .wake = WakeKind::StartGreeting,
     .versionForm = ReplyForm::L, .chip = sized(SizeKind::SK25), .listenBaud = 115200, .loaderBaud = 115200,
     .restartBaud = 115200, .powerOnGreets = true, .endSignal = "?"},
    {.name = "test instruments", .types = kInstruments, .wake = WakeKind::PartReady, .versionForm = ReplyForm::W,
     .chip = sized(SizeKind::SK26), .listenBaud = 115200, .loaderBaud = 115200, .restartBaud = 115200,
     .scrambled = false, .startsInLoader = true, .loneQuery = true},
    {.name = "retrying modules", .types = kRetryModules, .wake = WakeKind::StartCommand,
     .versionForm = ReplyForm::Y, .chip = sized(SizeKind::SK28), .listenBaud = 57600, .loaderBaud = 57600,
     .restartBaud = 57600, .pairSpeeds = kBusKeypadPairSpeeds, .endSignal = "rdy"},
    {.name = "generic loaders, 24 MHz", .types = kGeneric24, .wake = WakeKind::WakeString,
     .versionForm = ReplyForm::W, .chip = sized(SizeKind::SK2), .listenBaud = 9600, .loaderBaud = 9600,
     .restartBaud = 19200, .pairSpeeds = kFastKeypadPairSpeeds},
    {.name = "generic loaders, 12 MHz", .types = kGeneric12, .wake = WakeKind::WakeString,
     .versionForm = ReplyForm::W, .chip = sized(SizeKind::SK2), .listenBaud = 19200, .loaderBaud = 19200,
     .restartBaud = 9600, .pairSpeeds = kKeypadPairSpeeds},

    // ---- bus keypads: every step of their wake-up ----
    {.name = "preamble bus keypads", .types = kPreambleKeypads, .wake = WakeKind::StartGreeting,
     .versionForm = ReplyForm::Y, .chip = sized(SizeKind::SK32), .listenBaud = 9600, .loaderBaud = 115200,
     .restartBaud = 115200, .scrambled = false, .restartGreets = true, .powerOnGreets = true},
    {.name = "preamble bus keypads reporting run", .types = kRunPreambleKeypads, .wake = WakeKind::StartGreeting,
     .versionForm = ReplyForm::Y, .chip = sized(SizeKind::SK32), .listenBaud = 9600, .loaderBaud = 115200,
     .restartBaud = 115200, .scrambled = false, .restartGreets = true, .powerOnGreets = true, .endSignal = "run"},
    {.name = "slow two-filler bus keypads", .types = kSlowFfKeypads, .wake = WakeKind::StartGreeting,
     .versionForm = ReplyForm::Y, .chip = sized(SizeKind::SK32), .listenBaud = 9600, .loaderBaud = 9600,
     .restartBaud = 9600, .scrambled = false, .restartGreets = true, .powerOnGreets = true},
    {.name = "two-filler bus keypads", .types = kFfKeypads, .wake = WakeKind::StartGreeting,
     .versionForm = ReplyForm::Y, .chip = sized(SizeKind::SK32), .listenBaud = 115200, .loaderBaud = 115200,
     .restartBaud = 115200, .scrambled = false, .restartGreets = true, .powerOnGreets = true},
    {.name = "text-started bus keypads", .types = kTextKeypads, .wake = WakeKind::StartGreeting,
     .versionForm = ReplyForm::Y, .chip = sized(SizeKind::SK32), .listenBaud = 1200, .loaderBaud = 115200,
     .restartBaud = 115200, .scrambled = false, .restartGreets = true, .powerOnGreets = true},
    {.name = "wake-string bus keypads", .types = kWakeKeypads, .wake = WakeKind::UpdateRequest,
     .versionForm = ReplyForm::Y, .chip = sized(SizeKind::SK32), .listenBaud = 4800, .loaderBaud = 4800,
     .restartBaud = 4800, .pairSpeeds = kBusKeypadPairSpeeds, .scrambled = false, .restartGreets = true,
     .powerOnGreets = true},
    {.name = "RS-485 panels", .types = kRs485Panels, .wake = WakeKind::UpdateRequest, .versionForm = ReplyForm::Y,
     .chip = sized(SizeKind::SK29), .listenBaud = 4800, .loaderBaud = 4800, .restartBaud = 4800,
     .scrambled = false, .restartGreets = true, .powerOnGreets = true, .reportsType = 199},
    {.name = "slow greeting bus keypads", .types = kSlowGreetingKeypads, .wake = WakeKind::Greeting,
     .versionForm = ReplyForm::Y, .chip = sized(SizeKind::SK32), .listenBaud = 9600, .loaderBaud = 9600,
     .restartBaud = 9600, .scrambled = false, .startsInLoader = true, .restartGreets = true},
    {.name = "plain greeting bus keypads", .types = kPlainKeypads, .wake = WakeKind::PlainGreeting,
     .versionForm = ReplyForm::Y, .chip = sized(SizeKind::SK32), .listenBaud = 4800, .loaderBaud = 4800,
     .restartBaud = 4800, .scrambled = false, .startsInLoader = true},
    {.name = "challenge bus keypads", .types = kChallengeKeypads, .wake = WakeKind::TagChallenge,
     .versionForm = ReplyForm::Y, .chip = sized(SizeKind::SK27), .listenBaud = 115200, .loaderBaud = 115200,
     .restartBaud = 115200, .restartGreets = true},

    // ---- USB HID devices: no line speed; requests and replies travel as reports ----
    {.name = "USB communicators", .types = kUsbCommunicators, .wake = WakeKind::PartReady,
     .versionForm = ReplyForm::Y, .chip = sized(SizeKind::SK33), .scrambled = false, .startsInLoader = true,
     .versionWindow = true},
    {.name = "USB jump modules", .types = kUsbJumpModules, .wake = WakeKind::UsbJump, .versionForm = ReplyForm::Y,
     .chip = sized(SizeKind::SK33), .scrambled = false},
    {.name = "USB tagged-jump modules", .types = kUsbTaggedModules, .wake = WakeKind::UsbJump,
     .versionForm = ReplyForm::Y, .chip = sized(SizeKind::SK33), .scrambled = false},
    // Reached over USB in single reports (over a serial line they sit on a panel's
    // expander bus, which this row does not model).
    {.name = "USB access-control modules", .types = kUsbAccessModules, .wake = WakeKind::PartReady,
     .versionForm = ReplyForm::Y, .chip = sized(SizeKind::SK33), .scrambled = false, .startsInLoader = true,
     .leavesBusOnRestart = true},
};

// A family's columns that are facts of the updater's profile, taken from the row of
// its first type (tests/test_device_profile.cpp holds every type of a family to them).
std::vector<DeviceFamily> withProfileColumns() {
  // The table is const, so the columns are filled in on a copy. The copy keeps the row order,
  // which the lookup by type depends on.
  std::vector<DeviceFamily> families(std::begin(kFamilyRows), std::end(kFamilyRows));
  // Taken by reference: with a copy per turn, the filled columns would be lost.
  for (DeviceFamily& f : families) {
    // One profile serves the whole family: for the wireless bus keypads, type 28 decides for 81,
    // 82 and 97 as well. A type whose profile differs in these columns needs a family of its own.
    const DeviceProfile& profile = profileOf(f.types.front());
    // This and the next assignment replace whatever the row held, so setting either column in the
    // table has no effect; change the profile instead.
    f.defaultsByText = profile.defaultsByText;
    f.reenumerates = profile.reenumerates;
  }
  return families;
}

}  // namespace

// Gives a view, not a copy, of the completed list. The view and pointers to its elements stay
// valid while the program runs, because the list is static and is not changed after it is built.
std::span<const DeviceFamily> deviceFamilies() {
  // Built on the first call and only once, even when several threads arrive together. Building it
  // here rather than at namespace scope also keeps the profile lookups out of the start-up of
  // globals, whose order across source files is not fixed.
  static const std::vector<DeviceFamily> families = withProfileColumns();
  return families;
}

// Scans the families in table order and returns the first whose list holds the type: 58 leads to
// the LCD keypads, while 8 is in no list and gives null, so callers must check the result. The
// pointer refers to the shared list; the caller does not own it.
const DeviceFamily* familyOfType(std::uint16_t type) {
  // The reference matters, because the address of this element is returned; the address of a loop
  // copy would dangle.
  for (const DeviceFamily& f : deviceFamilies())
    if (std::find(f.types.begin(), f.types.end(), type) != f.types.end()) return &f;
  return nullptr;
}

// Lays out the form's head byte, four version characters, then the type and language bytes the
// form has room for, and a closing check. The total length is 6 bytes for v, 7 for W, 8 for Y, 9
// for L and 11 for V. A bus module builds its own V reply, with changing free bytes, instead of
// calling this.
Bytes versionReply(ReplyForm form, std::string_view version, std::uint16_t type, Byte language) {
  Bytes r;
  // Enough for the longest form, V with 11 bytes, so the vector does not have to grow.
  r.reserve(12);
  // The enumerator's own value goes out as the head byte, so changing a ReplyForm value changes
  // what is sent.
  r.push_back(static_cast<Byte>(form));
  // The version takes exactly four characters, which keeps the fields after it at fixed offsets. A
  // short text is padded with '0' and a long one is cut: "1.0" becomes "1.00", "12.345" becomes
  // "12.3", and an empty text gives "0000", without a dot.
  for (std::size_t i = 0; i < 4; ++i) r.push_back(i < version.size() ? static_cast<Byte>(version[i]) : '0');
  const Byte hi = static_cast<Byte>(type >> 8), lo = static_cast<Byte>(type);
  // Forms that break out of the switch go on to the shared check byte below; V returns from inside
  // it.
  switch (form) {
    // No type is sent, so with equal versions the replies of types 1 and 58 are the same bytes.
    case ReplyForm::v: break;
    // Only the low byte is sent, so types using this form must stay at or below 255; 255 itself,
    // the 12 MHz generic loader, just fits. 262 would read as 6.
    case ReplyForm::W: r.push_back(lo); break;
    // High byte first: type 29 goes out as 0, 29 and type 262 as 1, 6.
    case ReplyForm::Y: r.insert(r.end(), {hi, lo}); break;
    // The language argument is used by this form alone; the others ignore it.
    case ReplyForm::L: r.insert(r.end(), {hi, lo, language}); break;
    case ReplyForm::V: {
      // Two bytes and their complements that the updater checks and then blanks.
      constexpr Byte x = 0x5A, y = 0x3C;
      // For type 208 this appends 00 D0 5A 3C A5 C3. The complement is computed as an int and
      // comes out negative, so it has to be cast back to a byte before it can stand in the list.
      r.insert(r.end(), {hi, lo, x, y, static_cast<Byte>(~x), static_cast<Byte>(~y)});
      // Returning here keeps the check byte off: the complements do that work in this form, and
      // one more byte would change its length.
      return r;
    }
  }
  // Must come after all the fields, since the check is taken over everything placed so far, head
  // byte included.
  r.push_back(Sum8(r));
  return r;
}

}  // namespace isp::sim
