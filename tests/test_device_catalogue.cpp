/*
 * Checks the tables behind device identification: type codes to names and chip notes, text to a
 * language code, and fingerprints to legacy versions. Whole tables are held against counts and
 * ranges, single rows against known answers. For the version lookup, format3Record builds an input
 * record and text builds the expected answer; an intact record must win over the fingerprint. A
 * catalogue object remembers the chip note of its last lookup, so ChipNote belongs to the
 * CatalogueName call just before it.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "firmware/device_catalogue.h"
#include "firmware/identification.h"
#include "firmware/legacy_version.h"

namespace isp {
namespace {

// Both ends of a range count, and the ranges must stay in ascending order because the result is
// compared element by element. They add up to the 227 entries expected below: 169 codes up to 176,
// 55 from 178 to 248, then 254, 255 and 262.
std::vector<DeviceType> definedCodes() {
  std::vector<DeviceType> v;
  auto range = [&](int a, int b) {
    for (int t = a; t <= b; ++t) v.push_back(static_cast<DeviceType>(t));
  };
  range(1, 105); range(109, 144); range(146, 154); range(157, 163); range(165, 176);
  range(178, 179); range(189, 191); range(193, 220); range(223, 228); range(233, 248);
  range(254, 255); range(262, 262);
  return v;
}

TEST(DeviceCatalogue, KnowsExactlyTheDefinedCodes) {
  DeviceCatalogue cat;
  EXPECT_EQ(cat.knownTypes(), definedCodes());
  EXPECT_EQ(catalogueEntries().size(), 227u);
}

// The lookup takes the type by reference and may overwrite it, so out is the value it must leave
// behind: 513 is unknown and becomes 0, while 262 stays 262.
struct NameCase {
  DeviceType in;
  DeviceType out;
  bool unknown;
  const char* chipNote;
};

TEST(DeviceCatalogue, NameLookupZeroesUnknownTypesAndSetsChipNote) {
  const NameCase cases[] = {
      {0, 0, true, ""},     {106, 0, true, ""},  {262, 262, false, ""}, {513, 0, true, ""},
      {19, 19, false, " (W78E058B)"},           {104, 104, false, " (Nuvoton W78E058)"},
      {67, 67, false, " (STM8S105/205/207)"},   {89, 89, false, " (STM8S103)"},
      {93, 93, false, " (STM8S105)"},           {58, 58, false, " (W78E365)"},
      {146, 146, false, ""},
  };
  DeviceCatalogue cat;
  for (const auto& c : cases) {
    DeviceType t = 19;  // leave a chip note behind first: every lookup must reset it
    cat.CatalogueName(t);
    t = c.in;
    const ShortString name = cat.CatalogueName(t);
    EXPECT_EQ(t, c.out) << c.in;
    EXPECT_EQ(name == "???", c.unknown) << c.in;
    EXPECT_EQ(cat.ChipNote(), c.chipNote) << c.in;
  }
}

TEST(DeviceCatalogue, ChipNotesAreTheTenKnownOnesAndNamesFit) {
  std::set<DeviceType> withNote;
  for (const auto& e : catalogueEntries()) {
    EXPECT_LE(std::string(e.name).size(), 42u) << e.code;
    EXPECT_FALSE(std::string(e.name).empty());
    // An empty note means the type has none. Any other starts with a space that counts towards the
    // limit: " (STM8S105/205/207)" is exactly 19 characters.
    if (*e.chipNote) {
      withNote.insert(e.code);
      EXPECT_EQ(e.chipNote[0], ' ');
      EXPECT_LE(std::string(e.chipNote).size(), 19u);
    }
  }
  EXPECT_EQ(withNote, (std::set<DeviceType>{19, 36, 56, 57, 58, 61, 67, 89, 93, 104}));
}

TEST(DeviceCatalogue, TwinsShareANameAndGsmModuleCarriesTheModemPair) {
  DeviceCatalogue cat;
  DeviceType a = 19, b = 104, c = 67, d = 89, gsm = 40;
  EXPECT_EQ(cat.CatalogueName(a), cat.CatalogueName(b));
  EXPECT_EQ(cat.CatalogueName(c), cat.CatalogueName(d));
  EXPECT_NE(cat.CatalogueName(gsm).find("SIM300/SIM900"), std::string::npos);
}

TEST(DeviceCatalogue, TwoCataloguesKeepTheirOwnChipNote) {
  DeviceCatalogue one, two;
  DeviceType a = 19, b = 1;
  one.CatalogueName(a);
  // The second lookup has no chip note. If the two objects shared that state, it would wipe the
  // note that the first lookup left in one.
  two.CatalogueName(b);
  EXPECT_EQ(one.ChipNote(), " (W78E058B)");
  EXPECT_EQ(two.ChipNote(), "");
}

TEST(LanguageFromText, LastKeywordInTableOrderWins) {
  struct Case {
    const char* text;
    LanguageCode start;
    LanguageCode want;
  } cases[] = {
      {"v1.00 ENGLISH GERMAN", kNoLanguage, 4},
      {"GERMAN then ENGLISH", kNoLanguage, 4},
      {"firmware slovenian", kNoLanguage, 19},
      {"no language here", 7, 7},
      {"Polish", kNoLanguage, 0},
      {"BULGARIAN", 3, 24},
      {"irelanD", kNoLanguage, 10},
  };
  for (const auto& c : cases) {
    LanguageCode code = c.start;
    // The code is an in-out argument: text without a keyword leaves it alone (7 stays 7), and a
    // match replaces it (3 becomes 24). With two keywords the table order decides, so ENGLISH and
    // GERMAN give 4 whichever comes first.
    LanguageFromText(c.text, code);
    EXPECT_EQ(code, c.want) << c.text;
  }
  EXPECT_EQ(languageKeywords().size(), 25u);
}

TEST(LegacyVersionTable, CoversEveryVersionAtBothClocksOnce) {
  const auto table = LegacyVersionTable();
  ASSERT_EQ(table.size(), 1080u);
  std::set<std::uint16_t> codes;
  std::set<LegacyFingerprint> prints;
  for (const auto& r : table) {
    codes.insert(r.code);
    prints.insert(r.fingerprint);
    // Bit 15 is the clock and the next three bits stay clear; the version digits follow, one to a
    // nibble. So 0x8201 is 2.01 at 24 MHz and 0x0102 is 1.02 at 12 MHz.
    EXPECT_EQ(r.code & 0x7000, 0);
    const unsigned major = (r.code >> 8) & 0xF, hi = (r.code >> 4) & 0xF, low = r.code & 0xF;
    EXPECT_TRUE(major >= 1 && major <= 9 && hi <= 5 && low <= 9) << std::hex << r.code;
  }
  // The digit limits allow 9 * 6 * 10 versions at two clocks, 1080 codes in all, so 1080 different
  // ones leave no combination out.
  EXPECT_EQ(codes.size(), 1080u);
  EXPECT_EQ(prints.size(), 1080u);
  EXPECT_EQ(prints.count(kPrototypeFingerprint), 0u);
}

TEST(LegacyVersionTable, KnownRows) {
  EXPECT_EQ(legacyVersionCode(0), 0x8201);
  EXPECT_EQ(legacyVersionCode(34), 0x8620);
  EXPECT_EQ(legacyVersionCode(65403), 0x0102);
  EXPECT_EQ(legacyVersionCode(65404), 0x8958);
}

// A version text starts with a zero byte and the class byte; the readable part begins at the third
// character.
ShortString text(IdentificationClass c, const std::string& rest) {
  return ShortString{'\0', static_cast<char>(c)} + rest;
}

TEST(LegacyVersionLookup, FingerprintResults) {
  struct Case {
    LegacyFingerprint fp;
    ShortString want;
    bool clock24;
  } cases[] = {
      {0, text(IdentificationClass::LegacyVersion, "2.01 24MHz"), true},
      {65403, text(IdentificationClass::LegacyVersion, "1.02 12MHz"), false},
      {65404, text(IdentificationClass::LegacyVersion, "9.58 24MHz"), true},
      {kPrototypeFingerprint, text(IdentificationClass::Prototype, "prototype"), true},
  };
  for (const auto& c : cases) {
    const auto r = LegacyVersionLookup("", c.fp);
    EXPECT_EQ(r.id.versionText, c.want) << c.fp;
    EXPECT_EQ(r.clock24MHz, c.clock24) << c.fp;
    EXPECT_EQ(r.id.languageCode, kNoLanguage);
  }
  // A fingerprint nobody used.
  LegacyFingerprint unused = 1;
  while (legacyVersionCode(unused) || unused == kPrototypeFingerprint) ++unused;
  // The search above can rely on code 0 meaning "no row", since a real version has a major digit
  // of at least 1.
  EXPECT_EQ(LegacyVersionLookup("", unused).id.versionText, text(IdentificationClass::Unknown, "unknown"));
}

// Lays out 64 bytes: format 3, type, 16 bytes of body, 32 of name, then at offset 50 the low byte
// of the sum over offsets 1 to 17. The name is outside the sum. The body must be exactly 16
// characters, or the fields after it shift.
std::string format3Record(DeviceType type, const std::string& body, const std::string& name) {
  std::string r(64, '\0');
  r[0] = 3;
  r[1] = static_cast<char>(type);
  r.replace(2, 16, body);
  std::string padded = name;
  padded.resize(32, ' ');
  r.replace(18, 32, padded);
  unsigned sum = 0;
  for (int i = 1; i <= 17; ++i) sum += static_cast<std::uint8_t>(r[i]);
  r[50] = static_cast<char>(sum);
  return r;
}

TEST(LegacyVersionLookup, ValidRecordBWinsOverTheTable) {
  const std::string rec = format3Record(28, "3.14 2015-06-30 ", "GREEK keypad");
  const auto r = LegacyVersionLookup(rec, 0);  // 0 is in the table (2.01)
  EXPECT_EQ(classOf(r.id.versionText), IdentificationClass::FromRecord);
  EXPECT_EQ(r.id.declaredType, 28);
  EXPECT_EQ(r.id.languageCode, 14);
  EXPECT_TRUE(r.clock24MHz);
  // A broken record B falls back to the fingerprint.
  std::string broken = rec;
  // Flipping one bit of the stored sum is enough to make it disagree with the bytes it covers.
  broken[50] ^= 1;
  EXPECT_EQ(LegacyVersionLookup(broken, 0).id.versionText, text(IdentificationClass::LegacyVersion, "2.01 24MHz"));
}

TEST(LegacyFingerprint, RunningSumMatchesHandComputation) {
  // Empty input keeps the start pair.
  EXPECT_EQ(legacyFingerprintOf({}), 0x9B45);
  // One byte 0x01: H = rol8(0x9B) + 1 + 9 = 0x37 + 10 = 0x41; Lo = rol8((0x45 + 0x5B) ^ 1) = rol8(0xA1) = 0x43.
  const std::uint8_t one[] = {0x01};
  EXPECT_EQ(legacyFingerprintOf(one), 0x4143);
}

}  // namespace
}  // namespace isp
