#pragma once
// Every device type the updater knows: code, display name and the chip note that
// tells two builds of the same device apart.
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "platform/bytes.h"

namespace isp {

using DeviceType = std::uint16_t;
using LanguageCode = std::uint8_t;
constexpr LanguageCode kNoLanguage = 255;

struct CatalogueEntry {
  DeviceType code;
  const char* name;
  const char* chipNote;  // "" for most; otherwise " (chip)"
};

// All 227 rows, ascending by code.
std::span<const CatalogueEntry> catalogueEntries();

// The lookup keeps the chip note of its last answer, as the reader and discovery
// read it right after a name lookup. One catalogue per updater.
class DeviceCatalogue {
 public:
  // Unknown codes (and 0) give "???" and turn `type` into 0; callers rely on that.
  ShortString CatalogueName(DeviceType& type);
  const ShortString& ChipNote() const { return chipNote_; }

  // Types 1..512 that the lookup leaves unchanged, ascending (the Choose device list).
  std::vector<DeviceType> knownTypes();

 private:
  ShortString chipNote_;
};

// Keywords of the firmware languages, indexed by LanguageCode.
std::span<const std::string_view> languageKeywords();

// Upper-cases `text` (ASCII letters only) and lets every keyword that occurs in it set
// `code`, in table order, so the last matching keyword wins; no match leaves it alone.
void LanguageFromText(const ShortString& text, LanguageCode& code);

}  // namespace isp
