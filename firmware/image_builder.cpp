/*
 * Builds firmware payloads from a recipe: repeatable filler from a seed, with an identification
 * record, checksums and processor headers laid over it where the image kind needs them. The record
 * is made first, then the entry kind chooses the layout. The order of writing matters throughout,
 * because block checksums, program identities and the legacy fingerprint are computed over bytes
 * that must already be final. The payload carries no 4-byte trailer.
 */
#include "firmware/image_builder.h"

#include <algorithm>

#include "firmware/legacy_version.h"
#include "link/device_contract.h"

namespace isp {
namespace {

// Each row gives the payload offset of the table and its number of 4-byte entries, one per
// 128-byte block from the start of the payload. In every row the table begins at or after the end
// of the last covered block: SK7 covers 912 * 128 = 116,736 bytes and its table starts at 0x1C800,
// the same number. Filling the table therefore never alters a block it covers.
constexpr ComparisonTableRow kTables[] = {
    {SizeKind::SK1, 0x6080, 192},      {SizeKind::SK2, 0x7000, 224},      {SizeKind::SK3, 0xD000, 416},
    {SizeKind::SK4, 0xE000, 448},      {SizeKind::SK5, 0xF000, 480},      {SizeKind::SK6, 0x1C000, 896},
    {SizeKind::SK7, 0x1C800, 912},     {SizeKind::SK9, 0x3C000, 1920},    {SizeKind::SK10, 0xF0AE0, 1984},
    {SizeKind::SK11, 0x3E000, 1984},   {SizeKind::SK12, 0x3E080, 1985},   {SizeKind::SK13, 0x13A100, 10048},
    {SizeKind::SK14, 0x7E000, 4032},   {SizeKind::SK15, 0xF9000, 7968},   {SizeKind::SK16, 0xF9000, 7936},
    {SizeKind::SK17, 0xFC000, 8064},   {SizeKind::SK18, 0xFD000, 8096},   {SizeKind::SK19, 0x1FC000, 16256},
    {SizeKind::SK20, 0x12C000, 9500},  {SizeKind::SK22, 0x2000, 64},      {SizeKind::SK23, 0x8400, 256},
    {SizeKind::SK24, 0x19000, 800},    {SizeKind::SK25, 0x1F400, 1000},   {SizeKind::SK26, 0x20800, 1040},
    {SizeKind::SK27, 0x8000, 256},     {SizeKind::SK28, 0x10000, 512},    {SizeKind::SK29, 0x20000, 1024},
};

// Offsets count from 0. The fingerprint runs over 128 bytes, 64 of filler and then record A, which
// ends the payload. Record B lies just before that window, so its content does not affect the
// fingerprint.
struct LegacyPlaces {
  std::int32_t payload, recordA, fingerprintAt, recordB;
};
constexpr LegacyPlaces k64k{65'536, 65'472, 65'408, 65'344};
constexpr LegacyPlaces k32k{32'768, 32'704, 32'640, 32'576};

// A record image's processor header and the blocks its parts are written in.
constexpr std::size_t kHeadBlockBytes = 128;

// rol8 and ror8 undo each other, which the backward walk in steerFingerprint relies on: 0x81
// becomes 0x03 and returns to 0x81.
std::uint8_t rol8(std::uint8_t v) { return static_cast<std::uint8_t>(v << 1 | v >> 7); }
std::uint8_t ror8(std::uint8_t v) { return static_cast<std::uint8_t>(v >> 1 | v << 7); }

void fill(Bytes& b, std::uint32_t seed) {
  // The arithmetic wraps at 32 bits, so the same seed and length give the same bytes on every run.
  std::uint32_t x = seed * 2654435761u + 0x9E3779B9u;
  for (auto& v : b) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    v = static_cast<std::uint8_t>(x >> 24);
  }
}

bool digits(const std::string& s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

Status invalid(const std::string& what) { return Status(ErrorKind::Invalid, what); }

// "M.mm" and "YYYY-MM-DD" as the record formats need them.
Status checkVersionDate(const ImageRecipe& s) {
  // The size test comes first, because the indexing and substr calls after it need four
  // characters.
  if (s.version.size() != 4 || s.version[1] != '.' || !digits(s.version.substr(0, 1)) || !digits(s.version.substr(2)))
    return invalid("version must look like 1.23, not \"" + s.version + "\"");
  if (s.date.size() != 10 || s.date[4] != '-' || s.date[7] != '-' || !digits(s.date.substr(0, 4)) ||
      !digits(s.date.substr(5, 2)) || !digits(s.date.substr(8, 2)))
    return invalid("date must look like 2024-01-31, not \"" + s.date + "\"");
  // Format 6 has room for three build digits. The limit is applied whatever the format.
  if (s.build < 0 || s.build > 999) return invalid("build must be 0..999");
  if (s.name.size() > 32) return invalid("name longer than 32 characters");
  return Status::ok();
}

// Positions count from 1, as in the record layouts, while direct r[...] accesses count from 0. The
// text overwrites existing bytes, so the buffer must already be long enough.
void put(Bytes& r, std::size_t pos, const std::string& text) { std::copy(text.begin(), text.end(), r.begin() + static_cast<long>(pos - 1)); }
std::uint8_t sum(const Bytes& r, std::size_t from, std::size_t to) {
  unsigned s = 0;
  for (std::size_t p = from; p <= to; ++p) s += r[p - 1];
  return static_cast<std::uint8_t>(s);
}

// Chooses three of the free fingerprint bytes so that the running sum over all 128
// bytes ends at `target`. The last 64 bytes (record A) are already in place.
bool steerFingerprint(Bytes& data, std::int32_t at, LegacyFingerprint target) {
  // The fingerprint is two running bytes, the high one mixed by adding and the low one by
  // exclusive or. The search meets in the middle: back from the target to the state after byte 63,
  // forward from the start to the state after byte 60, then the three bytes that join the two.
  const auto yH0 = static_cast<std::uint8_t>(target >> 8), yL0 = static_cast<std::uint8_t>(target);
  // Walk back through the fixed bytes 64..127 to the state needed after byte 63.
  std::uint8_t yH = yH0, yL = yL0;
  for (int i = 127; i >= 64; --i) {
    const std::uint8_t b = data[static_cast<std::size_t>(at + i)];
    // Undoes one forward step. With a data byte of 0, 0x9B goes forward to 0x37 + 9 = 0x40; back,
    // 0x40 - 9 = 0x37, and ror8 gives 0x9B again.
    yH = ror8(static_cast<std::uint8_t>(yH - b - 9));
    yL = static_cast<std::uint8_t>((ror8(yL) ^ b) - 0x5B);
  }
  std::uint8_t h = 0x9B, l = 0x45;
  for (int i = 0; i < 61; ++i) {
    const std::uint8_t b = data[static_cast<std::size_t>(at + i)];
    h = static_cast<std::uint8_t>(rol8(h) + b + 9);
    l = rol8(static_cast<std::uint8_t>(static_cast<std::uint8_t>(l + 0x5B) ^ b));
  }
  // Only two bytes are searched, at most 65,536 pairs: the third follows from the low running
  // byte, and the high one then tells whether the three fit.
  for (int b1 = 0; b1 < 256; ++b1)
    for (int b2 = 0; b2 < 256; ++b2) {
      std::uint8_t h2 = static_cast<std::uint8_t>(rol8(h) + b1 + 9);
      std::uint8_t l2 = rol8(static_cast<std::uint8_t>(static_cast<std::uint8_t>(l + 0x5B) ^ b1));
      h2 = static_cast<std::uint8_t>(rol8(h2) + b2 + 9);
      l2 = rol8(static_cast<std::uint8_t>(static_cast<std::uint8_t>(l2 + 0x5B) ^ b2));
      const auto b3 = static_cast<std::uint8_t>(ror8(yL) ^ static_cast<std::uint8_t>(l2 + 0x5B));
      if (static_cast<std::uint8_t>(rol8(h2) + b3 + 9) != yH) continue;
      // Data is written only once a solution is found, so a failed search leaves it as it was.
      data[static_cast<std::size_t>(at + 61)] = static_cast<std::uint8_t>(b1);
      data[static_cast<std::size_t>(at + 62)] = static_cast<std::uint8_t>(b2);
      data[static_cast<std::size_t>(at + 63)] = b3;
      return true;
    }
  return false;
}

void putLe32(Bytes& b, std::size_t at, std::uint32_t v) {
  for (std::size_t k = 0; k < 4; ++k) b[at + k] = static_cast<std::uint8_t>(v >> (8 * k));
}

void writeTable(Bytes& data, const ComparisonTableRow& t, const DeviceContract& contract) {
  for (std::int32_t n = 0; n < t.entries; ++n) {
    const std::uint32_t v = contract.tableBlockChecksum(data.data() + static_cast<std::size_t>(n) * 128);
    // Entry n belongs to the block at 128 * n. For SK1, entry 1 covers bytes 128 to 255 and is
    // stored, low byte first, at 0x6084.
    const std::size_t at = static_cast<std::size_t>(t.offset + 4 * n);
    for (int k = 0; k < 4; ++k) data[at + static_cast<std::size_t>(k)] = static_cast<std::uint8_t>(v >> (8 * k));
  }
}

}  // namespace

std::optional<ComparisonTableRow> comparisonTableOf(SizeKind kind) {
  for (const auto& t : kTables)
    if (t.kind == kind) return t;
  return std::nullopt;
}

std::optional<std::size_t> recordCopyOffsetOf(SizeKind kind) {
  constexpr std::size_t kBlock = 128;
  constexpr std::size_t kSk13MainBlocks = 1985;
  constexpr std::size_t kSk21Blocks = 50;
  // SK13 must be tested before the table lookup: its copy sits at 1984 * 128 = 253,952, not in the
  // last of its 10,048 covered blocks. SK21 has no table at all.
  if (kind == SizeKind::SK13) return (kSk13MainBlocks - 1) * kBlock;
  if (kind == SizeKind::SK21) return (kSk21Blocks - 1) * kBlock;
  // The copy fills the first half of the last covered block: for SK1, 191 * 128 = 24,448.
  if (auto t = comparisonTableOf(kind)) return (static_cast<std::size_t>(t->entries) - 1) * kBlock;
  return std::nullopt;
}

Status identificationRecord(const ImageRecipe& s, Bytes& r) {
  // Bytes that a format does not use stay 0. Version, date, build and name length are checked for
  // every format, even those that leave some of them out.
  r.assign(64, 0);
  if (Status st = checkVersionDate(s); !st) return st;
  std::string name = s.name;
  name.resize(32, ' ');
  const std::string vd = s.version + " " + s.date;  // 15 characters
  const auto hi = static_cast<std::uint8_t>(s.type >> 8), lo = static_cast<std::uint8_t>(s.type);
  // Must be set before the sums of formats 5 and 6, which start at position 1 and so include it.
  r[0] = static_cast<std::uint8_t>(s.recordFormat);
  switch (s.recordFormat) {
    case 1:
      put(r, 2, s.version);
      r[5] = sum(r, 2, 5);
      break;
    case 2:
      put(r, 2, vd);
      r[16] = sum(r, 2, 16);
      break;
    case 3:
    case 4:
      if (hi) return invalid("record formats 3 and 4 hold type numbers up to 255 only");
      r[1] = lo;
      put(r, 3, vd + " ");
      put(r, 19, name);
      if (s.recordFormat == 3) {
        r[50] = sum(r, 2, 18);
      } else {
        r[50] = s.language;
        // The language lies at position 51, outside the summed range 2..18, so it is added
        // separately.
        r[51] = static_cast<std::uint8_t>(sum(r, 2, 18) + s.language);
      }
      break;
    case 5:
      r[1] = s.language;
      r[2] = hi;
      r[3] = lo;
      put(r, 5, vd + " ");
      put(r, 21, name);
      r[52] = sum(r, 1, 20);
      break;
    case 6: {
      r[1] = s.language;
      r[2] = hi;
      r[3] = lo;
      char b[4];
      // The build limit of 999 keeps this to three digits and the closing zero, which just fills
      // the buffer; 7 gives "007".
      std::snprintf(b, sizeof b, "%03d", s.build);
      put(r, 5, s.version.substr(0, 1) + s.version.substr(2, 2) + b + s.date.substr(0, 4) + s.date.substr(5, 2) +
                    s.date.substr(8, 2));
      put(r, 19, name);
      r[50] = sum(r, 1, 18);
      break;
    }
    default:
      return invalid("record format must be 1..6");
  }
  return Status::ok();
}

Status buildImage(const ImageRecipe& s, Bytes& payload) {
  Bytes record;
  if (s.recordFormat != 0) {
    // The record is made before the payload is touched, so a bad version or date leaves the
    // payload unchanged. Format 0 keeps the record empty, and the copies below are then skipped.
    if (Status st = identificationRecord(s, record); !st) return st;
  }
  switch (s.entryKind) {
    case EntryKind::TailRecord: {
      // The least length is 4 identity bytes plus the 64-byte record.
      if (s.payloadLength < 68 || s.payloadLength > kImageCapacity) return invalid("payload length must be 68..10420420");
      payload.assign(static_cast<std::size_t>(s.payloadLength), 0);
      fill(payload, s.seed);
      const std::size_t at = payload.size() - 64;
      // The identity stands directly before the record, high byte first, unlike the low-byte-first
      // words of the head layout.
      for (int k = 0; k < 4; ++k) payload[at - 4 + static_cast<std::size_t>(k)] = static_cast<std::uint8_t>(s.identity >> (24 - 8 * k));
      if (!record.empty()) std::copy(record.begin(), record.end(), payload.begin() + static_cast<long>(at));
      return Status::ok();
    }
    case EntryKind::HeadRecord: {
      // One 128-byte header per processor and one more block, then each processor's
      // part in whole blocks. A part begins like its header, with the record at its
      // offset 64, so the processor reports the record its header names.
      const auto n = static_cast<std::size_t>(s.processors);
      if (s.processors < 1 || s.processors > 16) return invalid("processors must be 1..16");
      // Two processors give 3 * 128 = 384, so the shortest payload accepted for them is 384 + 2 *
      // 128 = 640 bytes.
      const std::size_t first = (n + 1) * kHeadBlockBytes;
      if (s.payloadLength < static_cast<std::int32_t>(first + n * kHeadBlockBytes) || s.payloadLength > kImageCapacity)
        return invalid("payload length too small for the processor headers and one block per processor");
      payload.assign(static_cast<std::size_t>(s.payloadLength), 0);
      fill(payload, s.seed);
      // Rounded down to whole blocks. With 1,000 bytes and two processors, 616 / 2 = 308 becomes
      // 256: the parts start at 384 and 640, and the last 104 bytes stay filler.
      const std::size_t partBytes = (payload.size() - first) / n / kHeadBlockBytes * kHeadBlockBytes;
      payload[63] = 0;  // several processors: the count comes from the first start word
      for (std::size_t p = 0; p < n; ++p) {
        const std::size_t h = p * kHeadBlockBytes;
        const std::size_t start = first + p * partBytes;
        if (!record.empty()) std::copy(record.begin(), record.end(), payload.begin() + static_cast<long>(h + 64));
        // Runs without a record too, copying the header's filler, so that header and part still
        // agree.
        std::copy_n(payload.begin() + static_cast<long>(h + 64), 64, payload.begin() + static_cast<long>(start + 64));
        // Computed after the copy because it covers the whole part. The header words written next
        // lie outside the parts and cannot change it.
        const std::uint32_t id = s.contract.programIdentity(payload.data() + start, partBytes);
        putLe32(payload, h, static_cast<std::uint32_t>(start));
        putLe32(payload, h + 4, static_cast<std::uint32_t>(partBytes));
        putLe32(payload, h + 8, id);
      }
      return Status::ok();
    }
    case EntryKind::SizeKeyed:
      break;
  }
  // No size kind means the 32 KiB legacy image and SK33 the 64 KiB one. Neither has a fixed record
  // offset in the size table.
  const bool legacy = !s.sizeKind || *s.sizeKind == SizeKind::SK33;
  if (!legacy) {
    const SizeKindRow& row = sizeKindRow(*s.sizeKind);
    payload.assign(static_cast<std::size_t>(row.total - kTrailerBytes), 0);
    fill(payload, s.seed);
    // The copy is code like any other: the table covers it.
    if (auto copy = recordCopyOffsetOf(*s.sizeKind); copy && !record.empty())
      std::copy(record.begin(), record.end(), payload.begin() + static_cast<std::ptrdiff_t>(*copy));
    if (auto t = comparisonTableOf(*s.sizeKind)) writeTable(payload, *t, s.contract);
    // For kinds with a comparison table this place lies beyond the table and its covered blocks,
    // so writing it last leaves the checksums valid.
    if (!record.empty()) std::copy(record.begin(), record.end(), payload.begin() + row.recordAt);
    return Status::ok();
  }
  const LegacyPlaces& l = s.sizeKind ? k64k : k32k;
  payload.assign(static_cast<std::size_t>(l.payload), 0);
  fill(payload, s.seed);
  // A first byte of 0 is no record format, so filler there cannot be read as a record.
  payload[static_cast<std::size_t>(l.recordA)] = 0;  // no record A unless asked for
  payload[static_cast<std::size_t>(l.recordB)] = 0;
  if (!record.empty()) {
    // The record goes to one place only. It must be in place before the steering below, since
    // record A is part of the fingerprinted bytes.
    const std::int32_t at = s.recordInB ? l.recordB : l.recordA;
    std::copy(record.begin(), record.end(), payload.begin() + at);
  }
  std::optional<LegacyFingerprint> target;
  if (s.prototype) target = kPrototypeFingerprint;
  if (s.legacyCode) {
    // A row found for the legacy code replaces the prototype fingerprint; if several rows share
    // the code, the last one counts.
    for (const auto& row : LegacyVersionTable())
      if (row.code == *s.legacyCode) target = row.fingerprint;
    if (!target) return invalid("no legacy version with that code");
  }
  if (target) {
    // Some fillers leave no three-byte solution; another value of the byte before
    // the three usually does.
    bool reached = false;
    for (int tries = 0; tries < 256 && !reached; ++tries) {
      reached = steerFingerprint(payload, l.fingerprintAt, *target);
      // Byte 60 comes just before the three searched bytes, so a new value changes the state from
      // which the next search starts.
      if (!reached) payload[static_cast<std::size_t>(l.fingerprintAt + 60)] = static_cast<std::uint8_t>(tries);
    }
    // By now the payload has been filled, so the caller must go by the status and not by the
    // buffer.
    if (!reached) return invalid("cannot reach that fingerprint with this filler; try another seed");
  }
  return Status::ok();
}

}  // namespace isp
