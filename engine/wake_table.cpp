/*
 * Answers from constant tables, keyed by device type, how a device is woken into its boot loader,
 * which line speeds follow and what the user is told meanwhile. A type number is tested against
 * lists of ranges: wakeRowOf picks a whole row of wake settings, while the smaller lookups pick a
 * speed, a message or a yes/no. The lists are independent of each other, so a new type must be
 * considered for each one. A type found nowhere still gets an answer: the kNothing row, an empty
 * optional, an empty text or the lookup's default. No lookup changes anything, so they may be
 * called in any order.
 */
#include "engine/wake_table.h"

namespace isp {
namespace {

using P = WakeProcedure;
using R = TypeRange;

// Ranges include both ends, since {58, 58} has to match type 58 and {14, 16} in kT14 stands for
// 14, 15 and 16. Apart from kBusKeypads and kNone, these lists are named after their first type.
// No type is in two of them; keep it so, because wakeRowOf stops at the first row that matches and
// a later duplicate would never be reached.
constexpr R kT1[] = {{1, 1}, {58, 58}};
constexpr R kT2[] = {{2, 2}, {45, 45}};
constexpr R kT3[] = {{3, 3}, {8, 8}};
constexpr R kT4[] = {{4, 4}, {44, 44}, {110, 110}};
constexpr R kT5[] = {{5, 5}};
constexpr R kT6[] = {{6, 6}, {57, 57}};
constexpr R kT7[] = {{7, 7}};
constexpr R kT9[] = {{9, 9}};
constexpr R kT10[] = {{10, 10}};
constexpr R kT11[] = {{11, 11}};
// Kept apart from kT29 although both rows run WakeStringRoutine with 6 tries: only the kT29 row
// sets the multiplier flag.
constexpr R kT12[] = {{12, 12}, {25, 25}, {27, 27}, {33, 33}, {36, 36}, {40, 40}, {61, 61}};
constexpr R kT29[] = {{29, 30}, {37, 37}, {42, 42}};
constexpr R kT13[] = {{13, 13}};
constexpr R kT14[] = {{14, 16}, {20, 20}, {59, 60}, {227, 227}};
constexpr R kT17[] = {{17, 17}, {31, 32}};
constexpr R kT18[] = {{18, 18}};
constexpr R kT19[] = {{19, 19}, {56, 56}, {104, 104}};
constexpr R kT21[] = {{21, 23}, {35, 35}, {49, 49}, {52, 52}, {65, 65}, {92, 92}, {102, 103}, {123, 123}, {127, 127}};
constexpr R kT24[] = {{24, 24}, {86, 86}};
constexpr R kT26[] = {{26, 26}, {137, 137}, {160, 160}, {162, 163}};
constexpr R kT34[] = {{34, 34}, {99, 99}};
constexpr R kT39[] = {{39, 39}, {100, 100}};
constexpr R kT41[] = {{41, 41}, {105, 105}, {141, 142}, {165, 165}, {262, 262}};
constexpr R kT43[] = {{43, 43}, {87, 87}, {96, 96}, {98, 98}, {130, 130}};
constexpr R kT46[] = {{46, 46}};
constexpr R kT47[] = {{47, 48}};
constexpr R kT50[] = {{50, 50}, {62, 62}};
constexpr R kT51[] = {{51, 51}};
constexpr R kT63[] = {{63, 64}};
constexpr R kT66[] = {{66, 66}};
constexpr R kT116[] = {{116, 116}};
constexpr R kT117[] = {{117, 117}};
constexpr R kT131[] = {{131, 131}, {144, 144}, {154, 154}, {191, 191}};
constexpr R kT135[] = {{135, 135}, {140, 140}};
// The gaps are deliberate borders with other rows: 149 to 151 are in kBusKeypads, and 210 to 214
// are in kT208 while 209 is here.
constexpr R kT146[] = {{146, 148}, {152, 153}, {169, 175}, {209, 209}, {215, 216}, {220, 220}, {223, 224}, {241, 248}};
constexpr R kT157[] = {{157, 158}, {218, 219}, {161, 161}};
constexpr R kT159[] = {{159, 159}, {190, 190}, {193, 207}, {217, 217}, {225, 226}};
constexpr R kT166[] = {{166, 168}};
constexpr R kT178[] = {{178, 178}};
constexpr R kT179[] = {{179, 179}};
constexpr R kT208[] = {{208, 208}, {210, 214}, {228, 228}, {233, 238}};
// Not in ascending order, as 239 comes before 28, so a search that relies on sorted ranges would
// miss entries.
constexpr R kBusKeypads[] = {{239, 239}, {28, 28},   {38, 38},   {53, 55},   {67, 85},   {88, 91},
                             {93, 95},   {97, 97},   {101, 101}, {109, 109}, {111, 115}, {118, 122},
                             {124, 126}, {128, 129}, {132, 134}, {136, 136}, {143, 143}, {149, 151},
                             {176, 176}, {30199, 30199}};
constexpr R kT240[] = {{240, 240}};
constexpr R kT254[] = {{254, 255}};
// Placeholder for kNothing. Type 0 is in no row of kRows, so looking up 0 ends at kNothing just as
// an unlisted type does.
constexpr R kNone[] = {{0, 0}};

// Type 3 and 8 loaders listen at one of these .
constexpr std::uint32_t kSweepBauds[] = {19200, 9600, 4800, 2400, 1200};
// Type 21 family: the wake list is tried at 9,600, 4,800 and 19,200 baud, the first
// with even parity (older keypads sample with parity), each with the ParamPair of
// the speed the loader is to answer at (no change: it answers where it heard).
constexpr std::uint32_t kListBauds[] = {9600, 4800, 19200};
// Read in step with kListBauds, and with the letters of "ENN" in the type 21 row: 9,600 goes with
// 0xFFD9 and E, 4,800 with 0xFFB2 and N, 19,200 with 0xFFEC and N. Reordering one means reordering
// all three. The values lie 39, 78 and 20 below 0x10000, so half the speed doubles the distance,
// and 20 is 19.5 rounded up.
constexpr std::uint16_t kListPairs[] = {0xFFD9, 0xFFB2, 0xFFEC};
// Generic loaders 254/255: 4,800, 9,600, 19,200 baud with the ParamPair that keeps
// the speed on their clock.
constexpr std::uint32_t kGenericBauds[] = {4800, 9600, 19200};
constexpr std::uint16_t kGenericPairs255[] = {0xFFB2, 0xFFD9, 0xFFEC};
constexpr std::uint16_t kGenericPairs254[] = {0xFF64, 0xFFB2, 0xFFD9};

// A row without a restart form of its own starts in restart mode exactly as it does
// otherwise (sendInRestart: 6 and 57, 50 and 62, 116, 117; 179 and the 208 group
// never look at restart mode; the card scan and the fixed-speed routine handle it
// themselves): the entry is the same, only the announcement differs. Type 116 is
// always in restart mode (its loader is restart-hidden); read any other way its
// start command would never go out and no ready text could ever come.
const WakeRow kRows[] = {
    {.types = kT1, .procedure = P::WakeMessage, .baud = 4800, .restartBaud = 9600, .pair = 0xFFB2, .wakeBreak = true, .drainAfterMs = 0},
    {.types = kT2, .procedure = P::ServiceFunction, .baud = 38400, .restartBaud = 19200, .deadlineMs = 180000, .restartDeadlineMs = 180000},
    {.types = kT3, .procedure = P::SpeedSweep, .pair = 0xFFF3, .wakeBreak = true, .drainAfterMs = 0, .answerBaud = 28800, .tries = 5, .bauds = kSweepBauds},
    {.types = kT4, .procedure = P::ServiceFunction, .baud = 9600, .restartBaud = 19200, .deadlineMs = 180000},
    {.types = kT5, .procedure = P::WakeMessage, .baud = 19200, .restartBaud = 9600, .pair = 0xFFEC, .wakeBreak = true},
    {.types = kT6, .procedure = P::WakeMessage, .baud = 4800, .restartBaud = 9600, .pair = 0xFFB2, .wakeBreak = true, .drainAfterMs = 0, .sendInRestart = true},
    {.types = kT7, .procedure = P::GreetingAnswer, .baud = 4800, .restartBaud = 9600, .pair = 0xFFB2},
    {.types = kT9, .procedure = P::WakeMessage, .baud = 4800, .restartBaud = 9600, .pair = 0xFFB2, .wakeBreak = true},
    {.types = kT10, .procedure = P::StartCommand, .baud = 9600, .restartBaud = 19200, .answerBaud = 19200},
    {.types = kT11, .procedure = P::AtWake, .baud = 9600, .restartBaud = 19200, .pair = 0xFFB2, .wakeBreak = true},
    {.types = kT12, .procedure = P::WakeStringRoutine, .tries = 6},
    {.types = kT29, .procedure = P::WakeStringRoutine, .tries = 6, .multiplier = true},
    {.types = kT13, .procedure = P::WakeMessage, .baud = 19200, .restartBaud = 19200, .pair = 0xFFD9, .wakeBreak = true},
    {.types = kT14, .procedure = P::BusScan, .baud = 19200, .restartBaud = 19200},
    {.types = kT17, .procedure = P::FixedSpeed},
    {.types = kT18, .procedure = P::WakeMessage, .baud = 57600, .restartBaud = 19200, .pair = 0xFFF3, .wakeBreak = true, .answerBaud = 57600},
    {.types = kT19, .procedure = P::KeypadFallback, .baud = 4800, .restartBaud = 9600, .pair = 0xFFB2, .wakeBreak = true, .splitMs = 200, .drainAfterMs = 50},
    {.types = kT21, .procedure = P::WakeList, .restartBaud = 9600, .bauds = kListBauds, .pairs = kListPairs, .parities = "ENN"},
    {.types = kT24, .procedure = P::StartCommand, .baud = 57600, .drainAfterMs = 0},
    {.types = kT26, .procedure = P::RequestGreeting, .baud = 115200, .restartBaud = 115200, .wakeBreak = true, .splitMs = 200, .drainAfterMs = 100, .greetingMs = 6000},
    {.types = kT34, .procedure = P::StartCommand, .baud = 19200},
    {.types = kT39, .procedure = P::VersionWindow, .deadlineMs = 32000, .tries = 3},
    {.types = kT41, .procedure = P::UsbJump, .tries = 3},
    {.types = kT43, .procedure = P::Converter, .baud = 115200},
    {.types = kT46, .procedure = P::WakeMessage, .baud = 38400, .restartBaud = 9600, .pair = 0xFFF6, .bytewise = true},
    {.types = kT47, .procedure = P::WakeMessage, .baud = 19200, .restartBaud = 9600, .pair = 0xFFEC, .wakeBreak = true},
    {.types = kT50, .procedure = P::StartCommand, .baud = 115200, .sendInRestart = true, .awaitsReply = false},
    {.types = kT51, .procedure = P::GreetingOnly, .baud = 57600, .restartBaud = 19200},
    {.types = kT63, .procedure = P::WakeMessage, .baud = 115200, .restartBaud = 115200, .wakeBreak = true, .drainAfterMs = 0, .restartGreeting = true},
    {.types = kT66, .procedure = P::WakeMessage, .baud = 38400, .restartBaud = 9600, .pair = 0xFFF6, .wakeBreak = true},
    {.types = kT116, .procedure = P::StartCommand, .baud = 115200, .sendInRestart = true, .awaitsReply = false},
    {.types = kT117, .procedure = P::StartCommand, .baud = 115200, .sendInRestart = true, .awaitsReply = false},
    {.types = kT131, .procedure = P::HidRounds, .tries = 16},
    {.types = kT135, .procedure = P::StartCycle, .baud = 19200, .restartBaud = 19200, .splitMs = 50, .tries = 12},
    {.types = kT146, .procedure = P::EncryptedStart, .baud = 19200, .restartBaud = 115200, .greetingMs = 6000},
    {.types = kT157, .procedure = P::FrameGreeting, .baud = 38400, .restartBaud = 115200, .greetingMs = 6000},
    {.types = kT178, .procedure = P::FrameGreeting, .baud = 115200, .restartBaud = 115200, .greetingMs = 6000},
    {.types = kT159, .procedure = P::ExpanderSession},
    {.types = kT166, .procedure = P::PartReady, .deadlineMs = 500, .tries = 9},
    {.types = kT179, .procedure = P::PartReady, .deadlineMs = 500, .tries = 7},
    {.types = kT208, .procedure = P::PartReady, .baud = 115200, .deadlineMs = 400, .tries = 11},
    {.types = kBusKeypads, .procedure = P::BusKeypad},
    {.types = kT240, .procedure = P::RetrySpeeds, .baud = 57600, .restartBaud = 57600, .tries = 4},
    {.types = kT254, .procedure = P::RetrySpeeds, .tries = 6, .bauds = kGenericBauds},
};

// Kept outside kRows so that wakeRows() does not list it. It gives wakeRowOf something to refer to
// for an unlisted type, with awaitsReply off because no wake is sent that could be answered.
const WakeRow kNothing{.types = kNone, .procedure = P::Nothing, .awaitsReply = false};

// Shares no type with kStartingLine or kSilent, so the order in which restartAnnouncementOf tests
// the three does not matter. A type added to two of them would get the text of the first one
// tested.
constexpr R kPowerCycleLine[] = {{26, 26},   {28, 30},   {34, 34},   {37, 39},   {42, 42},   {53, 55},
                                 {63, 64},   {67, 85},   {88, 91},   {93, 95},   {97, 97},   {99, 102},
                                 {109, 109}, {111, 113}, {117, 126}, {128, 129}, {132, 137}, {140, 140},
                                 {143, 143}, {146, 153}, {157, 158}, {160, 163}, {169, 176}, {178, 178},
                                 {209, 209}, {215, 216}, {218, 220}, {223, 224}, {239, 248}, {30199, 30199}};
constexpr R kStartingLine[] = {{159, 159}, {166, 168}, {179, 179}, {189, 190}, {217, 217}, {225, 226}};
// The range 193 to 208 spans two wake rows: 193 to 207 belong to kT159 and 208 to kT208. The other
// kT159 types, such as 159 and 217, are announced through kStartingLine instead.
constexpr R kSilent[] = {{193, 208}, {210, 214}, {228, 228}, {233, 238}};

// Holds exactly the types of the three PartReady rows, kT166, kT179 and kT208. A type added to one
// of those rows needs an entry here too, or readyTextWanted will ask for a ready text.
constexpr R kNoReadyText[] = {{166, 168}, {179, 179}, {208, 208}, {210, 214}, {228, 228}, {233, 238}};
// The types of kT43 and kT159 together; 193 to 199 and 200 to 207 join up to the single range 193
// to 207 there. Outside restart mode these types do want the ready text.
constexpr R kNoReadyTextInRestart[] = {{43, 43},   {87, 87},   {96, 96},   {98, 98},   {130, 130},
                                       {159, 159}, {190, 190}, {193, 199}, {200, 207}, {217, 217},
                                       {225, 226}};
// The converter types of kT43 plus 116.
constexpr R kNoStartIspMode[] = {{43, 43}, {87, 87}, {96, 96}, {98, 98}, {116, 116}, {130, 130}};
constexpr R kReenumerating[] = {{43, 43}, {87, 87}, {96, 96}, {98, 98}, {130, 130}};

// The span only points at a range array and owns nothing, so that array must live as long as the
// table, as the namespace-scope kWs lists do.
struct WorkingSpeedRow {
  std::span<const TypeRange> types;
  WorkingSpeed speed;
};
constexpr R kWs21[] = {{21, 21}};
constexpr R kWs115[] = {{34, 34}, {90, 90}, {99, 99}, {112, 112}, {143, 143}, {149, 149}};
constexpr R kWs19[] = {{49, 49}, {92, 92}, {30199, 30199}};
constexpr R kWs38[] = {{52, 52}};
// The speed appears both in the text and as a number, so change the two together. It is separate
// from the wake speed: type 34 has 19,200 baud in its wake row and 115,200 here. 6,400 is not
// among the standard POSIX speed constants, so a port layer must be able to set custom rates.
const WorkingSpeedRow kWorkingSpeeds[] = {
    {kWs21, {"Setting up RS 6400 bps", 6400, 200}},
    {kWs115, {"Setting up RS 115200 bps", 115200, 200}},
    {kWs19, {"Setting up RS 19200 bps", 19200, 200}},
    {kWs38, {"Setting up RS 38400 bps", 38400, 200}},
};

struct SpeedTargetRow {
  std::span<const TypeRange> types;
  SpeedTarget target;
};
constexpr R kSt1[] = {{1, 1}, {58, 58}};
constexpr R kSt2[] = {{2, 2}, {11, 11}, {45, 45}};
constexpr R kSt7[] = {{7, 7}};
// Covers both WakeStringRoutine rows, kT12 and kT29; {36, 37} takes one type from each.
constexpr R kSt12[] = {{12, 12}, {25, 25}, {27, 27}, {29, 30}, {33, 33}, {36, 37}, {40, 40}, {42, 42}, {61, 61}};
constexpr R kSt28[] = {{28, 28},   {38, 38},   {118, 118}, {126, 126}, {134, 135},
                       {140, 140}, {151, 151}, {176, 176}, {240, 240}};
// The first number cannot be worked out from the speed alone: 0xFFF3 goes with 57,600 here and in
// the type 18 row, but with an answer speed of 28,800 in the type 3 row. Set both numbers for the
// device family concerned.
const SpeedTargetRow kSpeedTargets[] = {
    {kSt1, {0xFFF6, 38400}}, {kSt2, {0xFFF3, 57600}}, {kSt7, {0xFFD9, 9600}}, {kSt12, {0xDD0F, 57600}}, {kSt28, {0x080B, 115200}},
};

}  // namespace

// The span refers to a static table, so it stays valid for the whole run.
std::span<const WakeRow> wakeRows() { return kRows; }

// Returns a reference to a static row, never a copy or a null, so callers need no lookup check but
// must be ready for the Nothing procedure. Type 45, for example, fails kT1, matches kT2 and gets
// the ServiceFunction row.
const WakeRow& wakeRowOf(std::uint16_t mappedType) {
  for (const WakeRow& row : kRows)
    if (typeIn(mappedType, row.types)) return row;
  return kNothing;
}

// An empty result means that no working speed is listed for the type, not that the lookup failed;
// most wake rows have no entry.
std::optional<WorkingSpeed> workingSpeedOf(std::uint16_t mappedType) {
  for (const WorkingSpeedRow& row : kWorkingSpeeds)
    if (typeIn(mappedType, row.types)) return row.speed;
  return std::nullopt;
}

std::optional<SpeedTarget> speedTargetOf(std::uint16_t type) {
  for (const SpeedTargetRow& row : kSpeedTargets)
    if (typeIn(type, row.types)) return row.target;
  return std::nullopt;
}

// firstWake is tested before the lists, so even a silent type gets "Restarting" on a later wake:
// 208 gives an empty text the first time and "Restarting" afterwards. Type 1 is in none of the
// lists and falls through to "Waiting for ISP mode". The caller has to accept an empty text.
std::string_view restartAnnouncementOf(std::uint16_t mappedType, bool firstWake) {
  if (!firstWake) return "Restarting";
  if (typeIn(mappedType, kPowerCycleLine)) return "Power off and next power on the device";
  if (typeIn(mappedType, kStartingLine)) return "Starting ISP mode";
  if (typeIn(mappedType, kSilent)) return {};
  return "Waiting for ISP mode";
}

// The texts are literals, so the returned view outlives the local range arrays. Empty means there
// is no instruction to show. Type 95, for instance, passes the first three tests and gets function
// 09.
std::string_view serviceInstructionOf(std::uint16_t type) {
  constexpr R kFunctions11[] = {{2, 2}, {45, 45}};
  constexpr R kFunction244[] = {{4, 4}, {44, 44}, {110, 110}};
  constexpr R kFunction09[] = {{53, 55}, {95, 95}, {129, 129}};
  if (typeIn(type, kFunctions11))
    return "Enter service mode and run service functions  11, 12, 13, 15  in this order";
  if (typeIn(type, kFunction244)) return "Enter service mode and run service function 244";
  if (type == 51) return "Power off and next power on the device";
  if (typeIn(type, kFunction09)) return "Enter service mode and run service function 09";
  return {};
}

// 39 and 100 are the types of kT39, the VersionWindow row; keep the two in step.
std::string_view startingLineOf(std::uint16_t type) {
  return type == 39 || type == 100 ? "VESTRA-ETH/PSTN checking" : "Starting ISP mode";
}

// HID devices and kNoReadyText types are ruled out in either mode, the second list only in restart
// mode. Without HID, type 208 gives false both ways, type 43 gives true normally and false in
// restart mode, and type 116 gives true both ways.
bool readyTextWanted(std::uint16_t mappedType, bool usesHid, bool restartMode) {
  if (usesHid || typeIn(mappedType, kNoReadyText)) return false;
  return !(restartMode && typeIn(mappedType, kNoReadyTextInRestart));
}

// Works by exclusion, so a type that is in no table gives true; a new type that must not get the
// command has to be added to kNoStartIspMode.
bool sendsStartIspMode(std::uint16_t mappedType) { return !typeIn(mappedType, kNoStartIspMode); }

bool reenumerates(std::uint16_t mappedType) { return typeIn(mappedType, kReenumerating); }

}  // namespace isp
