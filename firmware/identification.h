#pragma once
// The 64-byte identification record at a known place in every image, and the
// version text the rest of the program compares character by character.
#include <cstdint>
#include <string_view>

#include "firmware/device_catalogue.h"
#include "platform/bytes.h"

namespace isp {

constexpr std::size_t kIdentificationRecordBytes = 64;

// Second character of a VersionText.
enum class IdentificationClass : std::uint8_t { Prototype = 0, Unknown = 1, LegacyVersion = 2, FromRecord = 3 };

struct Identification {
  // Position 1: low byte of the declared type (record formats 3..6) or 0;
  // position 2: the class; then the text.
  ShortString versionText;
  DeviceType declaredType = 0;
  LanguageCode languageCode = kNoLanguage;
};

// Class 1 "unknown", type 0, no language.
Identification unknownIdentification();
IdentificationClass classOf(const ShortString& versionText);

// Reads a record of formats 1..6; any other length, format or a failed check keeps
// the defaults of unknownIdentification().
Identification ParseIdentification(std::string_view record);

}  // namespace isp
