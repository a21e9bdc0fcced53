/*
 * Follows a firmware image from its recipe through packing into a program file and back into the
 * firmware set that the updater shows. Most tests build images, write them behind a fake program
 * in a temporary directory, load an entry by its number counted from 1 and then read the outcome
 * from u.set. A successful load sets RunImageIndex to that number; a failed one leaves 0 and the
 * label "File read error", with details in damage(). Smaller tests check the parts of that path
 * alone: record parsing, the payload cipher, the marker scan and the service marker.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>

#include "link/device_contract.h"
#include "firmware/container_format.h"
#include "firmware/container_index.h"
#include "firmware/identification.h"
#include "firmware/legacy_version.h"
#include "firmware/payload_cipher.h"
#include "firmware/service_marker.h"
#include "support_firmware.h"

namespace isp {
namespace {

using test::TempDir;
using test::Updater;

// Version texts begin with two raw bytes, the low byte of the type and a class, followed by the
// readable part. Building them from a character list keeps a first byte of 0, which would end a C
// string.
ShortString vt(std::uint8_t first, std::uint8_t cls, const std::string& text) {
  return ShortString{static_cast<char>(first), static_cast<char>(cls)} + text;
}

// Pads with spaces and would also cut a longer name: "Panel ENGLISH" has 13 characters and gets 19
// spaces.
std::string pad32(std::string s) {
  s.resize(32, ' ');
  return s;
}

// What each record format gives for version 1.23 build 45 of 2019-07-08, name "Panel ENGLISH".
struct FormatCase {
  // One row per expectation: the first three fields go into the recipe, the want fields are what
  // parsing has to give back.
  int format;
  DeviceType type;
  LanguageCode language;
  ShortString wantText;
  DeviceType wantType;
  LanguageCode wantLanguage;
};
// Formats 1 and 2 carry no type and no name, so they give type 0 and no language. Formats 3, 4 and
// 6 without a language code still expect language 1. Type 262 is 256 + 6, so only 6 fits into the
// first text byte and the full number must come from wantType. The build number shows in format 6
// alone, as "045".
std::vector<FormatCase> formatCases() {
  const std::string name = pad32("Panel ENGLISH");
  return {
      {1, 0, kNoLanguage, vt(0, 3, "1.23"), 0, kNoLanguage},
      {2, 0, kNoLanguage, vt(0, 3, "1.23 2019-07-08"), 0, kNoLanguage},
      {3, 93, kNoLanguage, vt(93, 3, "1.23 2019-07-08 " + name), 93, 1},
      {4, 93, 6, vt(93, 3, "1.23 2019-07-08 " + name), 93, 6},
      {4, 93, kNoLanguage, vt(93, 3, "1.23 2019-07-08 " + name), 93, 1},
      {5, 262, 16, vt(6, 3, "1.23 2019-07-08 " + name), 262, 16},
      {6, 262, kNoLanguage, vt(6, 3, "1.23.045 2019-07-08 " + name), 262, 1},
  };
}

// Gives every format the same version, build and date, even those that do not store them all, so
// that the differences in the result come from the format.
ImageRecipe formatRecipe(const FormatCase& c, EntryKind kind) {
  ImageRecipe s = test::recipe(c.type, kind, c.format, "Panel ENGLISH");
  s.version = "1.23";
  s.build = 45;
  s.date = "2019-07-08";
  s.language = c.language;
  return s;
}

TEST(ParseIdentification, EveryFormatFromTheBuilder) {
  for (const auto& c : formatCases()) {
    Bytes rec;
    // The builder and the parser are checked against each other: what one writes for a format, the
    // other has to read.
    ASSERT_TRUE(identificationRecord(formatRecipe(c, EntryKind::TailRecord), rec).isOk());
    const Identification id = ParseIdentification(std::string_view(reinterpret_cast<const char*>(rec.data()), rec.size()));
    EXPECT_EQ(id.versionText, c.wantText) << c.format;
    EXPECT_EQ(id.declaredType, c.wantType) << c.format;
    EXPECT_EQ(id.languageCode, c.wantLanguage) << c.format;
  }
}

TEST(ParseIdentification, RejectsBrokenRecordsWhole) {
  Bytes rec;
  ImageRecipe s = test::recipe(93, EntryKind::TailRecord, 3, "Name");
  ASSERT_TRUE(identificationRecord(s, rec).isOk());
  auto parse = [](const Bytes& r) {
    return ParseIdentification(std::string_view(reinterpret_cast<const char*>(r.data()), r.size()));
  };
  // The untouched record must pass first; otherwise the rejections below would prove nothing about
  // the single changed byte.
  EXPECT_EQ(classOf(parse(rec).versionText), IdentificationClass::FromRecord);
  // A 0 at position 50 reads as a space (the checksum does not cover the name).
  Bytes zeroAt50 = rec;
  // Index 49 is position 50 counted from 1. The same value at index 30 is rejected below.
  zeroAt50[49] = 0;
  EXPECT_EQ(parse(zeroAt50).versionText, parse(rec).versionText);
  // Each row spoils one byte of an otherwise valid record, covering the format number, a digit,
  // the name and the checksum.
  struct Broken {
    const char* why;
    std::size_t index;  // 0-based
    std::uint8_t value;
  } broken[] = {{"0 inside the name", 30, 0}, {"control char in name", 20, 7}, {"digit expected", 2, 'x'},
                {"checksum", 50, 0},          {"format 7", 0, 7},            {"format 0", 0, 0}};
  for (const auto& b : broken) {
    Bytes r = rec;
    r[b.index] = b.value;
    const Identification id = parse(r);
    // A rejected record yields nothing in part: text, type and language all fall back to the
    // unknown values, even when only the name was damaged.
    EXPECT_EQ(id.versionText, unknownIdentification().versionText) << b.why;
    EXPECT_EQ(id.declaredType, 0) << b.why;
    EXPECT_EQ(id.languageCode, kNoLanguage) << b.why;
  }
  Bytes longer = rec;
  // One extra byte is enough for rejection, so the record's length has to match its format
  // exactly.
  longer.push_back(0);
  EXPECT_EQ(parse(longer).declaredType, 0);
}

TEST(PayloadCipher, RoundTripsAndTheSumCatchesAFlippedByte) {
  Bytes plain(5000);
  // Gives 3, 10, 17 and so on modulo 256. As 7 is odd, all 256 byte values occur before the
  // pattern repeats.
  for (std::size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<std::uint8_t>(i * 7 + 3);
  Bytes stored = plain;
  // Each pass uses an object of its own, because the cipher keeps its sum from call to call and
  // both directions must start from the same state.
  PayloadCipher enc{DeviceContract{}};
  enc.encipher(stored);
  EXPECT_NE(stored, plain);
  PayloadCipher dec{DeviceContract{}};
  Bytes back = stored;
  dec.decipher(back);
  EXPECT_EQ(back, plain);
  // Both directions must arrive at the same sum; this is what lets a reader compare its own result
  // with the stored one.
  EXPECT_EQ(dec.sum(), enc.sum());
  stored[1234] ^= 0x10;
  PayloadCipher dec2{DeviceContract{}};
  dec2.decipher(stored);
  EXPECT_NE(dec2.sum(), enc.sum());
}

// Every record format, in every size kind and in both record entry kinds, read back
// through the updater's own loading path.
TEST(ContainerReader, ReadsEveryFormatInEveryLayout) {
  TempDir dir;
  struct Layout {
    EntryKind kind;
    std::optional<SizeKind> sizeKind;
  };
  // The three record kinds without a size kind come first, then one size-keyed layout for each row
  // of the table, so a new table row is covered without a change here.
  std::vector<Layout> layouts = {{EntryKind::TailRecord, {}}, {EntryKind::HeadRecord, {}}, {EntryKind::SizeKeyed, {}}};
  for (const auto& r : sizeKindTable()) layouts.push_back({EntryKind::SizeKeyed, r.kind});
  const auto cases = formatCases();
  for (const auto& layout : layouts) {
    std::vector<PackedEntry> entries;
    // All formats of one layout go into the same file, so the entries after the first also test
    // stepping from one entry to the next.
    for (const auto& c : cases) {
      ImageRecipe s = formatRecipe(c, layout.kind);
      s.sizeKind = layout.sizeKind;
      entries.push_back({layout.kind, test::imageOf(s)});
    }
    const std::string name = layout.sizeKind ? sizeKindName(*layout.sizeKind) : std::to_string(int(layout.kind));
    const std::string path = test::writePacked(dir, "u-" + name, entries);
    Updater u(path);
    for (std::size_t j = 0; j < cases.size(); ++j) {
      const auto& c = cases[j];
      SCOPED_TRACE(name + " format " + std::to_string(c.format));
      u.load(static_cast<std::uint16_t>(j + 1));
      // Stops here on a failed load, as the checks below would otherwise look at data from the
      // previous entry. The label is printed because it holds the error.
      ASSERT_EQ(u.set.RunImageIndex, j + 1) << u.set.versionLabel;
      const WorkingImage& w = u.set.working;
      EXPECT_EQ(w.versionText, c.wantText);
      EXPECT_EQ(w.languageCode, c.wantLanguage);
      EXPECT_EQ(w.entryKind, layout.kind);
      EXPECT_EQ(w.sizeKind, layout.sizeKind);
      // The length counts the 4-byte checksum trailer behind the payload; the next line compares
      // the payload alone.
      EXPECT_EQ(w.length, static_cast<std::int32_t>(entries[j].payload.size()) + 4);
      EXPECT_TRUE(std::equal(entries[j].payload.begin(), entries[j].payload.end(), w.data.begin()));
      // Formats 1 and 2 declare no type, so the reader has to ask.
      EXPECT_EQ(u.set.currentType, c.wantType ? c.wantType : 254);  // 254: chosen in the dialog
      EXPECT_EQ(u.set.SourcePath, path);
    }
  }
}

TEST(ContainerReader, LegacyLayoutsUseRecordAThenFingerprintAndRecordB) {
  TempDir dir;
  struct Case {
    const char* what;
    bool legacy64;
    int format;
    bool recordInB;
    std::optional<std::uint16_t> code;
    bool prototype;
    ShortString wantText;
    bool wantClock;
    std::string wantLabel;
  };
  const std::string name = pad32("Old");
  const Case cases[] = {
      {"64k record A", true, 3, false, 0x0102, false, vt(40, 3, "1.00 2024-01-01 " + name), true, " v1.00 2024-01-01 Old"},
      {"64k 12MHz", true, 0, false, 0x0102, false, vt(0, 2, "1.02 12MHz"), false, " v1.02"},
      {"32k 24MHz", false, 0, false, 0x8958, false, vt(0, 2, "9.58 24MHz"), true, " v9.58"},
      {"32k prototype", false, 0, false, {}, true, vt(0, 0, "prototype"), true, " ???"},
      {"32k record B wins", false, 3, true, 0x8201, false, vt(40, 3, "1.00 2024-01-01 " + name), true,
       " v1.00 2024-01-01 Old"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ImageRecipe s = test::recipe(40, EntryKind::SizeKeyed, c.format, "Old");
    // Without a size kind the recipe builds the 32k legacy layout.
    if (c.legacy64) s.sizeKind = SizeKind::SK33;
    s.recordInB = c.recordInB;
    s.legacyCode = c.code;
    s.prototype = c.prototype;
    const std::string path = test::writePacked(dir, std::string("l") + c.what, {{EntryKind::SizeKeyed, test::imageOf(s)}});
    Updater u(path);
    // Cleared before the load, so a true value afterwards was set by the reader.
    u.set.working.clock24MHz = false;
    u.load(1);
    ASSERT_EQ(u.set.RunImageIndex, 1);
    EXPECT_EQ(u.set.working.versionText, c.wantText);
    EXPECT_EQ(u.set.working.clock24MHz, c.wantClock);
    EXPECT_NE(u.set.versionLabel.find(c.wantLabel), std::string::npos) << u.set.versionLabel;
  }
}

TEST(ContainerReader, FormatSixLabelAndType) {
  TempDir dir;
  // The spaces behind the name are deliberate: they must not appear at the end of the label.
  ImageRecipe s = test::recipe(28, EntryKind::HeadRecord, 6, "Keypad    ");
  s.version = "2.05";
  // Shown with three digits, so 17 becomes "017" in the label.
  s.build = 17;
  s.date = "2020-11-30";
  const std::string path = test::writePacked(dir, "u", {{EntryKind::HeadRecord, test::imageOf(s)}});
  Updater u(path);
  u.set.presence.SetComplete = true;  // no slots or list: look at the label only
  u.set.KeepCaption = false;
  u.load(1);
  EXPECT_EQ(u.set.currentType, 28);
  // 28 is a wireless keypad: the window names the set, with the image's label.
  EXPECT_EQ(u.set.versionLabel, "MERIDAN wireless keypad\r\n v2.05.017 2020-11-30 Keypad");
}

// A delivered set keeps its caption always, or (small panels, the communicator
// system) only when it holds the image of the member whose profile says so.
TEST(ContainerReader, SetCaptionKeptByTitleRule) {
  struct Case {
    std::uint16_t type;
    bool kept;
  };
  const Case cases[] = {{28, true}, {131, true}, {146, false}, {148, true}, {100, false}, {105, true}};
  for (const Case& c : cases) {
    TempDir dir;
    ImageRecipe s = test::recipe(c.type, EntryKind::HeadRecord, 6, "Module    ");
    const std::string path = test::writePacked(dir, "u", {{EntryKind::HeadRecord, test::imageOf(s)}});
    Updater u(path);
    u.set.presence.SetComplete = true;  // no slots or list: look at the caption only
    // Starts as false, so a kept caption can only come from the load.
    u.set.KeepCaption = false;
    u.load(1);
    ASSERT_EQ(u.set.currentType, c.type);
    EXPECT_EQ(u.set.KeepCaption, c.kept) << "type " << c.type;
  }
}

TEST(ContainerReader, ScanRules) {
  TempDir dir;
  const Bytes image = test::imageOf(test::recipe(1, EntryKind::TailRecord, 3, "x"));
  // A finished entry with marker, length, payload and trailer, which the blocks below place by
  // hand where the packer would not put it.
  const Bytes entry = containerEntry(EntryKind::TailRecord, image, DeviceContract{});
  {  // a marker with length 0 is passed over
    Bytes zeroMarker = containerEntry(EntryKind::HeadRecord, {}, DeviceContract{});
    // Keeps the 16 marker bytes and the 4 length bytes and drops the trailer that an empty entry
    // still has. The next line then sets the length to 0.
    zeroMarker.resize(20);
    std::fill(zeroMarker.begin() + 16, zeroMarker.end(), 0);
    Bytes bytes = packContainer(test::fakeUpdater(), {}, DeviceContract{});
    bytes.insert(bytes.end(), zeroMarker.begin(), zeroMarker.end());
    bytes.insert(bytes.end(), entry.begin(), entry.end());
    const std::string path = dir.file("zero");
    ASSERT_TRUE(writeFileAtomically(path, bytes, false).isOk());
    Updater u(path);
    u.load(1);
    EXPECT_EQ(u.set.RunImageIndex, 1);
    // The kind tells the two apart: the empty marker was a head record, so the entry found as
    // number 1 is the one behind it.
    EXPECT_EQ(u.set.working.entryKind, EntryKind::TailRecord);
  }
  {  // a marker ending in the last 8 bytes is not found
    Bytes bytes = packContainer(test::fakeUpdater(), {}, DeviceContract{});
    const auto m = entryMarker(EntryKind::SizeKeyed);
    bytes.insert(bytes.end(), m.begin(), m.end());
    bytes.insert(bytes.end(), {0, 0, 0, 0, 0, 0, 0});  // 7 bytes after the marker
    const std::string path = dir.file("late");
    ASSERT_TRUE(writeFileAtomically(path, bytes, false).isOk());
    Updater u(path);
    u.load(1);
    EXPECT_EQ(u.set.RunImageIndex, 0);
    EXPECT_TRUE(u.set.versionLabel.empty());  // no message
  }
  {  // one byte more, and it is: the scan's last look is at the ninth byte from the end
    Bytes bytes = packContainer(test::fakeUpdater(), {}, DeviceContract{});
    const auto m = entryMarker(EntryKind::HeadRecord);
    bytes.insert(bytes.end(), m.begin(), m.end());
    bytes.insert(bytes.end(), {3, 0, 0, 0, 0, 0, 0, 0});  // length 3, then 4 bytes
    const std::string path = dir.file("last");
    ASSERT_TRUE(writeFileAtomically(path, bytes, false).isOk());
    ProgramFile program;
    ASSERT_TRUE(program.open(path).isOk());
    // The index is asked directly, as three bytes are too few for the reader to load as an image.
    ContainerIndex index;
    const auto found = index.entry(program, 1);
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->length, 3);
    EXPECT_EQ(found->payloadOffset, static_cast<std::int64_t>(bytes.size()) - 4);
  }
  {  // entries before the scan start do not exist
    Bytes bytes = entry;
    // The entry begins at offset 0 and the padding ends where the scan begins, so no byte of it is
    // looked at.
    bytes.resize(static_cast<std::size_t>(kContainerScanStart), 0);
    const std::string path = dir.file("early");
    ASSERT_TRUE(writeFileAtomically(path, bytes, false).isOk());
    Updater u(path);
    u.load(1);
    EXPECT_EQ(u.set.RunImageIndex, 0);
  }
}

// The scan reads the file in 64 KiB pieces; a marker is found wherever it lies
// across them, and the chain goes on behind a zero-length marker.
TEST(ContainerIndex, FindsMarkersAcrossReadBoundaries) {
  TempDir dir;
  const auto marker = entryMarker(EntryKind::HeadRecord);
  const auto zero = entryMarker(EntryKind::SizeKeyed);
  for (std::int64_t boundary : {std::int64_t{1} << 16, std::int64_t{2} << 16}) {
    // Runs from -2, where the marker begins two bytes behind the boundary, to 17, where it ends
    // one byte before it. That is 20 positions, each tried at two boundaries and with or without
    // the empty marker.
    for (std::int64_t split = -2; split <= static_cast<std::int64_t>(kMarkerBytes) + 1; ++split) {
      // `split` bytes of the marker lie before the boundary (counted from the scan start).
      const std::int64_t at = kContainerScanStart + boundary - split;
      // The filler is not zero, so a length read from the wrong place does not look like an empty
      // entry. The 64 bytes leave room for the marker, its length and the 12 payload bytes.
      Bytes bytes(static_cast<std::size_t>(at) + 64, 0x5A);
      std::copy(marker.begin(), marker.end(), bytes.begin() + at);
      const std::size_t lengthAt = static_cast<std::size_t>(at) + kMarkerBytes;
      // Lengths are stored with the least significant byte first.
      std::copy_n(Bytes{12, 0, 0, 0}.begin(), 4, bytes.begin() + static_cast<std::ptrdiff_t>(lengthAt));  // length 12
      for (bool zeroFirst : {false, true}) {
        Bytes file = bytes;
        if (zeroFirst) {  // a zero-length marker just before the boundary's marker
          // The empty marker needs 16 + 4 bytes and is followed by 3 filler bytes, so it starts 23
          // bytes before the real one. A scan that skipped too far after a zero length would miss
          // the real marker.
          const std::size_t z = static_cast<std::size_t>(at) - kMarkerBytes - 4 - 3;
          std::copy(zero.begin(), zero.end(), file.begin() + static_cast<std::ptrdiff_t>(z));
          std::fill_n(file.begin() + static_cast<std::ptrdiff_t>(z + kMarkerBytes), 4, 0);
        }
        const std::string path = dir.file("split");
        ASSERT_TRUE(writeFileAtomically(path, file, false).isOk());
        ProgramFile program;
        ASSERT_TRUE(program.open(path).isOk());
        ContainerIndex index;
        const auto found = index.entry(program, 1);
        ASSERT_TRUE(found.has_value()) << "boundary " << boundary << " split " << split << " zero " << zeroFirst;
        // The payload starts behind the marker and its 4 length bytes, wherever the boundary cut
        // them.
        EXPECT_EQ(found->payloadOffset, at + static_cast<std::int64_t>(kMarkerBytes) + 4) << split;
        EXPECT_EQ(found->length, 12) << split;
        EXPECT_EQ(found->kind, EntryKind::HeadRecord) << split;
        // The empty marker takes no number: the real entry is 1 in both variants, and there is no
        // entry 2.
        EXPECT_FALSE(index.entry(program, 2).has_value()) << split;
      }
    }
  }
}

TEST(ContainerReader, ReadErrors) {
  TempDir dir;
  const Bytes good = test::imageOf(test::recipe(1, EntryKind::TailRecord, 3, "x"));
  struct Case {
    const char* what;
    EntryKind kind;
    Bytes payload;
  } cases[] = {
      {"size-keyed length of no kind", EntryKind::SizeKeyed, Bytes(1000, 1)},
      {"tail shorter than its record", EntryKind::TailRecord, Bytes(63, 1)},
      {"head shorter than its record", EntryKind::HeadRecord, Bytes(127, 1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A good entry follows the broken one, so the test also shows that the reader does not move on
    // to it when entry 1 fails.
    const std::string path = test::writePacked(dir, "e", {{c.kind, c.payload}, {EntryKind::TailRecord, good}});
    Updater u(path);
    u.load(1);
    EXPECT_EQ(u.set.RunImageIndex, 0);
    EXPECT_EQ(u.set.versionLabel, "File read error");
    EXPECT_TRUE(u.set.SourcePath.empty());
  }
  // Nothing asked for: length 0 has no size kind.
  const std::string path = test::writePacked(dir, "ok", {{EntryKind::TailRecord, good}});
  Updater u(path);
  u.load(0);
  EXPECT_EQ(u.set.versionLabel, "File read error");
  // A typed request without a slot, while the entry exists.
  u.load(1, 146);
  // A load by type needs a slot that an earlier load has filled. This updater has loaded nothing,
  // so the good entry is not used.
  EXPECT_EQ(u.set.RunImageIndex, 0);
  EXPECT_EQ(u.set.versionLabel, "File read error");
  // Missing executable.
  Updater missing(dir.file("nope"));
  missing.load(1);
  EXPECT_EQ(missing.set.versionLabel, "File read error");
}

// What a damaged entry is told by: which entry, and what is wrong with it.
TEST(ContainerReader, ADamagedEntryIsNamedWithWhatIsWrong) {
  TempDir dir;
  const Bytes good = test::imageOf(test::recipe(1, EntryKind::TailRecord, 3, "x"));
  // Marker, length, payload and trailer of entry 1. The flipped-byte case adds this to 541'184,
  // where the entries start in the packed file, then 20 for the marker and length of entry 2, and
  // so hits its fourth payload byte.
  const std::size_t firstEntryBytes = 16 + 4 + good.size() + 4;
  struct Case {
    const char* what;
    std::vector<PackedEntry> entries;
    // Left empty where the payload itself is wrong from the start; the others need a valid file
    // that is spoiled after packing.
    std::function<void(Bytes&)> damage;  // applied to the packed file
    // The sizes in the texts include the 4-byte trailer, so 1000 payload bytes are reported as
    // 1004.
    std::string problem;
  } cases[] = {
      {"size-keyed length of no kind",
       {{EntryKind::TailRecord, good}, {EntryKind::SizeKeyed, Bytes(1000, 1)}},
       nullptr,
       "format (1004 bytes is no image size this program knows)"},
      {"tail shorter than its record",
       {{EntryKind::TailRecord, good}, {EntryKind::TailRecord, Bytes(63, 1)}},
       nullptr,
       "format (too short to hold its identification record)"},
      {"a flipped payload byte",
       {{EntryKind::TailRecord, good}, {EntryKind::TailRecord, good}},
       [&](Bytes& b) { b[541'184 + firstEntryBytes + 20 + 3] ^= 0x01; },
       "checksum (the payload does not match its checksum trailer)"},
      {"cut off",
       {{EntryKind::TailRecord, good}, {EntryKind::TailRecord, good}},
       [&](Bytes& b) { b.erase(b.end() - 100, b.end()); },
       "truncated (its length field gives " + std::to_string(good.size() + 4) + " bytes, the file holds " +
           std::to_string(good.size() + 4 - 100) + " of them)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes bytes = packContainer(test::fakeUpdater(), c.entries, DeviceContract{});
    if (c.damage) c.damage(bytes);
    const std::string path = dir.file("damaged");
    ASSERT_TRUE(writeFileAtomically(path, bytes, true).isOk());
    Updater u(path);
    u.load(1);
    // Entry 1 is good in each case, which shows that damage further back does not affect it.
    EXPECT_FALSE(u.reader.damage().has_value());
    u.load(2);
    EXPECT_EQ(u.set.versionLabel, "File read error");
    ASSERT_TRUE(u.reader.damage().has_value());
    EXPECT_EQ(u.reader.damage()->entry, 2);
    EXPECT_EQ(u.reader.damage()->problem, c.problem);
    // Past the last entry is the container's end, not damage.
    u.load(3);
    // The finding for entry 2 must be gone: each load reports on its own request only.
    EXPECT_FALSE(u.reader.damage().has_value());
  }
}

TEST(ContainerReader, GsmModemNameIsShortenedForOldFirmware) {
  TempDir dir;
  struct Case {
    const char* version;
    const char* date;
    // Version 1.12 or a date in February 2012 is enough alone: the first row is shortened by its
    // version, the third by its date although it says 9.12. Version 1.13 of 2012-03-01 is the
    // first to keep the long name.
    bool shortened;
  } cases[] = {{"1.12", "2012-03-01", true}, {"1.13", "2012-03-01", false}, {"9.12", "2012-02-29", true},
               {"1.13", "2012-03-02", false}};
  for (const auto& c : cases) {
    ImageRecipe s = test::recipe(40, EntryKind::TailRecord, 3, "gsm");
    s.version = c.version;
    s.date = c.date;
    const std::string path = test::writePacked(dir, "g", {{EntryKind::TailRecord, test::imageOf(s)}});
    Updater u(path);
    u.load(1);
    const std::string caption = u.set.firmwareList[0].caption;
    // Compares two truth values: the long form must be missing exactly when the row says
    // shortened. The next check makes sure that the short name is still there.
    EXPECT_EQ(caption.find("SIM300/SIM900") == std::string::npos, c.shortened) << caption;
    EXPECT_NE(caption.find("SIM300"), std::string::npos) << caption;
  }
}

TEST(ContainerReader, UnknownImageAsksForTheDeviceAndCancelEndsTheLoad) {
  TempDir dir;
  const std::string path =
      test::writePacked(dir, "u", {{EntryKind::TailRecord, test::imageOf(test::recipe(0, EntryKind::TailRecord, 0))}});
  Updater u(path);
  // An empty choice is the user pressing Cancel.
  u.host.choices = {std::nullopt};
  u.load(1);
  EXPECT_EQ(u.host.chooseDeviceShown, 1);
  EXPECT_EQ(u.host.lastChooseCaption, "Choose device / Unknown firmware in file. Please choose device to continue.");
  EXPECT_EQ(u.host.lastItemCount, 227u);
  // Cancel leaves neither a source path nor a list entry, so the load can be repeated from the
  // start on the same updater, as happens next.
  EXPECT_TRUE(u.set.SourcePath.empty());
  EXPECT_EQ(u.set.firmwareList.count(), 0);
  u.host.choices = {DeviceType{89}};
  u.load(1);
  EXPECT_EQ(u.set.currentType, 89);
  // The answer is remembered, and overwrite mode uses this same field as its type.
  EXPECT_EQ(u.set.LastChosenType, 89);
  EXPECT_EQ(u.set.versionLabel, "Bus keypad BK-67/89\r\n ???");
  EXPECT_EQ(u.set.firmwareList[0].caption, "Bus keypad BK-67/89 ??? (STM8S103)");
}

TEST(ContainerReader, UnknownDeclaredTypeBecomesZero) {
  TempDir dir;
  const std::string path =
      test::writePacked(dir, "u", {{EntryKind::TailRecord, test::imageOf(test::recipe(106, EntryKind::TailRecord, 3))}});
  Updater u(path);
  u.load(1);
  // The record does declare a type, so the user is not asked, unlike for an image without a
  // record.
  EXPECT_EQ(u.host.chooseDeviceShown, 0);
  EXPECT_EQ(u.set.currentType, 0);
  // The number from the file is kept beside the type in use, which has become 0.
  EXPECT_EQ(u.set.working.fileType, 106);
}

TEST(ContainerReader, TailRecordTagAndSlots) {
  TempDir dir;
  ImageRecipe s = test::recipe(146, EntryKind::TailRecord, 3, "p");
  // The four bytes are the characters A, B, C and D, read from the most significant byte down.
  s.identity = 0x41424344;
  const std::string path = test::writePacked(dir, "u", {{EntryKind::TailRecord, test::imageOf(s)}});
  Updater u(path);
  u.load(1);
  ASSERT_EQ(u.set.firmwareList.count(), 1);
  EXPECT_EQ(u.set.firmwareList[0].tag, "ABCD");
  ASSERT_EQ(u.set.slotCount(), 1);
  EXPECT_EQ(u.set.slots[0].deviceType, 146);
  EXPECT_TRUE(u.set.presence.present(146));
  EXPECT_EQ(u.set.versionLabel, "HALBORNE\r\n v1.00 2024-01-01 p");
  // Loaded again by type from the slot, after the set was closed.
  u.set.presence.SetComplete = true;
  // Wipes the image bytes but keeps their size, before the image is loaded once more.
  u.set.working.data.assign(u.set.working.data.size(), 0);
  // Entry number 0 with a type: the slot filled by the first load tells which entry holds type
  // 146.
  u.load(0, 146);
  // Skips the two raw bytes in front of the readable version.
  EXPECT_EQ(u.set.working.versionText.substr(2, 4), "1.00");
  EXPECT_EQ(u.set.SourcePath, path);
}

TEST(ContainerReader, ResourceImage) {
  Updater u("/nonexistent");
  BuiltInResourceImages res;
  test::FakeFirmwareHost host;
  FirmwareSet set;
  DeviceCatalogue cat;
  ContainerReader reader(set, cat, host, {"/nonexistent", {}, &res, nullptr, DeviceContract{}});
  // Set by hand so that the check below proves that loading a resource clears it; a built-in image
  // comes from no file.
  set.SourcePath = "was loaded";
  reader.OpenFile("AUXIMG", kLegacy32kLength, 0);
  EXPECT_TRUE(set.SourcePath.empty());
  EXPECT_EQ(set.working.length, kLegacy32kLength);
  EXPECT_EQ(set.working.sizeKind, std::nullopt);
  EXPECT_EQ(set.currentType, 40);
  EXPECT_EQ(set.working.versionText.substr(2, 4), "1.10");
  reader.OpenFile("NOSUCH", kLegacy32kLength, 0);
  EXPECT_EQ(set.versionLabel, "File read error");
  // The name exists, but the length asked for has to match the resource as well.
  reader.OpenFile("AUXIMG", 32'000, 0);
  EXPECT_EQ(set.versionLabel, "File read error");
}

// The built-in image was enciphered by the build with the built-in values: a program
// started on a maker's contract must still read it.
TEST(ContainerReader, ResourceImageReadsOnAnotherContract) {
  BuiltInResourceImages res;
  test::FakeFirmwareHost host;
  FirmwareSet set;
  DeviceCatalogue cat;
  DeviceContract other;
  // Both the key start and the sum start differ from the built-in contract, so a reader that
  // applied the given contract to the resource would fail on the payload or on its sum.
  other.containerKeyInit ^= 0x5A5A5A5Au;
  other.containerSumInit += 7;
  ContainerReader reader(set, cat, host, {"/nonexistent", {}, &res, nullptr, other});
  reader.OpenFile("AUXIMG", kLegacy32kLength, 0);
  EXPECT_EQ(set.currentType, 40);
  EXPECT_EQ(set.working.versionText.substr(2, 4), "1.10");
}

// Gives a fixed answer, so overwrite mode can be tested without a marker file or a code.
class FixedMarker : public ServiceMarker {
 public:
  explicit FixedMarker(bool ok) : ok_(ok) {}
  bool ServiceMarkerFile() const override { return ok_; }

 private:
  bool ok_;
};

TEST(ContainerReader, OverwriteModeNeedsTheServiceMarker) {
  TempDir dir;
  const std::string path = test::writePacked(
      dir, "u", {{EntryKind::TailRecord, test::imageOf(test::recipe(93, EntryKind::TailRecord, 3))}});
  for (bool markerOk : {false, true}) {
    FixedMarker marker(markerOk);
    Updater u(path, {"overwrite"}, nullptr, &marker);
    // The image declares 93. In overwrite mode the type chosen last replaces it, so 89 and 93 tell
    // the two outcomes apart.
    u.set.LastChosenType = 89;
    u.load(1);
    EXPECT_EQ(u.set.OverwriteMode, markerOk);
    EXPECT_EQ(u.set.currentType, markerOk ? 89 : 93);
  }
}

TEST(ServiceMarkerFile, AcceptsOnlyTheRightCode) {
  TempDir dir;
  const std::string file = dir.file("marker");
  // The code below is the hash of the text without its line end, so the carriage return and line
  // feed must not count.
  std::ofstream(file) << "open sesame\r\n";
  const std::string good = ServiceMarkerFromFile::sha256Hex("open sesame");
  EXPECT_EQ(good.size(), 64u);
  EXPECT_TRUE(ServiceMarkerFromFile(file, good).ServiceMarkerFile());
  EXPECT_FALSE(ServiceMarkerFromFile(file, ServiceMarkerFromFile::sha256Hex("open sesame!")).ServiceMarkerFile());
  EXPECT_FALSE(ServiceMarkerFromFile(dir.file("missing"), good).ServiceMarkerFile());
  EXPECT_FALSE(ServiceMarkerFromFile(file, "").ServiceMarkerFile());
  // Still 64 characters long, but shifted by one and ending in a letter that is no hexadecimal
  // digit, so a check of the length alone would let it through.
  EXPECT_FALSE(ServiceMarkerFromFile(file, good.substr(1) + "z").ServiceMarkerFile());
  Settings settings;
  settings.parse("[service]\nmarker_path=" + file + "\naccess_code_sha256=" + good + "\n");
  EXPECT_TRUE(ServiceMarkerFromFile::fromSettings(settings).ServiceMarkerFile());
  EXPECT_FALSE(ServiceMarkerFromFile::fromSettings(Settings{}).ServiceMarkerFile());
}

TEST(ContainerFormat, ProgramBinariesHoldNoWholeMarker) {
  // The packer and this test both work with markers. A whole marker inside a program file could be
  // taken for the start of an entry by the scan, so neither binary may hold one as plain bytes.
  for (const char* name : {"isp-pack", "test_container_reader"}) {
    Bytes bytes;
    ASSERT_TRUE(readWholeFile(std::string(ISP_BIN_DIR) + "/" + name, bytes).isOk()) << name;
    for (EntryKind k : {EntryKind::SizeKeyed, EntryKind::TailRecord, EntryKind::HeadRecord}) {
      const auto m = entryMarker(k);
      EXPECT_EQ(std::search(bytes.begin(), bytes.end(), m.begin(), m.end()), bytes.end()) << name;
    }
  }
}

}  // namespace
}  // namespace isp
