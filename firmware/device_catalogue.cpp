#include "firmware/device_catalogue.h"

#include <algorithm>
#include <array>

namespace isp {
namespace {

// Display names are ours (neutral family names); the chip notes name the controller
// so that two builds of one device can be told apart in the lists.
constexpr CatalogueEntry kCatalogue[] = {
    {1, "Alarm panel P-1", ""},
    {2, "Expander module X-2", ""},
    {3, "Monitoring card MC-3", ""},
    {4, "Test instrument TI-4", ""},
    {5, "Communication module CM-5", ""},
    {6, "Keypad K-6", ""},
    {7, "Alarm panel P-7", ""},
    {8, "Expander module X-8", ""},
    {9, "Monitoring card MC-9", ""},
    {10, "Test instrument TI-10", ""},
    {11, "Communication module CM-11", ""},
    {12, "Keypad K-12", ""},
    {13, "Alarm panel P-13", ""},
    {14, "Expander module X-14", ""},
    {15, "Monitoring card MC-15", ""},
    {16, "Test instrument TI-16", ""},
    {17, "Communication module CM-17", ""},
    {18, "Keypad K-18", ""},
    {19, "Keypad K-10", " (W78E058B)"},
    {20, "Expander module X-20", ""},
    {21, "Monitoring card MC-21", ""},
    {22, "Test instrument TI-22", ""},
    {23, "Communication module CM-23", ""},
    {24, "Keypad K-24", ""},
    {25, "Alarm panel P-25", ""},
    {26, "GPRS communication module GP-26", ""},
    {27, "Monitoring card MC-27", ""},
    {28, "Wireless keypad WK-28", ""},
    {29, "Communication module CM-29", ""},
    {30, "Keypad K-30", ""},
    {31, "Alarm panel P-31", ""},
    {32, "Expander module X-32", ""},
    {33, "Monitoring card MC-33", ""},
    {34, "Test instrument TI-34", ""},
    {35, "Communication module CM-35", ""},
    {36, "Keypad K-36", " (W78E365)"},
    {37, "Alarm panel P-37", ""},
    {38, "Expander module X-38", ""},
    {39, "Communicator module CS-39", ""},
    {40, "GSM module GM-2 SIM300/SIM900", ""},
    {41, "Communicator module CS-41", ""},
    {42, "GSM module GM-3 SIM300/SIM900", ""},
    {43, "Alarm panel P-43", ""},
    {44, "Expander module X-44", ""},
    {45, "Monitoring card MC-45", ""},
    {46, "Test instrument TI-46", ""},
    {47, "Communication module CM-47", ""},
    {48, "Keypad K-48", ""},
    {49, "Alarm panel P-49", ""},
    {50, "Expander module X-50", ""},
    {51, "Monitoring card MC-51", ""},
    {52, "Test instrument TI-52", ""},
    {53, "Communication module CM-53", ""},
    {54, "Keypad K-54", ""},
    {55, "Alarm panel P-55", ""},
    {56, "Keypad K-56", " (W78E365)"},
    {57, "Keypad K-57", " (W78E365)"},
    {58, "Keypad K-58", " (W78E365)"},
    {59, "Communication module CM-59", ""},
    {60, "Keypad K-60", ""},
    {61, "Keypad K-61", " (W78E365)"},
    {62, "Expander module X-62", ""},
    {63, "Monitoring card MC-63", ""},
    {64, "Test instrument TI-64", ""},
    {65, "Communication module CM-65", ""},
    {66, "Keypad K-66", ""},
    {67, "Transmitter module TR-5", " (STM8S105/205/207)"},
    {68, "Expander module X-68", ""},
    {69, "Monitoring card MC-69", ""},
    {70, "Test instrument TI-70", ""},
    {71, "Communication module CM-71", ""},
    {72, "Keypad K-72", ""},
    {73, "Alarm panel P-73", ""},
    {74, "Expander module X-74", ""},
    {75, "Monitoring card MC-75", ""},
    {76, "Test instrument TI-76", ""},
    {77, "Communication module CM-77", ""},
    {78, "Keypad K-78", ""},
    {79, "Alarm panel P-79", ""},
    {80, "Expander module X-80", ""},
    {81, "Monitoring card MC-81", ""},
    {82, "Test instrument TI-82", ""},
    {83, "Communication module CM-83", ""},
    {84, "Keypad K-84", ""},
    {85, "Alarm panel P-85", ""},
    {86, "Expander module X-86", ""},
    {87, "Monitoring card MC-87", ""},
    {88, "Test instrument TI-88", ""},
    {89, "Transmitter module TR-5", " (STM8S103)"},
    {90, "Keypad K-90", ""},
    {91, "Alarm panel P-91", ""},
    {92, "Expander module X-92", ""},
    {93, "Transmitter module TR-6", " (STM8S105)"},
    {94, "Test instrument TI-94", ""},
    {95, "Communication module CM-95", ""},
    {96, "Keypad K-96", ""},
    {97, "Alarm panel P-97", ""},
    {98, "Expander module X-98", ""},
    {99, "Monitoring card MC-99", ""},
    {100, "Communicator module CS-100", ""},
    {101, "Communication module CM-101", ""},
    {102, "Keypad K-102", ""},
    {103, "Alarm panel P-103", ""},
    {104, "Keypad K-10", " (Nuvoton W78E058)"},
    {105, "Communicator module CS-105", ""},
    {109, "Alarm panel P-109", ""},
    {110, "Expander module X-110", ""},
    {111, "Monitoring card MC-111", ""},
    {112, "Test instrument TI-112", ""},
    {113, "Communication module CM-113", ""},
    {114, "Keypad K-114", ""},
    {115, "Alarm panel P-115", ""},
    {116, "Expander module X-116", ""},
    {117, "Monitoring card MC-117", ""},
    {118, "Test instrument TI-118", ""},
    {119, "Communication module CM-119", ""},
    {120, "Keypad K-120", ""},
    {121, "Alarm panel P-121", ""},
    {122, "Expander module X-122", ""},
    {123, "Monitoring card MC-123", ""},
    {124, "Test instrument TI-124", ""},
    {125, "Communication module CM-125", ""},
    {126, "Keypad K-126", ""},
    {127, "Alarm panel P-127", ""},
    {128, "Expander module X-128", ""},
    {129, "Monitoring card MC-129", ""},
    {130, "Test instrument TI-130", ""},
    {131, "Mid-size alarm panel Plus MP-131", ""},
    {132, "Keypad K-132", ""},
    {133, "Alarm panel P-133", ""},
    {134, "Expander module X-134", ""},
    {135, "Monitoring card MC-135", ""},
    {136, "Test instrument TI-136", ""},
    {137, "GPRS communication module GP-137", ""},
    {138, "Keypad K-138", ""},
    {139, "Alarm panel P-139", ""},
    {140, "Expander module X-140", ""},
    {141, "Monitoring card MC-141", ""},
    {142, "Test instrument TI-142", ""},
    {143, "Communication module CM-143", ""},
    {144, "Keypad K-144", ""},
    {146, "Small alarm panel board SP-146", ""},
    {147, "Small alarm panel board SP-147", ""},
    {148, "Small alarm panel board SP-148", ""},
    {149, "Communication module CM-149", ""},
    {150, "Keypad K-150", ""},
    {151, "Alarm panel P-151", ""},
    {152, "Small alarm panel board SP-152", ""},
    {153, "Small alarm panel board SP-153", ""},
    {154, "Mid-size alarm panel Plus MP-154", ""},
    {157, "Wireless system controller WC-157", ""},
    {158, "Wireless system controller WC-158", ""},
    {159, "Access-control module AC-159", ""},
    {160, "Test instrument TI-160", ""},
    {161, "Communication module CM-161", ""},
    {162, "Keypad K-162", ""},
    {163, "Alarm panel P-163", ""},
    {165, "Monitoring card MC-165", ""},
    {166, "Test instrument TI-166", ""},
    {167, "Communication module CM-167", ""},
    {168, "Keypad K-168", ""},
    {169, "Small alarm panel board SP-169", ""},
    {170, "Small alarm panel board SP-170", ""},
    {171, "Small alarm panel board SP-171", ""},
    {172, "Small alarm panel board SP-172", ""},
    {173, "Small alarm panel board SP-173", ""},
    {174, "Small alarm panel board SP-174", ""},
    {175, "Small alarm panel board SP-175", ""},
    {176, "Wireless keypad WK-176", ""},
    {178, "Test instrument TI-178", ""},
    {179, "Communication module CM-179", ""},
    {189, "Access-control module AC-189", ""},
    {190, "Access-control module AC-190", ""},
    {191, "Mid-size alarm panel Plus MP-191", ""},
    {193, "Large panel bus expander EX-193", ""},
    {194, "Large panel bus expander EX-194", ""},
    {195, "Large panel bus expander EX-195", ""},
    {196, "Large panel bus expander EX-196", ""},
    {197, "Large panel bus expander EX-197", ""},
    {198, "Large panel bus expander EX-198", ""},
    {199, "Large panel bus expander EX-199", ""},
    {200, "Large panel bus expander EX-200", ""},
    {201, "Large panel bus expander EX-201", ""},
    {202, "Large panel bus expander EX-202", ""},
    {203, "Large panel bus expander EX-203", ""},
    {204, "Large panel bus expander EX-204", ""},
    {205, "Large panel bus expander EX-205", ""},
    {206, "Large panel bus expander EX-206", ""},
    {207, "Large panel bus expander EX-207", ""},
    {208, "Test instrument TI-208", ""},
    {209, "Communication module CM-209", ""},
    {210, "Keypad K-210", ""},
    {211, "Alarm panel P-211", ""},
    {212, "Expander module X-212", ""},
    {213, "Monitoring card MC-213", ""},
    {214, "Test instrument TI-214", ""},
    {215, "Communication module CM-215", ""},
    {216, "Keypad K-216", ""},
    {217, "Access-control module AC-217", ""},
    {218, "Wireless controller WC-218 (915 MHz)", ""},
    {219, "Wireless controller WC-219 (915 MHz)", ""},
    {220, "Test instrument TI-220", ""},
    {223, "Alarm panel P-223", ""},
    {224, "Expander module X-224", ""},
    {225, "Access-control module AC-225", ""},
    {226, "Access-control module AC-226", ""},
    {227, "Communication module CM-227", ""},
    {228, "Keypad K-228", ""},
    {233, "Communication module CM-233", ""},
    {234, "Keypad K-234", ""},
    {235, "Alarm panel P-235", ""},
    {236, "Expander module X-236", ""},
    {237, "Monitoring card MC-237", ""},
    {238, "Test instrument TI-238", ""},
    {239, "Communication module CM-239", ""},
    {240, "Keypad K-240", ""},
    {241, "Small alarm panel board SP-241", ""},
    {242, "Small alarm panel board SP-242", ""},
    {243, "Small alarm panel board SP-243", ""},
    {244, "Small alarm panel board SP-244", ""},
    {245, "Small alarm panel board SP-245", ""},
    {246, "Small alarm panel board SP-246", ""},
    {247, "Small alarm panel board SP-247", ""},
    {248, "Small alarm panel board SP-248", ""},
    {254, "Generic 24 MHz device", ""},
    {255, "Generic 12 MHz device", ""},
    {262, "Test instrument TI-262", ""},
};
static_assert(std::size(kCatalogue) == 227);

constexpr std::array<std::string_view, 25> kLanguageKeywords = {
    "POLISH",    "ENGLISH", "UKRAINIAN", "RUSSIAN",   "GERMAN",  "SLOVAK",   "ITALIAN",
    "CZECH",     "HUNGARIAN", "DUTCH",   "IRELAND",   "NORWEGIAN", "DANISH", "ICELANDIC",
    "GREEK",     "FRENCH",  "SPANISH",   "PORTUGUESE", "FINNISH", "SLOVENIAN", "SWEDISH",
    "TURKISH",   "ROMANIAN", "ESTONIAN", "BULGARIAN"};

const CatalogueEntry* findEntry(DeviceType type) {
  const auto* end = std::end(kCatalogue);
  const auto* it = std::lower_bound(std::begin(kCatalogue), end, type,
                                    [](const CatalogueEntry& e, DeviceType t) { return e.code < t; });
  return (it != end && it->code == type) ? it : nullptr;
}

}  // namespace

std::span<const CatalogueEntry> catalogueEntries() { return kCatalogue; }

ShortString DeviceCatalogue::CatalogueName(DeviceType& type) {
  chipNote_.clear();
  const CatalogueEntry* e = findEntry(type);
  if (!e) {
    type = 0;
    return "???";
  }
  chipNote_ = e->chipNote;
  return e->name;
}

std::vector<DeviceType> DeviceCatalogue::knownTypes() {
  std::vector<DeviceType> out;
  // 512: the Choose device list has always offered this range, wider than any code.
  for (unsigned t = 1; t <= 512; ++t) {
    DeviceType probe = static_cast<DeviceType>(t);
    CatalogueName(probe);
    if (probe == t) out.push_back(probe);
  }
  return out;
}

std::span<const std::string_view> languageKeywords() { return kLanguageKeywords; }

void LanguageFromText(const ShortString& text, LanguageCode& code) {
  std::string upper = text;
  for (char& c : upper)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  for (std::size_t i = 0; i < kLanguageKeywords.size(); ++i)
    if (upper.find(kLanguageKeywords[i]) != std::string::npos) code = static_cast<LanguageCode>(i);
}

}  // namespace isp
