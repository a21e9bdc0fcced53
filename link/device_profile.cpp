/*
 * Answers questions about device type numbers from constant tables: how a device is woken and
 * handled, which file types may go onto which hardware, which version a region forbids going
 * below, and which types form a firmware group. profileOf turns a number into a row through a byte
 * table that is built from the rows on its first call. The other functions scan or hand out small
 * side tables and depend on no earlier call. The tables are constant and have static storage, so
 * the references, spans and string views handed out stay valid for the life of the program.
 */
#include "link/device_profile.h"

#include <array>
#include <iterator>

#include "link/device_classes.h"

namespace isp {
namespace {

using P = WakeProcedure;

// Type 3 and 8 loaders listen at one of these.
constexpr std::uint32_t kSweepBauds[] = {19200, 9600, 4800, 2400, 1200};
// Type 21 family: the wake list is tried at 9,600, 4,800 and 19,200 baud, the first
// with even parity (older keypads sample with parity), each with the ParamPair of
// the speed the loader is to answer at (no change: it answers where it heard).
constexpr std::uint32_t kListBauds[] = {9600, 4800, 19200};
// Runs parallel to kListBauds and to the letters "ENN" in the rows that use it: entry 0 is 9,600
// baud with 0xFFD9 and E, entry 1 is 4,800 with 0xFFB2 and N, entry 2 is 19,200 with 0xFFEC and N.
// The three are tied by position alone and nothing checks their lengths, so a speed added, removed
// or moved in one must be changed in the other two as well.
constexpr std::uint16_t kListPairs[] = {0xFFD9, 0xFFB2, 0xFFEC};
// Generic loaders 254/255: 4,800, 9,600, 19,200 baud with the ParamPair that keeps
// the speed on their clock; 255 (12 MHz parts) starts at 9,600 baud, 254 (24 MHz)
// at 4,800.
constexpr std::uint32_t kGenericBauds[] = {4800, 9600, 19200};
// Parallel to kGenericBauds by index. The row of 255 sets firstIndex to 1, which is what makes it
// begin at 9,600 baud with 0xFFD9; reordering the speeds would therefore also change the starting
// speed.
constexpr std::uint16_t kGenericPairs255[] = {0xFFB2, 0xFFD9, 0xFFEC};
// The same number means another speed on another clock: 0xFFB2 stands beside 4,800 baud in the
// list for 255 but beside 9,600 here. The two lists cannot be merged or swapped although they
// share two values.
constexpr std::uint16_t kGenericPairs254[] = {0xFF64, 0xFFB2, 0xFFD9};
// The communicator modules' network checkers, looked for in this order.
constexpr std::uint16_t kNetworkCheckers[] = {100, 39};

// Shared by the rows of 2 and 45. The rows hold views of these texts rather than copies, which
// works because string literals live as long as the program.
constexpr std::string_view kServiceFunctions11 =
    "Enter service mode and run service functions  11, 12, 13, 15  in this order";
constexpr std::string_view kServiceFunction244 = "Enter service mode and run service function 244";
// Used by two bus keypad rows, 53 to 55 and 95 with 129; changing the wording changes it for both.
constexpr std::string_view kServiceFunction09 = "Enter service mode and run service function 09";
constexpr std::string_view kPowerCycleInstruction = "Power off and next power on the device";
// The startingLine of types 39 and 100, whose rows are the ones that wake by VersionWindow.
constexpr std::string_view kCheckingLine = "VESTRA-ETH/PSTN checking";

// The wake entry for types that are sent nothing: 138, 189, 156 and both unlisted profiles. It
// states awaitsReply as false explicitly, so that no procedure is paired with no waiting for an
// answer.
constexpr WakeRow kNoWake{.procedure = P::Nothing, .awaitsReply = false};

// Each list below is named after its first number and supplies the types of one row in kProfiles.
// Every number of a list shares that row completely, so a type that needs even one flag of its own
// must get its own list and row. A number may stand in one list only: ProfileTable takes the last
// row that names it and reports no duplicate. A field that a row leaves out takes the default
// declared for it, so a missing flag is a setting too.
constexpr std::uint16_t kT1[] = {1, 58};
constexpr std::uint16_t kT2[] = {2};
// Kept apart from type 2 for one flag, oldVersionTextConflicts; wake, instruction and speed target
// are the same in both rows.
constexpr std::uint16_t kT45[] = {45};
constexpr std::uint16_t kT3[] = {3, 8};
// Wakes exactly like 44 below, but 44 also sets languageInVersionText. The pair rules tell 110 and
// 44 apart as well, so these two lists must not be joined.
constexpr std::uint16_t kT4[] = {4, 110};
constexpr std::uint16_t kT44[] = {44};
// This row and the one for 47 and 48 carry the same settings: 19,200 baud, 9,600 in restart mode,
// pair 0xFFEC and a wake break. A change meant for both has to be made twice.
constexpr std::uint16_t kT5[] = {5};
// Like type 1 in speeds, pair and break, but these are also sent to in restart mode
// (sendInRestart), have no speed target and set skipsUncomparedBlock.
constexpr std::uint16_t kT6[] = {6, 57};
constexpr std::uint16_t kT7[] = {7};
constexpr std::uint16_t kT9[] = {9};
constexpr std::uint16_t kT10[] = {10};
constexpr std::uint16_t kT11[] = {11};
// Same row content as type 40 except that 40 adds moduleUpdateBelow, "109". Both use the wake
// string routine with 6 tries, and so does the 29 group, which adds the multiplier.
constexpr std::uint16_t kT12[] = {12, 25, 27, 33, 36, 61};
constexpr std::uint16_t kT40[] = {40};
// These differ from the 12 group in much more than the multiplier: they take a memory image, are
// written without an erase, have blank blocks written too, and are not verified by comparing.
// Moving a type between the two groups changes how its flash is written.
constexpr std::uint16_t kT29[] = {29, 30, 37, 42};
constexpr std::uint16_t kT13[] = {13};
// The bus scan at 19,200 baud is shared with 59, 60 and 227. This row adds showsBusAddress, which
// the other two leave at its default.
constexpr std::uint16_t kT14[] = {14, 15, 16, 20};
constexpr std::uint16_t kT59[] = {59, 60};
constexpr std::uint16_t kT227[] = {227};
// The row names just the FixedSpeed procedure and gives no speeds, as the routine brings its own
// handling; a baud is not to be looked for in the table.
constexpr std::uint16_t kT17[] = {17, 31, 32};
constexpr std::uint16_t kT18[] = {18};
// Differs from 56 and 104 by olderWakeFallback alone. The three share the keypad fallback wake
// with its 200 ms split and 50 ms drain, and regionRewritable.
constexpr std::uint16_t kT19[] = {19};
constexpr std::uint16_t kT56[] = {56, 104};
// First of eight rows with one and the same wake: kListBauds, kListPairs, "ENN" and 9,600 baud in
// restart mode. They part after the wake. This one goes on to work at 6,400 baud, 49 and 92 at
// 19,200 and 52 at 38,400, while 22, 35, 103, 102 and 127 name no working speed.
constexpr std::uint16_t kT21[] = {21};
constexpr std::uint16_t kT22[] = {22, 23};
// The plainest of the wake list rows, with the wake and no further field. 103 is the same plus
// fullAutoByRestart, and 127 the same plus versionCheck.
constexpr std::uint16_t kT35[] = {35, 65};
constexpr std::uint16_t kT103[] = {103};
constexpr std::uint16_t kT49[] = {49, 92};
constexpr std::uint16_t kT52[] = {52};
// Woken like the other wake list types, but updated differently: the row asks for a memory image,
// waits for the Run signal at 115,200 baud and sets noRestartAfterUpdate.
constexpr std::uint16_t kT102[] = {102, 123};
constexpr std::uint16_t kT127[] = {127};
constexpr std::uint16_t kT24[] = {24, 86};
// The wake is the same as for the 160 group. That group allows 50,000 ms for self-programming
// instead of 32,000, is restart-hidden and has to be woken again after programming, so a type put
// in the wrong list would get the wrong time limit.
constexpr std::uint16_t kT26[] = {26, 137};
constexpr std::uint16_t kT160[] = {160, 162, 163};
constexpr std::uint16_t kT34[] = {34, 99};
// Separate from type 100 for questionsOncePerSession alone. Both rows wait by VersionPoll, with a
// limit of 32,000 ms and 0 where serial rows give a baud.
constexpr std::uint16_t kT39[] = {39};
constexpr std::uint16_t kT100[] = {100};
// Like 105 it jumps over USB and brings the network checkers as follow-on images. It asks its
// questions once per session, whereas 105 has keepsSetCaption instead.
constexpr std::uint16_t kT41[] = {41};
constexpr std::uint16_t kT105[] = {105};
// Same USB jump as 41 and 105, but without follow-on images and with 120,000 ms for
// self-programming rather than 32,000.
constexpr std::uint16_t kT165[] = {165};
// The row gives no memory image and no self-programming, unlike the other USB jump rows except
// 262. Type 262 equals this one plus FlashUnlock::Own.
constexpr std::uint16_t kT141[] = {141, 142};
constexpr std::uint16_t kT262[] = {262};
// The converter rows share their wake at 115,200 baud, send no start ISP mode and expect the
// device to enumerate again. 98 is that common form; this one adds restartWithoutReply, 87 adds
// tellsToReplug, and 96 with 130 adds versionCheck.
constexpr std::uint16_t kT43[] = {43};
constexpr std::uint16_t kT98[] = {98};
constexpr std::uint16_t kT87[] = {87};
constexpr std::uint16_t kT96[] = {96, 130};
// Has the speeds and pair of type 66 but goes out bytewise with fillers before the text, where 66
// uses a wake break.
constexpr std::uint16_t kT46[] = {46};
constexpr std::uint16_t kT47[] = {47, 48};
// Equal to type 62 but for settingsLostLeaving, "1.00". Both start in restart mode as well and
// await no reply to the start command.
constexpr std::uint16_t kT50[] = {50};
constexpr std::uint16_t kT62[] = {62};
constexpr std::uint16_t kT51[] = {51};
constexpr std::uint16_t kT63[] = {63, 64};
constexpr std::uint16_t kT66[] = {66};
constexpr std::uint16_t kT116[] = {116};
constexpr std::uint16_t kT117[] = {117};
// The row of 156 points here through readAs = 131. The numbers share a row but not their other
// tables: 144 is left out of kMidSizePlus, and the lowest region version is "1.07" for 131 and 144
// but "1.09" for 154 and 191.
constexpr std::uint16_t kT131[] = {131, 144, 154, 191};
// The pair rules allow a file of type 135 on hardware of type 140, yet list no rule for the
// reverse, although both types are handled by this one row.
constexpr std::uint16_t kT135[] = {135, 140};
// From 241 to 248 the numbers alternate: the even ones are here, the odd ones in kT241, whose row
// adds noScrambling and twoProcessorPanel. Replacing them by one run of numbers would give half of
// them the wrong row.
constexpr std::uint16_t kT146[] = {146, 147, 152, 153, 169, 170, 171, 172, 173, 174, 175, 242, 244, 246, 248};
// The row of the 146 group plus keepsSetCaption.
constexpr std::uint16_t kT148[] = {148};
// Wakes by the same encrypted start as the 146 group, but is not marked smallPanel, and is
// restart-hidden and woken again after programming. None of its numbers is in the SmallPanels
// group.
constexpr std::uint16_t kT209[] = {209, 215, 216, 220, 223, 224};
constexpr std::uint16_t kT241[] = {241, 243, 245, 247};
// Starts at 38,400 baud, and so does 161; 178 has the same greeting procedure but starts at
// 115,200. Two firmware groups split this one row: 157 and 158 in one, 218 and 219 in the other.
constexpr std::uint16_t kT157[] = {157, 158, 218, 219};
constexpr std::uint16_t kT161[] = {161};
constexpr std::uint16_t kT178[] = {178};
// Unlike 190 and its companions, this type is reached over USB or serial (usbOrSerial, hid) and
// its return is awaited when it attaches. The expander session itself is the same.
constexpr std::uint16_t kT159[] = {159};
constexpr std::uint16_t kT190[] = {190, 217, 225, 226};
// The rows of this list and the next are equal except for FlashUnlock::Paged, which the 201 group
// needs. A number put in the wrong list would get the wrong way of unlocking the flash.
constexpr std::uint16_t kT193[] = {193, 194, 195, 196, 197, 198, 199, 200};
constexpr std::uint16_t kT201[] = {201, 202, 203, 204, 205, 206, 207};
// One of four PartReady rows. This group gets 9 tries with a deadline of 500 ms and 179 gets 7,
// while the 208 and 210 groups get 11 tries with 400 ms at 115,200 baud.
constexpr std::uint16_t kT166[] = {166, 167, 168};
constexpr std::uint16_t kT179[] = {179};
// Wakes like the 210 group, but takes a memory image and has the slow blank check. 210 to 214
// instead stop while writing and set quickLongOperations.
constexpr std::uint16_t kT208[] = {208, 228, 233, 234, 235, 236, 237, 238};
constexpr std::uint16_t kT210[] = {210, 211, 212, 213, 214};
// One row, although the neighbouring tables treat the numbers differently: kWirelessKeypads leaves
// out 38, and 38 is the one of the three that has a lowest region version.
constexpr std::uint16_t kT28[] = {28, 38, 176};
constexpr std::uint16_t kT53[] = {53, 54, 55};
// Its start text is "Start ISP mode", while type 89 has "Start-ISP-mode". The rest of the two rows
// is the same, so the spelling of the text is what separates them and must not be made uniform.
constexpr std::uint16_t kT67[] = {67};
constexpr std::uint16_t kT68[] = {68, 69, 70, 71, 72, 73, 74, 75, 83, 84, 85};
// Begins with the long filler at 9,600 baud and is greeted at 115,200. Type 79 uses 115,200 for
// both and sets fullAutoByRestart.
constexpr std::uint16_t kT76[] = {76, 77, 78, 111};
constexpr std::uint16_t kT79[] = {79};
constexpr std::uint16_t kT80[] = {80, 88};
// An attended greeting at 4,800 baud; type 101 has the same row with 9,600.
constexpr std::uint16_t kT81[] = {81, 82, 97};
constexpr std::uint16_t kT89[] = {89};
// Several bus keypad rows come in twins that differ by versionCheck alone: this one and 143, 93
// and 132, 113 and 128, 119 and 124. The second of each pair has the check. A change to the bus
// handling of one twin usually concerns the other too.
constexpr std::uint16_t kT90[] = {90, 112};
constexpr std::uint16_t kT91[] = {91};
constexpr std::uint16_t kT93[] = {93};
// With 95 and 129 these are the rows that have a prelude, are tagged and offer a direct
// connection. This one also sets rawPrelude and is greeted with a filler instead of a challenge.
constexpr std::uint16_t kT94[] = {94};
constexpr std::uint16_t kT95[] = {95, 129};
constexpr std::uint16_t kT101[] = {101};
constexpr std::uint16_t kT109[] = {109};
constexpr std::uint16_t kT113[] = {113, 133};
// The greeting itself is of the PowerCycle kind here, and the row leaves restartLine at its
// default where most bus keypad rows set it.
constexpr std::uint16_t kT114[] = {114, 115};
constexpr std::uint16_t kT118[] = {118, 134, 151};
constexpr std::uint16_t kT119[] = {119, 120, 121, 122};
constexpr std::uint16_t kT124[] = {124, 125, 136, 150, 239};
constexpr std::uint16_t kT126[] = {126};
constexpr std::uint16_t kT128[] = {128};
constexpr std::uint16_t kT132[] = {132};
constexpr std::uint16_t kT143[] = {143, 149};
// The highest number with a row, and the reason that a table indexed by type cannot stop at a few
// hundred entries. The row also has a second start speed: firstStartBaud is 19,200, startBaud is
// 4,800 and alternativeStartAfter is 2.
constexpr std::uint16_t kT30199[] = {30199};
constexpr std::uint16_t kT240[] = {240};
constexpr std::uint16_t kT254[] = {254};
constexpr std::uint16_t kT255[] = {255};
constexpr std::uint16_t kT138[] = {138};
constexpr std::uint16_t kT189[] = {189};
// Has a row of its own with no wake and readAs set to 131. profileOf does not follow that link:
// asked for 156 it returns this row, and the caller has to apply readAs together with
// readAsFromVersion.
constexpr std::uint16_t kT156[] = {156};

// The groups of types (TypeGroup), in the order the firmware sets pick them.
constexpr std::uint16_t kSmallPanels[] = {146, 147, 152, 148, 169, 171, 170, 172, 174, 175,
                                          173, 153, 241, 243, 242, 244, 246, 248, 245, 247};
// Three of the four types in the 131 row; 144 is not part of the group.
constexpr std::uint16_t kMidSizePlus[] = {131, 154, 191};
constexpr std::uint16_t kWireless[] = {157, 158};
constexpr std::uint16_t kWireless915[] = {218, 219};
constexpr std::uint16_t kWirelessKeypads[] = {28, 176};
// The order is part of the data: the network checkers 100 and 39 come first, then 105 and 41,
// whose rows name those checkers as follow-on images.
constexpr std::uint16_t kCommunicator[] = {100, 39, 105, 41};
constexpr std::uint16_t kGprs[] = {26, 137};
// Joins three rows of kProfiles: 159, 189 and the 190 group. A group is about which firmware
// belongs together and need not match a row.
constexpr std::uint16_t kAccessControlBus[] = {159, 189, 190, 217, 225, 226};
constexpr std::uint16_t kLargePanelBus[] = {193, 194, 195, 196, 197, 198, 199, 200,
                                            201, 202, 203, 204, 205, 206, 207};
// The list above without 199. The two are separate literals, so a type added to the bus must be
// entered in both unless it is to be left out here too.
constexpr std::uint16_t kLargePanelBusModules[] = {193, 194, 195, 196, 197, 198, 200,
                                                   201, 202, 203, 204, 205, 206, 207};
// Both numbers are in kSmallPanels as well; this list only marks them as the optional part of that
// group.
constexpr std::uint16_t kOptionalSmallPanelPair[] = {174, 175};
constexpr std::uint16_t kNetworkCheckerTypes[] = {39, 100};
constexpr std::uint16_t kNetworkCheckerModules[] = {41, 105};
constexpr std::uint16_t kAccessControlController[] = {159};
// The bus group without the controller 159 and without 189.
constexpr std::uint16_t kAccessControlModules[] = {190, 217, 225, 226};

// Types named by identification records (doubleTimingRecordType, singleTimingRecordType).
constexpr TypeRange kDoubleTimingRecords[] = {
    {4, 4},   {11, 12}, {24, 25}, {27, 27}, {29, 30}, {33, 33}, {36, 37}, {40, 40},   {42, 42},   {44, 45},
    {51, 51}, {61, 61}, {65, 65}, {86, 86}, {106, 108}, {110, 110}, {254, 254}};
// No number is in both timing tables, so a type gets at most one of the two answers, and a type in
// neither gets false from both. The tables cannot become a profile field as they stand: 65 is a
// double timing record while 35, which shares its row, is not. They also name 106 to 108, which
// have no row at all.
constexpr TypeRange kSingleTimingRecords[] = {{1, 1},   {7, 7},   {9, 9},   {19, 19},
                                              {56, 56}, {58, 58}, {66, 66}, {104, 104}};

// A rule for putting a file of one type onto hardware of another. The pair has a direction, so the
// two numbers cannot be exchanged.
struct TypePair {
  std::uint16_t hardware;
  std::uint16_t file;
  TypePairRule rule;
};
// Each direction needs its own entry. A 44 file on 110 hardware is CrossType, but a 110 file on 44
// hardware is CrossTypeNewIdentity; 14 on 15 is a Conflict, 15 on 14 an Override. 110 with itself
// is the one equal pair here, so a caller that skips the lookup for equal numbers would miss
// KeepIdentity.
constexpr TypePair kTypePairs[] = {
    {76, 111, TypePairRule::CrossType},     {111, 76, TypePairRule::CrossType},
    {120, 119, TypePairRule::CrossType},    {119, 120, TypePairRule::CrossType},
    {110, 44, TypePairRule::CrossType},     {44, 110, TypePairRule::CrossTypeNewIdentity},
    {110, 110, TypePairRule::KeepIdentity}, {15, 14, TypePairRule::Conflict},
    {14, 15, TypePairRule::Override},       {140, 135, TypePairRule::Allowed},
};

// Devices with a region in their option registers cannot go back below these.
struct RegionVersionRow {
  // Inclusive at both ends: {22, 23} covers both types, {19, 19} a single one.
  TypeRange types;
  std::string_view version;
};
// The ranges do not overlap, so the order of the entries has no effect today. An overlapping entry
// would be hidden by an earlier one, since the search stops at the first match. Listing is by type
// and not by profile row: 90 is here, while 112, which shares its row, is not.
constexpr RegionVersionRow kLowestRegionVersions[] = {
    {{19, 19}, "6.15"},   {{56, 56}, "6.15"},   {{104, 104}, "6.15"}, {{21, 21}, "1.12"},   {{52, 52}, "1.12"},
    {{22, 23}, "1.03"},   {{114, 115}, "1.03"}, {{38, 38}, "2.03"},   {{90, 90}, "2.03"},   {{118, 118}, "2.03"},
    {{135, 135}, "2.03"}, {{143, 143}, "2.03"}, {{49, 49}, "1.14"},   {{53, 55}, "1.07"},   {{131, 131}, "1.07"},
    {{142, 142}, "1.07"}, {{144, 144}, "1.07"}, {{81, 81}, "2.02"},   {{127, 127}, "2.02"}, {{93, 93}, "2.15"},
    {{132, 132}, "2.15"}, {{199, 199}, "2.15"}, {{101, 101}, "3.01"}, {{103, 103}, "1.01"}, {{128, 128}, "5.02"},
    {{133, 133}, "5.02"}, {{154, 154}, "1.09"}, {{191, 191}, "1.09"}, {{193, 193}, "5.04"}, {{201, 202}, "5.04"},
    {{194, 197}, "2.04"}, {{203, 206}, "2.04"}, {{198, 198}, "2.05"}, {{207, 207}, "2.05"}, {{200, 200}, "2.01"},
};

// A row without a restart form of its own starts in restart mode exactly as it does
// otherwise (sendInRestart: 6 and 57, 50 and 62, 116, 117; 179 and the 208 group
// never look at restart mode; the card scan and the fixed-speed routine handle it
// themselves): the entry is the same, only the announcement differs. Type 116 is
// always in restart mode (its loader is restart-hidden); read any other way its
// start command would never go out and no ready text could ever come.
const DeviceProfile kProfiles[] = {
    {.types = kT1,
     .wake = {.procedure = P::WakeMessage, .baud = 4800, .restartBaud = 9600, .pair = 0xFFB2, .wakeBreak = true, .drainAfterMs = 0},
     .speedTarget = {0xFFF6, 38400}, .slowModeOffered = true},
    {.types = kT2,
     .wake = {.procedure = P::ServiceFunction, .baud = 38400, .restartBaud = 19200, .deadlineMs = 180000, .restartDeadlineMs = 180000},
     .serviceInstruction = kServiceFunctions11, .speedTarget = {0xFFF3, 57600}, .slowModeOffered = true},
    {.types = kT45,
     .wake = {.procedure = P::ServiceFunction, .baud = 38400, .restartBaud = 19200, .deadlineMs = 180000, .restartDeadlineMs = 180000},
     .serviceInstruction = kServiceFunctions11, .speedTarget = {0xFFF3, 57600}, .slowModeOffered = true,
     .oldVersionTextConflicts = true},
    {.types = kT3,
     .wake = {.procedure = P::SpeedSweep, .pair = 0xFFF3, .wakeBreak = true, .drainAfterMs = 0, .answerBaud = 28800, .tries = 5, .bauds = kSweepBauds}},
    {.types = kT4,
     .wake = {.procedure = P::ServiceFunction, .baud = 9600, .restartBaud = 19200, .deadlineMs = 180000},
     .serviceInstruction = kServiceFunction244},
    {.types = kT44,
     .wake = {.procedure = P::ServiceFunction, .baud = 9600, .restartBaud = 19200, .deadlineMs = 180000},
     .serviceInstruction = kServiceFunction244, .languageInVersionText = true},
    {.types = kT5,
     .wake = {.procedure = P::WakeMessage, .baud = 19200, .restartBaud = 9600, .pair = 0xFFEC, .wakeBreak = true}},
    {.types = kT6,
     .wake = {.procedure = P::WakeMessage, .baud = 4800, .restartBaud = 9600, .pair = 0xFFB2, .wakeBreak = true, .drainAfterMs = 0, .sendInRestart = true},
     .skipsUncomparedBlock = true},
    {.types = kT7, .wake = {.procedure = P::GreetingAnswer, .baud = 4800, .restartBaud = 9600, .pair = 0xFFB2},
     .speedTarget = {0xFFD9, 9600}, .slowModeOffered = true},
    {.types = kT9,
     .wake = {.procedure = P::WakeMessage, .baud = 4800, .restartBaud = 9600, .pair = 0xFFB2, .wakeBreak = true}},
    {.types = kT10, .wake = {.procedure = P::StartCommand, .baud = 9600, .restartBaud = 19200, .answerBaud = 19200},
     .start = StartForm::FrameThenQuestion},
    {.types = kT11,
     .wake = {.procedure = P::AtWake, .baud = 9600, .restartBaud = 19200, .pair = 0xFFB2, .wakeBreak = true},
     .speedTarget = {0xFFF3, 57600}, .slowModeOffered = true},
    {.types = kT12, .wake = {.procedure = P::WakeStringRoutine, .tries = 6}, .speedTarget = {0xDD0F, 57600},
     .slowModeOffered = true, .defaultsByText = true},
    {.types = kT40, .wake = {.procedure = P::WakeStringRoutine, .tries = 6}, .speedTarget = {0xDD0F, 57600},
     .slowModeOffered = true, .defaultsByText = true, .moduleUpdateBelow = "109"},
    {.types = kT29, .wake = {.procedure = P::WakeStringRoutine, .tries = 6, .multiplier = true},
     .restartLine = RestartLine::PowerCycle, .speedTarget = {0xDD0F, 57600}, .slowModeOffered = true,
     .memoryImage = true, .verifyByCompare = false,
     .selfProgramming = {DoneSignal::ReadyThenRestart, 19200, 45000}, .defaultsByText = true,
     .writtenWithoutErase = true, .writesBlankBlocks = true},
    {.types = kT13,
     .wake = {.procedure = P::WakeMessage, .baud = 19200, .restartBaud = 19200, .pair = 0xFFD9, .wakeBreak = true}},
    {.types = kT14, .wake = {.procedure = P::BusScan, .baud = 19200, .restartBaud = 19200},
     .showsBusAddress = true},
    {.types = kT59, .wake = {.procedure = P::BusScan, .baud = 19200, .restartBaud = 19200}},
    {.types = kT227, .wake = {.procedure = P::BusScan, .baud = 19200, .restartBaud = 19200}, .memoryImage = true,
     .verifyByCompare = false, .versionCheck = true,
     .selfProgramming = {DoneSignal::ReadyThenRestart, 115200},
     .fullAutoByRestart = true, .writesBlankBlocks = true},
    {.types = kT17, .wake = {.procedure = P::FixedSpeed}},
    {.types = kT18,
     .wake = {.procedure = P::WakeMessage, .baud = 57600, .restartBaud = 19200, .pair = 0xFFF3, .wakeBreak = true, .answerBaud = 57600}},
    {.types = kT19,
     .wake = {.procedure = P::KeypadFallback, .baud = 4800, .restartBaud = 9600, .pair = 0xFFB2, .wakeBreak = true, .splitMs = 200, .drainAfterMs = 50},
     .olderWakeFallback = true, .regionRewritable = true},
    {.types = kT56,
     .wake = {.procedure = P::KeypadFallback, .baud = 4800, .restartBaud = 9600, .pair = 0xFFB2, .wakeBreak = true, .splitMs = 200, .drainAfterMs = 50},
     .regionRewritable = true},
    {.types = kT21,
     .wake = {.procedure = P::WakeList, .restartBaud = 9600, .bauds = kListBauds, .pairs = kListPairs, .parities = "ENN"},
     .workingSpeed = {"Setting up RS 6400 bps", 6400, 200}, .lineClearedOnLeaving = true},
    {.types = kT22,
     .wake = {.procedure = P::WakeList, .restartBaud = 9600, .bauds = kListBauds, .pairs = kListPairs, .parities = "ENN"},
     .lineClearedOnLeaving = true},
    {.types = kT35,
     .wake = {.procedure = P::WakeList, .restartBaud = 9600, .bauds = kListBauds, .pairs = kListPairs, .parities = "ENN"}},
    {.types = kT103,
     .wake = {.procedure = P::WakeList, .restartBaud = 9600, .bauds = kListBauds, .pairs = kListPairs, .parities = "ENN"},
     .fullAutoByRestart = true},
    {.types = kT49,
     .wake = {.procedure = P::WakeList, .restartBaud = 9600, .bauds = kListBauds, .pairs = kListPairs, .parities = "ENN"},
     .workingSpeed = {"Setting up RS 19200 bps", 19200, 200}, .gsmModuleFlash = true},
    {.types = kT52,
     .wake = {.procedure = P::WakeList, .restartBaud = 9600, .bauds = kListBauds, .pairs = kListPairs, .parities = "ENN"},
     .workingSpeed = {"Setting up RS 38400 bps", 38400, 200}, .lineClearedOnLeaving = true},
    {.types = kT102,
     .wake = {.procedure = P::WakeList, .restartBaud = 9600, .bauds = kListBauds, .pairs = kListPairs, .parities = "ENN"},
     .restartLine = RestartLine::PowerCycle, .restartHidden = true, .memoryImage = true,
     .selfProgramming = {DoneSignal::Run, 115200}, .writesBlankBlocks = true, .noRestartAfterUpdate = true},
    {.types = kT127,
     .wake = {.procedure = P::WakeList, .restartBaud = 9600, .bauds = kListBauds, .pairs = kListPairs, .parities = "ENN"},
     .versionCheck = true},
    {.types = kT24, .wake = {.procedure = P::StartCommand, .baud = 57600, .drainAfterMs = 0},
     .start = StartForm::HexPair},
    {.types = kT26,
     .wake = {.procedure = P::RequestGreeting, .baud = 115200, .restartBaud = 115200, .wakeBreak = true, .splitMs = 200, .drainAfterMs = 100, .greetingMs = 6000},
     .restartLine = RestartLine::PowerCycle, .memoryImage = true, .verifyByCompare = false, .versionCheck = true,
     .selfProgramming = {DoneSignal::Question, 115200, 32000}, .unlock = FlashUnlock::NeverPaged},
    {.types = kT160,
     .wake = {.procedure = P::RequestGreeting, .baud = 115200, .restartBaud = 115200, .wakeBreak = true, .splitMs = 200, .drainAfterMs = 100, .greetingMs = 6000},
     .restartLine = RestartLine::PowerCycle, .restartHidden = true, .memoryImage = true, .verifyByCompare = false,
     .versionCheck = true, .selfProgramming = {DoneSignal::Question, 115200, 50000},
     .unlock = FlashUnlock::NeverPaged, .wokenAgainAfterProgramming = true},
    {.types = kT34, .wake = {.procedure = P::StartCommand, .baud = 19200}, .start = StartForm::Block,
     .restartLine = RestartLine::PowerCycle, .workingSpeed = {"Setting up RS 115200 bps", 115200, 200},
     .slowModeOffered = true, .memoryImage = true, .verifyByCompare = false, .versionCheck = true,
     .selfProgramming = {DoneSignal::Question, 19200, 32000},
     .fullAutoByRestart = true, .writesBlankBlocks = true},
    {.types = kT39, .wake = {.procedure = P::VersionWindow, .deadlineMs = 32000, .tries = 3},
     .startingLine = kCheckingLine, .restartLine = RestartLine::PowerCycle, .hid = true, .hidChain = true,
     .hidForwardPrefix = true, .noScrambling = true, .memoryImage = true, .verifyByCompare = false,
     .versionCheck = true, .selfProgramming = {DoneSignal::VersionPoll, 0, 32000},
     .questionsOncePerSession = true, .unlock = FlashUnlock::NeverPaged, .writesBlankBlocks = true,
     .restartedAgainUnstuffed = true, .keepsHidOnRestart = true, .reconnectsAtOnce = true},
    {.types = kT100, .wake = {.procedure = P::VersionWindow, .deadlineMs = 32000, .tries = 3},
     .startingLine = kCheckingLine, .restartLine = RestartLine::PowerCycle, .hid = true, .hidChain = true,
     .hidForwardPrefix = true, .noScrambling = true, .memoryImage = true, .verifyByCompare = false,
     .versionCheck = true, .selfProgramming = {DoneSignal::VersionPoll, 0, 32000},
     .unlock = FlashUnlock::NeverPaged, .writesBlankBlocks = true, .restartedAgainUnstuffed = true,
     .keepsHidOnRestart = true, .reconnectsAtOnce = true},
    {.types = kT41, .wake = {.procedure = P::UsbJump, .tries = 3}, .hid = true, .hidChain = true,
     .noScrambling = true, .memoryImage = true, .verifyByCompare = false, .versionCheck = true,
     .selfProgramming = {DoneSignal::UsbReturn, 0, 32000},
     .followOnImages = kNetworkCheckers, .questionsOncePerSession = true, .unlock = FlashUnlock::NeverPaged,
     .writesBlankBlocks = true, .keepsHidOnRestart = true, .reconnectsAtOnce = true},
    {.types = kT105, .wake = {.procedure = P::UsbJump, .tries = 3}, .hid = true, .hidChain = true,
     .noScrambling = true, .memoryImage = true, .verifyByCompare = false, .versionCheck = true,
     .selfProgramming = {DoneSignal::UsbReturn, 0, 32000}, .keepsSetCaption = true,
     .followOnImages = kNetworkCheckers, .unlock = FlashUnlock::NeverPaged, .writesBlankBlocks = true,
     .keepsHidOnRestart = true, .reconnectsAtOnce = true},
    {.types = kT165, .wake = {.procedure = P::UsbJump, .tries = 3}, .hid = true, .hidChain = true,
     .noScrambling = true, .memoryImage = true, .verifyByCompare = false, .versionCheck = true,
     .selfProgramming = {DoneSignal::UsbReturn, 0, 120000},
     .unlock = FlashUnlock::NeverPaged, .writesBlankBlocks = true, .keepsHidOnRestart = true,
     .reconnectsAtOnce = true},
    {.types = kT141, .wake = {.procedure = P::UsbJump, .tries = 3}, .hid = true, .hidChain = true,
     .noScrambling = true, .versionCheck = true, .writesBlankBlocks = true},
    {.types = kT262, .wake = {.procedure = P::UsbJump, .tries = 3}, .hid = true, .hidChain = true,
     .noScrambling = true, .versionCheck = true, .unlock = FlashUnlock::Own, .writesBlankBlocks = true},
    {.types = kT43, .wake = {.procedure = P::Converter, .baud = 115200}, .readyText = ReadyText::NotInRestart,
     .sendsStartIspMode = false, .reenumerates = true, .restartWithoutReply = true},
    {.types = kT98, .wake = {.procedure = P::Converter, .baud = 115200}, .readyText = ReadyText::NotInRestart,
     .sendsStartIspMode = false, .reenumerates = true},
    {.types = kT87, .wake = {.procedure = P::Converter, .baud = 115200}, .readyText = ReadyText::NotInRestart,
     .sendsStartIspMode = false, .reenumerates = true, .tellsToReplug = true},
    {.types = kT96, .wake = {.procedure = P::Converter, .baud = 115200}, .readyText = ReadyText::NotInRestart,
     .sendsStartIspMode = false, .reenumerates = true, .versionCheck = true},
    {.types = kT46,
     .wake = {.procedure = P::WakeMessage, .baud = 38400, .restartBaud = 9600, .pair = 0xFFF6, .bytewise = true, .fillersBeforeText = true}},
    {.types = kT47,
     .wake = {.procedure = P::WakeMessage, .baud = 19200, .restartBaud = 9600, .pair = 0xFFEC, .wakeBreak = true}},
    {.types = kT50,
     .wake = {.procedure = P::StartCommand, .baud = 115200, .sendInRestart = true, .awaitsReply = false},
     .startFillers = true, .settingsLostLeaving = "1.00"},
    {.types = kT62,
     .wake = {.procedure = P::StartCommand, .baud = 115200, .sendInRestart = true, .awaitsReply = false},
     .startFillers = true},
    {.types = kT51, .wake = {.procedure = P::GreetingOnly, .baud = 57600, .restartBaud = 19200},
     .serviceInstruction = kPowerCycleInstruction},
    {.types = kT63,
     .wake = {.procedure = P::WakeMessage, .baud = 115200, .restartBaud = 115200, .wakeBreak = true, .drainAfterMs = 0, .restartGreeting = true},
     .restartLine = RestartLine::PowerCycle},
    {.types = kT66,
     .wake = {.procedure = P::WakeMessage, .baud = 38400, .restartBaud = 9600, .pair = 0xFFF6, .wakeBreak = true}},
    {.types = kT116,
     .wake = {.procedure = P::StartCommand, .baud = 115200, .sendInRestart = true, .awaitsReply = false},
     .sendsStartIspMode = false, .restartHidden = true, .memoryImage = true,
     .writesBlankBlocks = true, .noRestartAfterUpdate = true, .wokenAgainAfterProgramming = true},
    {.types = kT117,
     .wake = {.procedure = P::StartCommand, .baud = 115200, .sendInRestart = true, .awaitsReply = false},
     .start = StartForm::None, .restartLine = RestartLine::PowerCycle, .restartHidden = true},
    {.types = kT131, .wake = {.procedure = P::HidRounds, .tries = 16}, .hid = true, .hidChain = true,
     .noScrambling = true, .memoryImage = true, .verifyByCompare = false, .versionCheck = true,
     .selfProgramming = {DoneSignal::UsbReturn, 0, 90000},
     .writesBlankBlocks = true, .keepsHidOnRestart = true, .restartMarkOnLeaving = true, .reconnectsAtOnce = true,
     .reportsModuleUpdates = true},
    {.types = kT135,
     .wake = {.procedure = P::StartCycle, .baud = 19200, .restartBaud = 19200, .splitMs = 50, .tries = 12},
     .restartLine = RestartLine::PowerCycle, .speedTarget = {0x080B, 115200}, .slowModeOffered = true,
     .memoryImage = true, .verifyByCompare = false, .versionCheck = true,
     .selfProgramming = {DoneSignal::ReadyThenRestart, 19200},
     .fullAutoByRestart = true, .writesBlankBlocks = true},
    {.types = kT146,
     .wake = {.procedure = P::EncryptedStart, .baud = 19200, .restartBaud = 115200, .greetingMs = 6000},
     .restartLine = RestartLine::PowerCycle, .memoryImage = true, .verifyByCompare = false, .versionCheck = true,
     .selfProgramming = {DoneSignal::Question, 115200, 32000}, .smallPanel = true},
    {.types = kT148,
     .wake = {.procedure = P::EncryptedStart, .baud = 19200, .restartBaud = 115200, .greetingMs = 6000},
     .restartLine = RestartLine::PowerCycle, .memoryImage = true, .verifyByCompare = false, .versionCheck = true,
     .selfProgramming = {DoneSignal::Question, 115200, 32000}, .smallPanel = true, .keepsSetCaption = true},
    {.types = kT209,
     .wake = {.procedure = P::EncryptedStart, .baud = 19200, .restartBaud = 115200, .greetingMs = 6000},
     .restartLine = RestartLine::PowerCycle, .noScrambling = true, .restartHidden = true, .memoryImage = true,
     .verifyByCompare = false, .versionCheck = true,
     .selfProgramming = {DoneSignal::Question, 115200, 32000}, .wokenAgainAfterProgramming = true},
    {.types = kT241,
     .wake = {.procedure = P::EncryptedStart, .baud = 19200, .restartBaud = 115200, .greetingMs = 6000},
     .restartLine = RestartLine::PowerCycle, .noScrambling = true, .memoryImage = true, .verifyByCompare = false,
     .versionCheck = true, .twoProcessorPanel = true,
     .selfProgramming = {DoneSignal::Question, 115200, 32000}, .smallPanel = true},
    {.types = kT157,
     .wake = {.procedure = P::FrameGreeting, .baud = 38400, .restartBaud = 115200, .greetingMs = 6000},
     .restartLine = RestartLine::PowerCycle, .memoryImage = true, .verifyByCompare = false, .versionCheck = true,
     .selfProgramming = {DoneSignal::Question, 115200, 32000}},
    {.types = kT161,
     .wake = {.procedure = P::FrameGreeting, .baud = 38400, .restartBaud = 115200, .greetingMs = 6000},
     .restartGreetingUntimed = true, .restartLine = RestartLine::PowerCycle, .versionCheck = true,
     .optionBytesUnread = true},
    {.types = kT178,
     .wake = {.procedure = P::FrameGreeting, .baud = 115200, .restartBaud = 115200, .greetingMs = 6000},
     .restartLine = RestartLine::PowerCycle, .memoryImage = true, .verifyByCompare = false, .versionCheck = true,
     .selfProgramming = {DoneSignal::Question, 115200, 32000}},
    {.types = kT159, .wake = {.procedure = P::ExpanderSession}, .restartLine = RestartLine::Starting,
     .readyText = ReadyText::NotInRestart, .hid = true, .noScrambling = true, .slowModeOffered = true,
     .restartHidden = true, .memoryImage = true, .verifyByCompare = false, .versionCheck = true,
     .blocksAsFrames = true,
     .selfProgramming = {.limitMs = 30'000, .awaited = false}, .usbOrSerial = true, .keepsDoNotScanOffer = true,
     .optionsUnguarded = true, .reconnectsAtOnce = true, .leavesUsbAfterUpdate = true, .returnAwaitedOnAttach = true},
    {.types = kT190, .wake = {.procedure = P::ExpanderSession}, .restartLine = RestartLine::Starting,
     .readyText = ReadyText::NotInRestart, .noScrambling = true, .restartHidden = true, .memoryImage = true,
     .verifyByCompare = false, .versionCheck = true, .blocksAsFrames = true,
     .selfProgramming = {.awaited = false}, .keepsDoNotScanOffer = true, .optionsUnguarded = true,
     .reconnectsAtOnce = true},
    {.types = kT193, .wake = {.procedure = P::ExpanderSession}, .restartLine = RestartLine::Silent,
     .readyText = ReadyText::NotInRestart, .noScrambling = true, .restartHidden = true, .versionCheck = true,
     .blocksAsFrames = true, .panelBusModule = true},
    {.types = kT201, .wake = {.procedure = P::ExpanderSession}, .restartLine = RestartLine::Silent,
     .readyText = ReadyText::NotInRestart, .noScrambling = true, .restartHidden = true, .versionCheck = true,
     .blocksAsFrames = true, .panelBusModule = true, .unlock = FlashUnlock::Paged},
    {.types = kT166, .wake = {.procedure = P::PartReady, .deadlineMs = 500, .tries = 9},
     .restartLine = RestartLine::Starting, .readyText = ReadyText::None, .noScrambling = true,
     .secondGenPanel = true, .versionCheck = true,
     .servesExpanderFiles = true, .stopWhileWriting = true, .slowBlankCheck = true,
     .flash = FlashClass::SlowChecked},
    {.types = kT179, .wake = {.procedure = P::PartReady, .deadlineMs = 500, .tries = 7},
     .restartByResetRequest = true, .restartLine = RestartLine::Starting, .readyText = ReadyText::None,
     .noScrambling = true, .restartHidden = true, .versionCheck = true},
    {.types = kT208, .wake = {.procedure = P::PartReady, .baud = 115200, .deadlineMs = 400, .tries = 11},
     .partReadyProgress = true, .restartLine = RestartLine::Silent, .readyText = ReadyText::None,
     .noScrambling = true, .restartHidden = true, .memoryImage = true, .verifyByCompare = false,
     .versionCheck = true, .blocksAsFrames = true, .selfProgramming = {.awaited = false}, .slowBlankCheck = true,
     .flash = FlashClass::SlowChecked},
    {.types = kT210, .wake = {.procedure = P::PartReady, .baud = 115200, .deadlineMs = 400, .tries = 11},
     .partReadyProgress = true, .restartLine = RestartLine::Silent, .readyText = ReadyText::None,
     .noScrambling = true, .restartHidden = true, .versionCheck = true, .blocksAsFrames = true,
     .stopWhileWriting = true, .quickLongOperations = true},
    {.types = kT28, .wake = {.procedure = P::BusKeypad},
     .bus = {.greeting = BusGreeting::Standard, .greetingBaud = 4800}, .restartLine = RestartLine::PowerCycle,
     .speedTarget = {0x080B, 115200}, .noScrambling = true, .restartHidden = true, .memoryImage = true,
     .verifyByCompare = false, .versionCheck = true, .noOptionCheck = true,
     .selfProgramming = {DoneSignal::Ready, 4800, 15000}, .serialNumber = true,
     .writtenWithoutErase = true, .noFinishCommand = true, .startsAtBlock24 = true, .reconnectsAtOnce = true,
     .wokenAgainAfterProgramming = true},
    {.types = kT53, .wake = {.procedure = P::BusKeypad},
     .bus = {.greeting = BusGreeting::Challenge, .greetingBaud = 115200}, .serviceInstruction = kServiceFunction09,
     .restartLine = RestartLine::PowerCycle, .fullAutoByRestart = true},
    {.types = kT67, .wake = {.procedure = P::BusKeypad},
     .bus = {.start = BusStart::StartText, .startBaud = 1200, .startText = "Start ISP mode", .greeting = BusGreeting::Standard, .greetingBaud = 115200},
     .restartLine = RestartLine::PowerCycle},
    {.types = kT68, .wake = {.procedure = P::BusKeypad},
     .bus = {.greeting = BusGreeting::Challenge, .greetingBaud = 115200}, .restartLine = RestartLine::PowerCycle,
     .restartHidden = true},
    {.types = kT76, .wake = {.procedure = P::BusKeypad},
     .bus = {.start = BusStart::LongFiller, .startBaud = 9600, .greeting = BusGreeting::Standard, .greetingBaud = 115200},
     .restartLine = RestartLine::PowerCycle},
    {.types = kT79, .wake = {.procedure = P::BusKeypad},
     .bus = {.start = BusStart::LongFiller, .startBaud = 115200, .greeting = BusGreeting::Standard, .greetingBaud = 115200},
     .restartLine = RestartLine::PowerCycle, .fullAutoByRestart = true},
    {.types = kT80, .wake = {.procedure = P::BusKeypad},
     .bus = {.greeting = BusGreeting::Standard, .greetingBaud = 115200}, .restartLine = RestartLine::PowerCycle,
     .restartHidden = true},
    {.types = kT81, .wake = {.procedure = P::BusKeypad},
     .bus = {.greeting = BusGreeting::Attended, .greetingBaud = 4800}, .restartLine = RestartLine::PowerCycle,
     .restartHidden = true},
    {.types = kT89, .wake = {.procedure = P::BusKeypad},
     .bus = {.start = BusStart::StartText, .startBaud = 1200, .startText = "Start-ISP-mode", .greeting = BusGreeting::Standard, .greetingBaud = 115200},
     .restartLine = RestartLine::PowerCycle},
    {.types = kT90, .wake = {.procedure = P::BusKeypad},
     .bus = {.start = BusStart::WakeString, .startBaud = 4800, .greeting = BusGreeting::Standard, .greetingBaud = 4800},
     .restartLine = RestartLine::PowerCycle, .workingSpeed = {"Setting up RS 115200 bps", 115200, 200}},
    {.types = kT91, .wake = {.procedure = P::BusKeypad},
     .bus = {.start = BusStart::ShortFiller, .startBaud = 9600, .greeting = BusGreeting::Filler, .greetingBaud = 9600},
     .restartLine = RestartLine::PowerCycle},
    {.types = kT93, .wake = {.procedure = P::BusKeypad},
     .bus = {.start = BusStart::WakeString, .startBaud = 4800, .greeting = BusGreeting::Standard, .greetingBaud = 4800, .greetingKeepsPort = true},
     .restartLine = RestartLine::PowerCycle},
    {.types = kT94, .wake = {.procedure = P::BusKeypad},
     .bus = {.prelude = true, .rawPrelude = true, .start = BusStart::ShortFiller, .greeting = BusGreeting::Filler, .greetingBaud = 115200, .greetingKeepsPort = true},
     .restartLine = RestartLine::PowerCycle, .tagged = true, .directConnectionOffered = true},
    {.types = kT95, .wake = {.procedure = P::BusKeypad},
     .bus = {.prelude = true, .greeting = BusGreeting::Challenge, .greetingBaud = 115200},
     .serviceInstruction = kServiceFunction09, .restartLine = RestartLine::PowerCycle, .tagged = true,
     .versionCheck = true, .directConnectionOffered = true, .fullAutoByRestart = true},
    {.types = kT101, .wake = {.procedure = P::BusKeypad},
     .bus = {.greeting = BusGreeting::Attended, .greetingBaud = 9600}, .restartLine = RestartLine::PowerCycle,
     .restartHidden = true},
    {.types = kT109, .wake = {.procedure = P::BusKeypad},
     .bus = {.greeting = BusGreeting::Plain, .greetingBaud = 4800}, .restartLine = RestartLine::PowerCycle,
     .noScrambling = true, .restartHidden = true},
    {.types = kT113, .wake = {.procedure = P::BusKeypad},
     .bus = {.start = BusStart::ShortFiller, .greeting = BusGreeting::Filler, .greetingBaud = 115200, .greetingKeepsPort = true},
     .restartLine = RestartLine::PowerCycle},
    {.types = kT114, .wake = {.procedure = P::BusKeypad},
     .bus = {.greeting = BusGreeting::PowerCycle, .greetingBaud = 9600}, .restartHidden = true},
    {.types = kT118, .wake = {.procedure = P::BusKeypad},
     .bus = {.greeting = BusGreeting::Challenge, .greetingBaud = 4800}, .restartLine = RestartLine::PowerCycle,
     .speedTarget = {0x080B, 115200}, .restartHidden = true, .versionCheck = true, .serialNumber = true},
    {.types = kT119, .wake = {.procedure = P::BusKeypad},
     .bus = {.start = BusStart::LongFiller, .startBaud = 9600, .greeting = BusGreeting::Standard, .greetingBaud = 115200},
     .restartLine = RestartLine::PowerCycle, .memoryImage = true,
     .selfProgramming = {DoneSignal::Run, 115200}, .writesBlankBlocks = true, .noRestartAfterUpdate = true},
    {.types = kT124, .wake = {.procedure = P::BusKeypad},
     .bus = {.start = BusStart::LongFiller, .startBaud = 9600, .greeting = BusGreeting::Standard, .greetingBaud = 115200},
     .restartLine = RestartLine::PowerCycle, .memoryImage = true, .versionCheck = true,
     .selfProgramming = {DoneSignal::Run, 115200}, .writesBlankBlocks = true, .noRestartAfterUpdate = true},
    {.types = kT126, .wake = {.procedure = P::BusKeypad},
     .bus = {.start = BusStart::WakeString, .startBaud = 4800, .greeting = BusGreeting::Standard, .greetingBaud = 4800},
     .restartLine = RestartLine::PowerCycle, .speedTarget = {0x080B, 115200}, .slowModeOffered = true,
     .versionCheck = true},
    {.types = kT128, .wake = {.procedure = P::BusKeypad},
     .bus = {.start = BusStart::ShortFiller, .greeting = BusGreeting::Filler, .greetingBaud = 115200, .greetingKeepsPort = true},
     .restartLine = RestartLine::PowerCycle, .versionCheck = true},
    {.types = kT132, .wake = {.procedure = P::BusKeypad},
     .bus = {.start = BusStart::WakeString, .startBaud = 4800, .greeting = BusGreeting::Standard, .greetingBaud = 4800, .greetingKeepsPort = true},
     .restartLine = RestartLine::PowerCycle, .versionCheck = true},
    {.types = kT143, .wake = {.procedure = P::BusKeypad},
     .bus = {.start = BusStart::WakeString, .startBaud = 4800, .greeting = BusGreeting::Standard, .greetingBaud = 4800},
     .restartLine = RestartLine::PowerCycle, .workingSpeed = {"Setting up RS 115200 bps", 115200, 200},
     .versionCheck = true},
    {.types = kT30199, .wake = {.procedure = P::BusKeypad},
     .bus = {.start = BusStart::WakeString, .startBaud = 4800, .firstStartBaud = 19200, .alternativeStartAfter = 2, .greeting = BusGreeting::Standard, .greetingBaud = 4800, .greetingMs = 1500},
     .restartLine = RestartLine::PowerCycle, .workingSpeed = {"Setting up RS 19200 bps", 19200, 200},
     .versionCheck = true},
    {.types = kT240, .wake = {.procedure = P::RetrySpeeds, .baud = 57600, .restartBaud = 57600, .tries = 4},
     .restartLine = RestartLine::PowerCycle, .speedTarget = {0x080B, 115200}, .slowModeOffered = true,
     .memoryImage = true, .verifyByCompare = false, .versionCheck = true,
     .selfProgramming = {DoneSignal::ReadyThenRestart, 57600},
     .fullAutoByRestart = true, .writesBlankBlocks = true},
    {.types = kT254,
     .wake = {.procedure = P::RetrySpeeds, .restartBaud = 19200, .tries = 6, .bauds = kGenericBauds, .pairs = kGenericPairs254}},
    {.types = kT255,
     .wake = {.procedure = P::RetrySpeeds, .restartBaud = 9600, .tries = 6, .bauds = kGenericBauds, .pairs = kGenericPairs255, .firstIndex = 1}},
    {.types = kT138, .wake = kNoWake, .hid = true, .noScrambling = true, .memoryImage = true,
     .verifyByCompare = false, .versionCheck = true, .selfProgramming = {.limitMs = 30'000, .awaited = false},
     .returnAwaitedOnAttach = true},
    {.types = kT189, .wake = kNoWake, .restartLine = RestartLine::Starting, .hid = true, .noScrambling = true,
     .restartHidden = true, .memoryImage = true, .verifyByCompare = false, .versionCheck = true,
     .blocksAsFrames = true,
     .selfProgramming = {.limitMs = 45'000, .awaited = false}, .optionsUnguarded = true, .reconnectsAtOnce = true,
     .leavesUsbAfterUpdate = true, .returnAwaitedOnAttach = true},
    // Older loaders of the 131 group report 156.
    {.types = kT156, .wake = kNoWake, .versionCheck = true, .readAs = 131, .readAsFromVersion = "1.09 2017-09-18"},
};

// Types without a row: nothing is sent; from 134 up (as every listed type there but
// the generic loaders) the version check applies.
const DeviceProfile kUnlisted{.wake = kNoWake};
// Differs from kUnlisted in versionCheck alone. The boundary in its name has to agree with
// kFirstVersionChecked, which decides who gets this profile.
const DeviceProfile kUnlistedFrom134{.wake = kNoWake, .versionCheck = true};

// Every type number's row, resolved once: one byte per possible number, the row's
// index or one of the two marks of the unlisted profiles.
class ProfileTable {
 public:
  // Fills in the marks for every number first and lets the rows overwrite them afterwards. The
  // other way round, the marks would erase the rows.
  ProfileTable() {
    // Rows are numbered from 0 in one byte, and the two highest values are taken by the marks. The
    // check stops the build at 254 rows or more, before a row number could be mistaken for a mark
    // or wrap around.
    static_assert(std::size(kProfiles) < kUnlistedMark);
    // Example: 108 has no row and keeps 0xFE, 139 has none either and keeps 0xFF. Type 133 gets
    // 0xFE here too, but the row that lists it replaces the mark in the next loop.
    for (std::size_t t = 0; t < index_.size(); ++t) index_[t] = t >= kFirstVersionChecked ? kUnlistedFrom134Mark : kUnlistedMark;
    // The first row lists 1 and 58, so both entries become 0. If two rows named one number, the
    // later row would win silently.
    for (std::size_t r = 0; r < std::size(kProfiles); ++r)
      for (std::uint16_t t : kProfiles[r].types) index_[t] = static_cast<std::uint8_t>(r);
  }
  // Needs no range check, because a 16-bit index cannot go past the 0x10000 entries. An unknown
  // number is no error either: it yields one of the two unlisted profiles, so callers get a usable
  // reference for any input.
  const DeviceProfile& operator[](std::uint16_t type) const {
    const std::uint8_t i = index_[type];
    // Both marks must be sorted out before kProfiles is indexed, as they lie beyond its end.
    if (i == kUnlistedMark) return kUnlisted;
    if (i == kUnlistedFrom134Mark) return kUnlistedFrom134;
    return kProfiles[i];
  }

 private:
  // The first number whose unlisted types get the version check: 133 is still below it, 134 is
  // not.
  static constexpr std::size_t kFirstVersionChecked = 134;
  // Taken from the top of the byte's range because 0 is a real row number. The static_assert in
  // the constructor relies on kUnlistedMark being the smaller of the two.
  static constexpr std::uint8_t kUnlistedMark = 0xFE, kUnlistedFrom134Mark = 0xFF;
  // 65,536 bytes, one for each value of a 16-bit type. This spends memory to make a lookup two
  // array accesses, with no search through the lists.
  std::array<std::uint8_t, 0x10000> index_{};
};

}  // namespace

// The table is a function-local static: the first call builds it, the language makes that safe
// when several threads arrive together, and later calls just read. The number has to be mapped
// already, as no mapping takes place here. For 58 the table holds 0 and the result is
// kProfiles[0], the same object that type 1 gets, so two types can be compared by the address of
// their profile to see whether they share a row.
const DeviceProfile& profileOf(std::uint16_t mappedType) {
  static const ProfileTable table;
  return table[mappedType];
}

// The rows in table order, for callers that go through them all. The two unlisted profiles are not
// among them, so a type that is missing here still has a profile in profileOf.
std::span<const DeviceProfile> deviceProfiles() { return kProfiles; }

// Looks for the exact ordered pair, hardware first. Exchanging the arguments compiles without
// complaint but can change the answer: (140, 135) gives Allowed, (135, 140) gives None.
TypePairRule typePairRule(std::uint16_t hardware, std::uint16_t file) {
  for (const TypePair& p : kTypePairs)
    if (p.hardware == hardware && p.file == file) return p.rule;
  // None says that no special rule is listed, not that the types differ: hardware 5 with a file
  // for 5 ends here as well. Whether equal numbers fit is for the caller to decide.
  return TypePairRule::None;
}

// Takes the type as an identification record gives it, which need not be a number that has a
// profile row.
bool doubleTimingRecordType(std::uint16_t recordType) { return typeIn(recordType, kDoubleTimingRecords); }
bool singleTimingRecordType(std::uint16_t recordType) { return typeIn(recordType, kSingleTimingRecords); }

// Returns the version as text, and comparing it with a device's version is left to the caller.
// Type 195 falls in the range 194 to 197 and gives "2.04", while 193 has its own entry with
// "5.04".
std::string_view lowestRegionVersion(std::uint16_t type) {
  for (const RegionVersionRow& row : kLowestRegionVersions)
    if (type >= row.types.first && type <= row.types.last) return row.version;
  // An empty view means that no limit is listed for this type. It is not a version and must be
  // told apart before any comparison.
  return {};
}

// Hands out views of the static lists without copying, in the order in which they are written. A
// type may belong to several groups: 174 is in SmallPanels and in OptionalSmallPanelPair.
std::span<const std::uint16_t> typesOf(TypeGroup group) {
  // Without a default label, compilers that warn about unhandled enumerators can point here when
  // TypeGroup grows.
  switch (group) {
    // These 20 numbers are the types of the three rows marked smallPanel, those of 146, 148 and
    // 241. A type added to one of these rows has to be added to the list as well, for nothing ties
    // the two together.
    case TypeGroup::SmallPanels: return kSmallPanels;
    case TypeGroup::MidSizePlus: return kMidSizePlus;
    case TypeGroup::WirelessControllers: return kWireless;
    case TypeGroup::WirelessControllers915: return kWireless915;
    case TypeGroup::WirelessKeypads: return kWirelessKeypads;
    case TypeGroup::CommunicatorSystem: return kCommunicator;
    case TypeGroup::GprsModules: return kGprs;
    case TypeGroup::AccessControlBus: return kAccessControlBus;
    case TypeGroup::LargePanelBus: return kLargePanelBus;
    // Leaves out 199, which the group before it includes.
    case TypeGroup::LargePanelBusModules: return kLargePanelBusModules;
    case TypeGroup::OptionalSmallPanelPair: return kOptionalSmallPanelPair;
    case TypeGroup::NetworkCheckers: return kNetworkCheckerTypes;
    case TypeGroup::NetworkCheckerModules: return kNetworkCheckerModules;
    case TypeGroup::AccessControlController: return kAccessControlController;
    case TypeGroup::AccessControlModules: return kAccessControlModules;
  }
  // Reached when the value matches none of the cases, for instance after a cast from a number. The
  // result is an empty span, over which a loop does nothing.
  return {};
}

}  // namespace isp
