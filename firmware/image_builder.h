#pragma once
// Synthetic firmware images for tests, demonstrations and the packing tool: filler
// code, the comparison table a device would answer with, the identification record,
// and for old images the fingerprint of a chosen legacy version.
#include <cstdint>
#include <optional>
#include <string>

#include "firmware/device_catalogue.h"
#include "firmware/firmware_set.h"
#include "link/device_contract.h"
#include "platform/result.h"

namespace isp {

// Size kinds whose images carry a table of block checksums: entry n describes the
// 128-byte block at payload offset n * 128.
struct ComparisonTableRow {
  SizeKind kind;
  std::int32_t offset;
  std::int32_t entries;
};
std::optional<ComparisonTableRow> comparisonTableOf(SizeKind kind);

// Size kinds whose identification record lies beyond the blocks a session writes
// keep a copy of it inside them, where their loader reports it from ("W"): the
// start of the last block the comparison table covers (SK13: the main
// processor's last block; SK21, without a table: its last block). None for the
// kinds whose record is written anyway.
std::optional<std::size_t> recordCopyOffsetOf(SizeKind kind);

struct ImageRecipe {
  DeviceType type = 0;
  EntryKind entryKind = EntryKind::SizeKeyed;
  std::optional<SizeKind> sizeKind;  // SizeKeyed only; none = legacy 32 KiB image
  std::int32_t payloadLength = 4096;  // TailRecord and HeadRecord
  int recordFormat = 3;               // 1..6; 0 = no record
  std::string version = "1.00";      // M.mm
  int build = 0;                      // format 6
  std::string date = "2024-01-01";    // YYYY-MM-DD
  std::string name;                   // up to 32 characters
  LanguageCode language = kNoLanguage;
  std::uint32_t seed = 1;             // filler bytes
  std::uint32_t identity = 0;         // TailRecord: the 4 bytes before the record (HeadRecord computes its own)
  int processors = 1;                 // HeadRecord: one 128-byte header and one part each
  // Legacy layouts: the record goes into record B instead of record A, and the
  // fingerprint names this version code (or the prototype).
  bool recordInB = false;
  std::optional<std::uint16_t> legacyCode;
  bool prototype = false;
  // The seeds of the comparison table's checksums and of the record identity.
  DeviceContract contract;
};

// The 64-byte identification record an image recipe describes.
Status identificationRecord(const ImageRecipe& recipe, Bytes& record);
// The plain payload (what the container enciphers).
Status buildImage(const ImageRecipe& recipe, Bytes& payload);

}  // namespace isp
