/*
 * Holds the fixed table of device types and answers questions about it: by code, as a whole, or as
 * the list of codes a user may choose from. Lookups by code go through one binary search, so the
 * table must stay sorted by code. CatalogueName returns the name and leaves the matching chip note
 * in the catalogue object, where it stays only until the next lookup; knownTypes runs on the same
 * lookup and so replaces that note too. A separate keyword table turns free text into a language
 * code, with the position in the table serving as the code.
 */
#include "firmware/device_catalogue.h"

#include <algorithm>
#include <array>

namespace isp {
namespace {

// The Choose device list has always offered the numbers up to this one, wider than
// any code.
constexpr unsigned kLastChoosableNumber = 512;

// Display names are ours (neutral family names); the chip notes name the controller
// so that two builds of one device can be told apart in the lists. The family in a
// name follows how the updater reaches and treats the device; where that says too
// little, the name stays a plain "Module M-n" rather than a guess that could send a
// technician looking for the wrong device.
constexpr CatalogueEntry kCatalogue[] = {
    {1, "Keypad KP-1", ""},
    {2, "Alarm panel AP-2", ""},
    {3, "Module M-3", ""},
    {4, "Alarm panel board PB-4", ""},
    {5, "Module M-5", ""},
    {6, "Keypad KP-6", ""},
    {7, "Keypad KP-7", ""},
    {8, "Module M-8", ""},
    {9, "Keypad KP-9", ""},
    {10, "Module M-10", ""},
    {11, "Communication module CM-11 (modem)", ""},
    {12, "GSM module GM-12", ""},
    {13, "Module M-13", ""},
    {14, "Monitoring card MC-14", ""},
    {15, "Monitoring card MC-15", ""},
    {16, "Monitoring card MC-16", ""},
    {17, "Module M-17", ""},
    {18, "Module M-18", ""},
    {19, "Keypad KP-19/104", " (W78E058B)"},
    {20, "Monitoring card MC-20", ""},
    {21, "Module M-21", ""},
    {22, "Module M-22", ""},
    {23, "Module M-23", ""},
    {24, "Module M-24", ""},
    {25, "GSM module GM-25", ""},
    {26, "GPRS module GP-26", ""},
    {27, "GSM module GM-27", ""},
    {28, "Wireless keypad WK-28", ""},
    {29, "GSM module GM-29", ""},
    {30, "GSM module GM-30", ""},
    {31, "Module M-31", ""},
    {32, "Module M-32", ""},
    {33, "GSM module GM-33", ""},
    {34, "Communication module CM-34", ""},
    {35, "Module M-35", ""},
    {36, "GSM module GM-36", " (W78E365)"},
    {37, "GSM module GM-37", ""},
    {38, "Wireless keypad WK-38", ""},
    {39, "Communicator system ETH/PSTN CS-39", ""},
    {40, "GSM module GM-40 SIM300/SIM900", ""},
    {41, "Communicator system module CS-41", ""},
    {42, "GSM module GM-42 SIM300/SIM900", ""},
    {43, "USB-serial module US-43", ""},
    {44, "Alarm panel board PB-44", ""},
    {45, "Alarm panel AP-45", ""},
    {46, "Module M-46", ""},
    {47, "Module M-47", ""},
    {48, "Module M-48", ""},
    {49, "Module M-49", ""},
    {50, "Module M-50", ""},
    {51, "Module M-51", ""},
    {52, "Module M-52", ""},
    {53, "Bus keypad BK-53", ""},
    {54, "Bus keypad BK-54", ""},
    {55, "Bus keypad BK-55", ""},
    {56, "Keypad KP-56", " (W78E365)"},
    {57, "Keypad KP-57", " (W78E365)"},
    {58, "Keypad KP-58", " (W78E365)"},
    {59, "Monitoring card MC-59", ""},
    {60, "Monitoring card MC-60", ""},
    {61, "GSM module GM-61", " (W78E365)"},
    {62, "Module M-62", ""},
    {63, "Module M-63", ""},
    {64, "Module M-64", ""},
    {65, "Module M-65", ""},
    {66, "Keypad KP-66", ""},
    {67, "Bus keypad BK-67/89", " (STM8S105/205/207)"},
    {68, "Bus keypad BK-68", ""},
    {69, "Bus keypad BK-69", ""},
    {70, "Bus keypad BK-70", ""},
    {71, "Bus keypad BK-71", ""},
    {72, "Bus keypad BK-72", ""},
    {73, "Bus keypad BK-73", ""},
    {74, "Bus keypad BK-74", ""},
    {75, "Bus keypad BK-75", ""},
    {76, "Bus keypad BK-76", ""},
    {77, "Bus keypad BK-77", ""},
    {78, "Bus keypad BK-78", ""},
    {79, "Bus keypad BK-79", ""},
    {80, "Bus keypad BK-80", ""},
    {81, "Bus keypad BK-81", ""},
    {82, "Bus keypad BK-82", ""},
    {83, "Bus keypad BK-83", ""},
    {84, "Bus keypad BK-84", ""},
    {85, "Bus keypad BK-85", ""},
    {86, "Module M-86", ""},
    {87, "USB-serial module US-87", ""},
    {88, "Bus keypad BK-88", ""},
    {89, "Bus keypad BK-67/89", " (STM8S103)"},
    {90, "Bus keypad BK-90", ""},
    {91, "Bus keypad BK-91", ""},
    {92, "Module M-92", ""},
    {93, "Bus keypad BK-93", " (STM8S105)"},
    {94, "Bus keypad BK-94", ""},
    {95, "Bus keypad BK-95", ""},
    {96, "USB-serial module US-96", ""},
    {97, "Bus keypad BK-97", ""},
    {98, "USB-serial module US-98", ""},
    {99, "Communication module CM-99", ""},
    {100, "Communicator system ETH/PSTN CS-100", ""},
    {101, "Bus keypad BK-101", ""},
    {102, "Module M-102", ""},
    {103, "Module M-103", ""},
    {104, "Keypad KP-19/104", " (Nuvoton W78E058)"},
    {105, "Communicator system module CS-105", ""},
    {109, "Bus keypad BK-109", ""},
    {110, "Alarm panel board PB-110", ""},
    {111, "Bus keypad BK-111", ""},
    {112, "Bus keypad BK-112", ""},
    {113, "Bus keypad BK-113", ""},
    {114, "Bus keypad BK-114", ""},
    {115, "Bus keypad BK-115", ""},
    {116, "Module M-116", ""},
    {117, "Module M-117", ""},
    {118, "Wireless keypad WK-118", ""},
    {119, "Bus keypad BK-119", ""},
    {120, "Bus keypad BK-120", ""},
    {121, "Bus keypad BK-121", ""},
    {122, "Bus keypad BK-122", ""},
    {123, "Bus keypad BK-123", ""},
    {124, "Bus keypad BK-124", ""},
    {125, "Bus keypad BK-125", ""},
    {126, "Bus keypad BK-126", ""},
    {127, "Module M-127", ""},
    {128, "Bus keypad BK-128", ""},
    {129, "Bus keypad BK-129", ""},
    {130, "USB-serial module US-130", ""},
    {131, "Mid-size Plus alarm panel MP-131", ""},
    {132, "Bus keypad BK-132", ""},
    {133, "Bus keypad BK-133", ""},
    {134, "Wireless keypad WK-134", ""},
    {135, "Module M-135", ""},
    {136, "Bus keypad BK-136", ""},
    {137, "GPRS module GP-137", ""},
    {138, "USB HID module UH-138", ""},
    {139, "Module M-139", ""},
    {140, "Module M-140", ""},
    {141, "USB HID module UH-141", ""},
    {142, "USB HID module UH-142", ""},
    {143, "Bus keypad BK-143", ""},
    {144, "Mid-size alarm panel MP-144", ""},
    {146, "Small alarm panel SP-146", ""},
    {147, "Small alarm panel SP-147", ""},
    {148, "Small alarm panel SP-148", ""},
    {149, "Bus keypad BK-149", ""},
    {150, "Bus keypad BK-150", ""},
    {151, "Wireless keypad WK-151", ""},
    {152, "Small alarm panel SP-152", ""},
    {153, "Small alarm panel SP-153", ""},
    {154, "Mid-size Plus alarm panel MP-154", ""},
    {157, "Wireless controller WC-157 (868 MHz)", ""},
    {158, "Wireless controller WC-158 (868 MHz)", ""},
    {159, "Access-control keypad AK-159", ""},
    {160, "GPRS module GP-160", ""},
    {161, "Module M-161", ""},
    {162, "GPRS module GP-162", ""},
    {163, "GPRS module GP-163", ""},
    {165, "Communication module CM-165", ""},
    {166, "Large alarm panel gen. 2 LP-166", ""},
    {167, "Large alarm panel gen. 2 LP-167", ""},
    {168, "Large alarm panel gen. 2 LP-168", ""},
    {169, "Small alarm panel SP-169", ""},
    {170, "Small alarm panel SP-170", ""},
    {171, "Small alarm panel SP-171", ""},
    {172, "Small alarm panel SP-172", ""},
    {173, "Small alarm panel SP-173", ""},
    {174, "Small alarm panel SP-174", ""},
    {175, "Small alarm panel SP-175", ""},
    {176, "Wireless keypad WK-176", ""},
    {178, "Module M-178", ""},
    {179, "Test instrument TI-179", ""},
    {189, "Access-control module AC-189", ""},
    {190, "Access-control module AC-190", ""},
    {191, "Mid-size Plus alarm panel MP-191", ""},
    {193, "Large panel bus expander BX-193", ""},
    {194, "Large panel bus expander BX-194", ""},
    {195, "Large panel bus expander BX-195", ""},
    {196, "Large panel bus expander BX-196", ""},
    {197, "Large panel bus expander BX-197", ""},
    {198, "Large panel bus expander BX-198", ""},
    {199, "Large panel bus converter BX-199", ""},
    {200, "Large panel bus expander BX-200", ""},
    {201, "Large panel bus expander BX-201", ""},
    {202, "Large panel bus expander BX-202", ""},
    {203, "Large panel bus expander BX-203", ""},
    {204, "Large panel bus expander BX-204", ""},
    {205, "Large panel bus expander BX-205", ""},
    {206, "Large panel bus expander BX-206", ""},
    {207, "Large panel bus expander BX-207", ""},
    {208, "Bus module BM-208", ""},
    {209, "Small panel system module SM-209", ""},
    {210, "Bus module BM-210", ""},
    {211, "Bus module BM-211", ""},
    {212, "Bus module BM-212", ""},
    {213, "Bus module BM-213", ""},
    {214, "Bus module BM-214", ""},
    {215, "Small panel system module SM-215", ""},
    {216, "Small panel system module SM-216", ""},
    {217, "Access-control module AC-217", ""},
    {218, "Wireless controller WC-218 (915 MHz)", ""},
    {219, "Wireless controller WC-219 (915 MHz)", ""},
    {220, "Small panel system module SM-220", ""},
    {223, "Small panel system module SM-223", ""},
    {224, "Small panel system module SM-224", ""},
    {225, "Access-control module AC-225", ""},
    {226, "Access-control module AC-226", ""},
    {227, "Monitoring card MC-227", ""},
    {228, "Bus module BM-228", ""},
    {233, "Bus module BM-233", ""},
    {234, "Bus module BM-234", ""},
    {235, "Bus module BM-235", ""},
    {236, "Bus module BM-236", ""},
    {237, "Bus module BM-237", ""},
    {238, "Bus module BM-238", ""},
    {239, "Bus keypad BK-239", ""},
    {240, "Module M-240", ""},
    {241, "Small alarm panel SP-241 (dual CPU)", ""},
    {242, "Small alarm panel SP-242", ""},
    {243, "Small alarm panel SP-243 (dual CPU)", ""},
    {244, "Small alarm panel SP-244", ""},
    {245, "Small alarm panel SP-245 (dual CPU)", ""},
    {246, "Small alarm panel SP-246", ""},
    {247, "Small alarm panel SP-247 (dual CPU)", ""},
    {248, "Small alarm panel SP-248", ""},
    {254, "Generic 24 MHz device", ""},
    {255, "Generic 12 MHz device", ""},
    {262, "USB HID module UH-262", ""},
};
// Catches a row dropped or added by accident, but checks neither order nor duplicates. A new
// device needs its row at the sorted place as well as a new count here.
static_assert(std::size(kCatalogue) == 227);

// The position is the language code: POLISH is 0, ENGLISH 1, BULGARIAN 24. Inserting or reordering
// a keyword renumbers those behind it, so new ones belong at the end, with the array size raised.
// The size must match the list: too few keywords would still compile and leave empty entries at
// the end, and an empty keyword is found in every text. Keywords must be upper case, because the
// text is raised to upper case before the search.
constexpr std::array<std::string_view, 25> kLanguageKeywords = {
    "POLISH",    "ENGLISH", "UKRAINIAN", "RUSSIAN",   "GERMAN",  "SLOVAK",   "ITALIAN",
    "CZECH",     "HUNGARIAN", "DUTCH",   "IRELAND",   "NORWEGIAN", "DANISH", "ICELANDIC",
    "GREEK",     "FRENCH",  "SPANISH",   "PORTUGUESE", "FINNISH", "SLOVENIAN", "SWEDISH",
    "TURKISH",   "ROMANIAN", "ESTONIAN", "BULGARIAN"};

// Returns a pointer into the static table, so it stays valid for the whole run and nobody frees
// it; null means that no row has exactly this code.
const CatalogueEntry* findEntry(DeviceType type) {
  const auto* end = std::end(kCatalogue);
  // Binary search for the first row whose code is not below `type`. It relies on ascending codes:
  // a row out of order could make itself or its neighbours impossible to find, with no error
  // raised.
  const auto* it = std::lower_bound(std::begin(kCatalogue), end, type,
                                    [](const CatalogueEntry& e, DeviceType t) { return e.code < t; });
  // The search gives a position even for a code in a gap, so equality must be checked: 106 lands
  // on the row for 109 and yields null. A code above 262 lands on `end`, which must be ruled out
  // before it is dereferenced; 0 lands on the row for 1 and fails the comparison.
  return (it != end && it->code == type) ? it : nullptr;
}

}  // namespace

// A view of the static table, not a copy; it remains valid for the life of the program.
std::span<const CatalogueEntry> catalogueEntries() { return kCatalogue; }

// `type` is both input and output, so a caller that still needs an unknown code must pass a copy,
// as ReadFiles does with the file type of the working image.
ShortString DeviceCatalogue::CatalogueName(DeviceType& type) {
  // Cleared before the search, so that an unknown type cannot leave the previous device's note
  // behind for ChipNote().
  chipNote_.clear();
  const CatalogueEntry* e = findEntry(type);
  if (!e) {
    // Zero is no code in the table, which lets a caller tell a failed lookup from a good one
    // without comparing names.
    type = 0;
    return "???";
  }
  // The note brings its own leading blank and brackets, so callers can append it directly to a
  // label. It is what separates rows that share a name, such as 19 and 104, or 67 and 89.
  chipNote_ = e->chipNote;
  return e->name;
}

// Finds the codes by trying each number through CatalogueName. As a side effect the stored chip
// note is lost: the last number tried, 512, has no row, so ChipNote() is empty afterwards. Read a
// note that is still needed before calling this.
std::vector<DeviceType> DeviceCatalogue::knownTypes() {
  std::vector<DeviceType> out;
  // Starts at 1 because 0 would pass the test below: the lookup turns it into 0, which looks
  // unchanged. A row with a code above the upper limit would be found by name but be missing from
  // this list.
  for (unsigned t = 1; t <= kLastChoosableNumber; ++t) {
    // A copy, since the lookup may overwrite its argument and the loop still needs the number it
    // tried.
    DeviceType probe = static_cast<DeviceType>(t);
    CatalogueName(probe);
    // A known code comes back as it went in, 105 as 105; the gap at 106 comes back as 0 and is
    // skipped.
    if (probe == t) out.push_back(probe);
  }
  return out;
}

std::span<const std::string_view> languageKeywords() { return kLanguageKeywords; }

// Because no match leaves `code` untouched, the caller must give it a meaningful value beforehand.
// Keywords match anywhere in the text, inside longer words too.
void LanguageFromText(const ShortString& text, LanguageCode& code) {
  std::string upper = text;
  // Plain arithmetic on a to z keeps the result independent of the locale and leaves other bytes,
  // accented letters included, as they are.
  for (char& c : upper)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  // Runs through the whole table without stopping at a hit. Table order decides, not the order in
  // the text: "English/Polish" and "Polish/English" both set 0 first and then 1, so both end as
  // ENGLISH.
  for (std::size_t i = 0; i < kLanguageKeywords.size(); ++i)
    if (upper.find(kLanguageKeywords[i]) != std::string::npos) code = static_cast<LanguageCode>(i);
}

}  // namespace isp
