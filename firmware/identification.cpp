/*
 * Turns a 64-byte identification record into a version text, a declared type and a language. The
 * first byte selects one of six layouts; each is checked for shape and against a one-byte sum
 * before anything is stored, so a record that fails leaves the "unknown" defaults whole. The
 * language comes from the record where its layout has one, and otherwise may be sought in the
 * finished version text.
 */
#include "firmware/identification.h"

#include <string>

namespace isp {
namespace {

// Record positions are counted from 1 as the record layouts are written.
class Record {
 public:
  explicit Record(std::string_view r) : r_(r) {}
  // Positions are not checked here; ParseIdentification admits only 64-byte records and reads no
  // further than position 53. The cast keeps bytes above 127 positive for the sums.
  std::uint8_t at(std::size_t pos) const { return static_cast<std::uint8_t>(r_[pos - 1]); }
  bool digit(std::size_t pos) const { return at(pos) >= '0' && at(pos) <= '9'; }
  bool digits(std::size_t from, std::size_t to) const {
    for (std::size_t p = from; p <= to; ++p)
      if (!digit(p)) return false;
    return true;
  }
  bool is(std::size_t pos, char c) const { return at(pos) == static_cast<std::uint8_t>(c); }
  std::uint8_t sum(std::size_t from, std::size_t to) const {
    unsigned s = 0;
    for (std::size_t p = from; p <= to; ++p) s += at(p);
    return static_cast<std::uint8_t>(s);
  }
  std::string text(std::size_t from, std::size_t to) const {
    return std::string(r_.substr(from - 1, to - from + 1));
  }

 private:
  std::string_view r_;
};

// "M.mm YYYY-MM-DD" starting at `p`.
bool versionAndDate(const Record& r, std::size_t p) {
  // Covers 15 positions and tests the shape only, not whether month and day exist.
  return r.digit(p) && r.is(p + 1, '.') && r.digits(p + 2, p + 3) && r.is(p + 4, ' ') &&
         r.digits(p + 5, p + 8) && r.is(p + 9, '-') && r.digits(p + 10, p + 11) && r.is(p + 12, '-') &&
         r.digits(p + 13, p + 14);
}

// The 32-byte name field: printable only. A 0 in the last byte reads as a space
// (some tools terminated the name there).
bool nameField(std::string& name, bool zeroLastIsSpace) {
  if (zeroLastIsSpace && name.back() == '\0') name.back() = ' ';
  // The cast matters: where char is signed, bytes above 127 would otherwise count as below 32 and
  // be refused.
  for (char c : name)
    if (static_cast<std::uint8_t>(c) < 32) return false;
  return true;
}

ShortString prefix(std::uint8_t first) {
  return ShortString{static_cast<char>(first), static_cast<char>(IdentificationClass::FromRecord)};
}

void languageFromRecordOrText(Identification& id, std::uint8_t code) {
  id.languageCode = code;
  // The version text must already be set, because it is searched when the record names no
  // language.
  if (code == kNoLanguage) LanguageFromText(id.versionText, id.languageCode);
}

}  // namespace

Identification unknownIdentification() {
  Identification id;
  id.versionText = ShortString{'\0', static_cast<char>(IdentificationClass::Unknown)} + "unknown";
  return id;
}

IdentificationClass classOf(const ShortString& versionText) {
  if (versionText.size() < 2) return IdentificationClass::Unknown;
  return static_cast<IdentificationClass>(static_cast<std::uint8_t>(versionText[1]));
}

Identification ParseIdentification(std::string_view record) {
  Identification id = unknownIdentification();
  if (record.size() != kIdentificationRecordBytes) return id;
  const Record r(record);
  switch (r.at(1)) {
    case 1:
      // For "1.23" the sum is 49 + 46 + 50 + 51 = 196, which position 6 must hold. Type and
      // language keep their defaults.
      if (r.digit(2) && r.is(3, '.') && r.digits(4, 5) && r.at(6) == r.sum(2, 5))
        id.versionText = prefix(0) + r.text(2, 5);
      return id;
    case 2:
      if (versionAndDate(r, 2) && r.at(17) == r.sum(2, 16)) id.versionText = prefix(0) + r.text(2, 16);
      return id;
    case 3:
    case 4: {
      const bool four = r.at(1) == 4;
      std::string name = r.text(19, 50);
      if (!versionAndDate(r, 3) || !r.is(18, ' ') || !nameField(name, true)) return id;
      // Format 4 puts the language at 51, which moves the check byte to 52 and adds the language
      // to the sum. The name is not covered by the sum in either format.
      const std::uint8_t want = four ? static_cast<std::uint8_t>(r.sum(2, 18) + r.at(51)) : r.sum(2, 18);
      if (r.at(four ? 52 : 51) != want) return id;
      id.versionText = prefix(r.at(2)) + r.text(3, 18) + name;
      id.declaredType = r.at(2);
      languageFromRecordOrText(id, four ? r.at(51) : kNoLanguage);
      return id;
    }
    case 5: {
      std::string name = r.text(21, 52);
      if (!versionAndDate(r, 5) || !r.is(20, ' ') || !nameField(name, true) || r.at(53) != r.sum(1, 20))
        return id;
      id.versionText = prefix(r.at(4)) + r.text(5, 20) + name;
      // High byte first: 1 and 2 give type 258, while the version text carries only the low byte,
      // 2.
      id.declaredType = static_cast<DeviceType>(r.at(3) * 256 + r.at(4));
      languageFromRecordOrText(id, r.at(2));
      return id;
    }
    case 6: {
      std::string name = r.text(19, 50);
      if (!r.digits(5, 18) || !nameField(name, false) || r.at(51) != r.sum(1, 18)) return id;
      // Digits: major, minor x2, build x3, year x4, month x2, day x2.
      const std::string d = r.text(5, 18);
      // The digits 12300720240131 become "1.23.007 2024-01-31 ", followed by the name.
      id.versionText = prefix(r.at(4)) + d.substr(0, 1) + "." + d.substr(1, 2) + "." + d.substr(3, 3) + " " +
                       d.substr(6, 4) + "-" + d.substr(10, 2) + "-" + d.substr(12, 2) + " " + name;
      id.declaredType = static_cast<DeviceType>(r.at(3) * 256 + r.at(4));
      languageFromRecordOrText(id, r.at(2));
      return id;
    }
    default:
      return id;
  }
}

}  // namespace isp
