/*
 * Loads one firmware image into the set's working image, identifies it, and updates the window
 * title, slots and firmware list to match. OpenFile() clears the previous outcome, fetches the
 * image from a resource, a slot or a container entry, checks that its record fits, and passes the
 * result to complete(). Resource and container payloads are deciphered in place and compared with
 * their checksum; slot data is copied as it is. State lives in the shared FirmwareSet, so the
 * order of loads matters: while the set is incomplete, a second image of a member type is fatal.
 */
#include "firmware/container_reader.h"

#include <algorithm>
#include <cstring>

#include "firmware/identification.h"
#include "firmware/legacy_version.h"
#include "firmware/payload_cipher.h"
#include "link/device_profile.h"

namespace isp {
namespace {

constexpr const char* kReadError = "File read error";
constexpr const char* kNoSpace = "No space to load firmwares.";
constexpr const char* kDoublyDefined = "Doubly defined firmware.";
constexpr std::uint16_t kNoCardAddress = 255;

// Legacy images: record A at the very end, record B before the fingerprint bytes,
// which are the last 128 bytes of the image.
struct LegacyLayout {
  std::int32_t payload;
  std::int32_t recordA;
  std::int32_t fingerprintAt;
  std::int32_t recordB;
};
// Offsets count back from the image end: 65,536 - 64 = 65,472 for record A, - 128 for the
// fingerprint, - 192 for record B. Record A therefore starts halfway through the fingerprinted
// bytes.
constexpr LegacyLayout kLegacy64k{65'536, 65'472, 65'408, 65'344};
constexpr LegacyLayout kLegacy32k{32'768, 32'704, 32'640, 32'576};
constexpr std::int32_t kFingerprintBytes = 128;

// Window titles of delivered sets, first matching row wins (after the expander and
// slot rules). KeepCaption is set always, or (keepAlways false) when the set holds
// the image of a member whose profile keeps the set's caption.
struct TitleRule {
  TypeGroup group;
  const char* title;
  bool infoButton;
  bool keepAlways;
};
constexpr TitleRule kTitleRules[] = {
    {TypeGroup::SmallPanels, "HALBORNE", false, false},
    {TypeGroup::MidSizePlus, "TOLVA Plus firmware", false, true},
    {TypeGroup::WirelessControllers, "ORBEL-A / ORBEL-B", true, true},
    {TypeGroup::WirelessControllers915, "ORBEL-A / ORBEL-B (915 MHz)", true, true},
    {TypeGroup::WirelessKeypads, "MERIDAN wireless keypad", false, true},
    {TypeGroup::CommunicatorSystem, "VESTRA system", true, false},
    {TypeGroup::GprsModules, "TELIX / TELIX LTE module", false, true},
};

// Lowest byte first: 78 56 34 12 gives 0x12345678. The casts keep the shift by 24 out of signed
// arithmetic.
std::uint32_t le32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

std::string upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

void removeFirstLineBreak(std::string& s) {
  if (auto p = s.find("\r\n"); p != std::string::npos) s.erase(p, 2);
}

}  // namespace

std::string EntryDamage::text() const {
  return "firmware entry " + std::to_string(entry) + " is damaged: " + problem;
}

ContainerReader::ContainerReader(FirmwareSet& set, DeviceCatalogue& catalogue, FirmwareHost& host,
                                 ReaderEnvironment env)
    : set_(set), catalogue_(catalogue), host_(host), env_(std::move(env)) {}

// While KeepCaption holds, the stored label and the window title both stay as they are, even for
// the read error text.
void ContainerReader::setVersionLabel(const std::string& text) {
  if (set_.KeepCaption) return;
  set_.versionLabel = text;
  host_.showFirmwareTitle(text);
}

// Control comes back here after the terminate request, so callers must return at once; the flag
// tells the owner that the load was abandoned.
void ContainerReader::fatal(const std::string& message) {
  host_.dialogs().message(message, DialogIcon::Error, DialogButtons::Ok);
  host_.requestTerminate();
  terminated_ = true;
}

// The file is reopened for each load, but the index keeps its entry positions as long as path,
// size and modification time agree. A changed file rebinds the index, since old offsets could
// point into the middle of other data.
ProgramFile* ContainerReader::openProgramFile() {
  if (!file_.open(env_.executablePath)) return nullptr;
  if (!index_.matches(env_.executablePath, file_.size(), file_.mtimeNs()))
    index_.bind(env_.executablePath, file_.size(), file_.mtimeNs());
  return &file_;
}

void ContainerReader::OpenFile(const std::string& resourceName, std::int32_t resourceSize,
                               DeviceType requestedType) {
  WorkingImage& w = set_.working;
  w.clearSizeKinds();
  w.length = 0;
  w.entryKind = EntryKind::SizeKeyed;
  entryNumber_ = 0;
  problem_.clear();
  damage_.reset();
  Load load;
  if (!resourceName.empty()) {
    load.fromResource = true;
    set_.currentType = 0;
    w.fileType = 0;
    setVersionLabel("");
    set_.SourcePath.clear();
    set_.rememberedCardAddress = kNoCardAddress;
    load.error = !loadResource(resourceName, resourceSize);
  } else if (!loadFromFileOrSlot(requestedType, load)) {
    // The walk has run past its last slot or entry. This is a normal end, so complete() is skipped
    // and no error label appears.
    return;
  }
  // The length is tested before identify() computes record offsets from it; a short tail-record
  // payload would give a negative offset.
  if (!load.error && !checkRecordFits()) {
    load.error = true;
    problem_ = "format (too short to hold its identification record)";
  }
  // Damage is reported just for a numbered container entry with a known problem; failed slot and
  // resource loads leave it empty.
  if (load.error && entryNumber_ > 0 && !problem_.empty()) damage_ = EntryDamage{entryNumber_, problem_};
  complete(load);
}

bool ContainerReader::loadResource(const std::string& name, std::int32_t size) {
  WorkingImage& w = set_.working;
  w.length = size;
  w.entryKind = EntryKind::SizeKeyed;
  w.sizeKind = sizeKindOfLength(size);
  // The 32K legacy length has no size kind of its own, so it is accepted separately. An empty
  // sizeKind on an accepted size-keyed image means exactly that layout, and identify() relies on
  // it.
  bool ok = w.sizeKind.has_value() || size == kLegacy32kLength;
  const auto res = env_.resources ? env_.resources->find(name) : std::nullopt;
  if (!res || !ok) return false;
  const std::int32_t payload = size - kTrailerBytes;
  if (!w.reserve(payload)) return false;
  const std::size_t have = std::min(res->size(), static_cast<std::size_t>(payload));
  std::copy_n(res->begin(), have, w.data.begin());
  if (have < static_cast<std::size_t>(payload)) ok = false;  // short resource
  PayloadCipher cipher(env_.resources->cipherKeyInit(), env_.resources->cipherSumInit());
  cipher.decipher(std::span(w.data.data(), static_cast<std::size_t>(payload)));
  // Guards the trailer read below, which takes four bytes starting at the payload's end.
  if (res->size() < static_cast<std::size_t>(size)) return false;
  return ok && le32(res->data() + payload) == cipher.sum();
}

bool ContainerReader::loadFromFileOrSlot(DeviceType requestedType, Load& load) {
  WorkingImage& w = set_.working;
  // Once the set is complete, a load without a type takes its image from the set instead of
  // walking the container.
  if (set_.presence.SetComplete && requestedType == 0) requestedType = set_.presence.pick();
  std::optional<int> slot;
  if (requestedType != 0) {
    slot = set_.findSlot(requestedType);
    if (slot) {
      // Slot numbers start at 1, the vector at 0.
      const ImageSlot& s = set_.slots[static_cast<std::size_t>(*slot - 1)];
      w.length = s.length;
      w.entryKind = s.entryKind;
      load.fromSlot = true;
    } else {
      load.error = true;
    }
    // The session walks the set by RunImageIndex; past the last slot the walk is over.
    if (set_.RunImageIndex > set_.slotCount()) {
      set_.RunImageIndex = 0;
      return false;
    }
  }
  // Reached once the load has not ended as a finished slot walk; that earlier return leaves the
  // remembered address untouched.
  set_.rememberedCardAddress = kNoCardAddress;
  ProgramFile* file = nullptr;
  std::optional<EntryLocation> where;
  if (!slot) {
    file = openProgramFile();
    if (!file) {
      load.error = true;
    } else if (set_.RunImageIndex >= 1) {
      where = index_.entry(*file, set_.RunImageIndex);
      // No entry with this number means the container is exhausted. Index 0 tells the caller that
      // the walk is over.
      if (!where) {
        set_.RunImageIndex = 0;
        file_.close();
        return false;
      }
      w.length = where->length;
      w.entryKind = where->kind;
      entryNumber_ = set_.RunImageIndex;
    }
  }
  set_.currentType = 0;
  w.fileType = 0;
  setVersionLabel("");
  // Only size-keyed entries are recognised by their length, trailer included. The other kinds
  // place their record relative to the payload's start or end, so any length that holds it will
  // do.
  if (w.entryKind == EntryKind::SizeKeyed) {
    w.sizeKind = sizeKindOfLength(w.length);
    if (!w.sizeKind && w.length != kLegacy32kLength) {
      load.error = true;
      problem_ = "format (" + std::to_string(w.length) + " bytes is no image size this program knows)";
    }
  } else {
    w.clearSizeKinds();
  }
  if (slot) {
    const ImageSlot& s = set_.slots[static_cast<std::size_t>(*slot - 1)];
    const std::int32_t payload = w.length - kTrailerBytes;
    // complete() fills slots from the working image after deciphering, so no cipher or checksum is
    // applied here. The stored bytes may exceed the payload but must not fall short of it.
    if (payload < 0 || !w.reserve(payload) || s.data.size() < static_cast<std::size_t>(payload)) {
      load.error = true;
    } else {
      std::copy_n(s.data.begin(), payload, w.data.begin());
    }
  } else if (!load.error && where) {
    load.error = !readEntryPayload(*where, *file);
  } else if (!where) {
    load.error = true;  // nothing to read (no entry asked for)
  }
  file_.close();
  return true;
}

bool ContainerReader::readEntryPayload(const EntryLocation& where, const ProgramFile& file) {
  WorkingImage& w = set_.working;
  // Widened before subtracting, so a hugely negative stored length cannot overflow. Lengths 1 to 3
  // also end up negative: 3 - 4 = -1.
  const std::int64_t payload = static_cast<std::int64_t>(where.length) - kTrailerBytes;
  if (payload < 0) {
    problem_ = "format (its length field, " + std::to_string(where.length) + ", is shorter than its checksum)";
    return false;
  }
  if (!w.reserve(payload)) {
    problem_ = "format (" + std::to_string(payload) + " bytes is larger than any image, at most " +
               std::to_string(kImageCapacity) + ")";
    return false;
  }
  const auto n = static_cast<std::size_t>(payload);
  const std::size_t got = file.readAt(where.payloadOffset, w.data.data(), n);
  PayloadCipher cipher(env_.contract);
  cipher.decipher(std::span(w.data.data(), n));
  std::uint8_t trailer[kTrailerBytes];
  // Truncation is tested before the checksum, so a cut-off file is reported as such and not as a
  // mismatch. With a length of 1,028 and a file ending 1,000 bytes after the payload's start, the
  // message names 1,028 and 1,000.
  if (got != n || file.readAt(where.payloadOffset + payload, trailer, sizeof trailer) != sizeof trailer) {
    const std::int64_t held = std::max<std::int64_t>(0, file.size() - where.payloadOffset);
    problem_ = "truncated (its length field gives " + std::to_string(where.length) + " bytes, the file holds " +
               std::to_string(held) + " of them)";
    return false;
  }
  if (le32(trailer) != cipher.sum()) {
    problem_ = "checksum (the payload does not match its checksum trailer)";
    return false;
  }
  return true;
}

// An entry too short for its identification record cannot be identified: a read error.
bool ContainerReader::checkRecordFits() const {
  const WorkingImage& w = set_.working;
  const std::int32_t payload = w.length - kTrailerBytes;
  switch (w.entryKind) {
    // identify() reads the tail record 64 bytes before the payload's end, and the head record at
    // offset 64, hence 64 and 128.
    case EntryKind::TailRecord: return payload >= 64;
    case EntryKind::HeadRecord: return payload >= 128;
    case EntryKind::SizeKeyed: return true;  // every size kind holds its record
  }
  return false;
}

void ContainerReader::identify() {
  WorkingImage& w = set_.working;
  const auto record = [&](std::int32_t at) {
    return std::string_view(reinterpret_cast<const char*>(w.data.data()) + at, kIdentificationRecordBytes);
  };
  const std::int32_t payload = w.length - kTrailerBytes;
  Identification id;
  if (w.entryKind == EntryKind::TailRecord) {
    id = ParseIdentification(record(payload - 64));
  } else if (w.entryKind == EntryKind::HeadRecord) {
    id = ParseIdentification(record(64));
  } else if (w.sizeKind && sizeKindRow(*w.sizeKind).recordAt >= 0) {
    id = ParseIdentification(record(sizeKindRow(*w.sizeKind).recordAt));
  } else {
    // A size kind with a negative recordAt is the 64K legacy image; no size kind at all is the 32K
    // one.
    const LegacyLayout& l = w.sizeKind ? kLegacy64k : kLegacy32k;
    w.clock24MHz = true;
    id = ParseIdentification(record(l.recordA));
    // Record A wins when it yields a full identification. Otherwise record B and the fingerprint
    // decide together, and the lookup may also replace the 24 MHz default.
    if (classOf(id.versionText) != IdentificationClass::FromRecord) {
      const LegacyFingerprint fp = legacyFingerprintOf(
          std::span(w.data.data() + l.fingerprintAt, static_cast<std::size_t>(kFingerprintBytes)));
      const LegacyIdentification legacy = LegacyVersionLookup(record(l.recordB), fp);
      id = legacy.id;
      w.clock24MHz = legacy.clock24MHz;
    }
  }
  w.versionText = id.versionText;
  w.declaredType = id.declaredType;
  w.languageCode = id.languageCode;
}

void ContainerReader::complete(const Load& load) {
  WorkingImage& w = set_.working;
  if (load.error) {
    set_.RunImageIndex = 0;
    setVersionLabel(kReadError);
    return;
  }
  identify();

  std::string label = "???";
  const IdentificationClass cls = classOf(w.versionText);
  if (cls == IdentificationClass::LegacyVersion) {
    // A legacy version gives no device type, so currentType stays 0 and the type must come from
    // the override or the dialog below. The label takes four characters from position 2.
    label = "v" + w.versionText.substr(2, 4);
  } else if (cls == IdentificationClass::FromRecord) {
    label = "v" + w.versionText.substr(2);
    set_.currentType = w.declaredType;
    w.fileType = set_.currentType;
  }
  while (!label.empty() && label.back() == ' ') label.pop_back();
  label = " " + label;

  set_.OverwriteMode = false;
  if (!env_.arguments.empty() && upper(env_.arguments[0]) == "OVERWRITE" && env_.serviceMarker &&
      env_.serviceMarker->ServiceMarkerFile()) {
    // The override changes currentType but not fileType, so set membership and storage still
    // follow what the image itself declares.
    set_.currentType = set_.LastChosenType;
    set_.OverwriteMode = true;
  }

  if (set_.currentType == 0) {
    std::vector<DeviceChoice> items;
    for (DeviceType t : catalogue_.knownTypes()) {
      // The lookup works on a copy, which keeps the listed type intact. ChipNote() is called
      // straight after the name lookup it belongs to.
      DeviceType probe = t;
      const ShortString name = catalogue_.CatalogueName(probe);
      items.push_back({name + catalogue_.ChipNote(), t});
    }
    const auto chosen = host_.chooseDevice("Choose device", "Unknown firmware in file. Please choose device to continue.",
                                           items);
    // Declining the choice ends the load before the image enters the presence flags, slots or
    // list.
    if (!chosen) return;
    set_.currentType = *chosen;
    set_.LastChosenType = *chosen;
  }

  DeviceType named = set_.currentType;
  std::string entryCaption = catalogue_.CatalogueName(named) + "\r\n" + label;
  const ShortString chipNote = catalogue_.ChipNote();
  set_.currentType = named;
  // Old GSM module firmware drives only the older modem: the name says so.
  if (const auto p = entryCaption.find("SIM300/SIM900");
      p != std::string::npos && cls == IdentificationClass::FromRecord &&
      w.versionText.substr(std::min<std::size_t>(4, w.versionText.size()), 13) < "13 2012-03-01") {
    // Drops "/SIM900", seven characters from p + 6, leaving "SIM300". The test compares 13
    // characters as text: "13 2011-11-20" sorts before the limit and is shortened, "13 2012-03-01"
    // is not.
    entryCaption.erase(p + 6, 7);
  }

  bool duplicate = false, store = false;
  if (isSetMember(w.fileType)) {
    // Must be read before the flag is set, or every member would look like a duplicate. Setting it
    // here also lets this image count in the title choice below.
    duplicate = set_.presence.present(w.fileType);
    set_.presence.set(w.fileType);
    store = isStoredMember(w.fileType);
  }

  const auto anyPresent = [&](std::span<const DeviceType> types) { return set_.presence.anyPresent(types); };
  // The large panel's bus expanders name the window; the panel (199) stands apart.
  if (anyPresent(typesOf(TypeGroup::LargePanelBusModules))) {
    host_.showInfoButton();
    setVersionLabel("MERIDAN expanders (RS-485)");
  } else if (load.fromSlot) {
    setVersionLabel(entryCaption);
  } else {
    const TitleRule* rule = nullptr;
    for (const auto& r : kTitleRules)
      if (anyPresent(typesOf(r.group))) {
        rule = &r;
        break;
      }
    if (rule) {
      if (rule->infoButton) host_.showInfoButton();
      setVersionLabel(std::string(rule->title) + "\r\n" + label);
      const std::span<const DeviceType> members = typesOf(rule->group);
      const bool keeperPresent = std::any_of(members.begin(), members.end(), [&](DeviceType t) {
        return profileOf(t).keepsSetCaption && set_.presence.present(t);
      });
      // Set after the label, because setVersionLabel() does nothing once KeepCaption holds.
      if (rule->keepAlways || keeperPresent) set_.KeepCaption = true;
    } else {
      setVersionLabel(entryCaption);
    }
  }

  if (!set_.presence.SetComplete) {
    const std::int32_t payload = w.length - kTrailerBytes;
    if (store) {
      if (set_.slotCount() >= kSlotCapacity || payload > kImageCapacity) return fatal(kNoSpace);
      set_.slots.push_back({w.data, w.length, w.fileType, w.entryKind});
    }
    // Name and label become one line; the space put in front of the label earlier now separates
    // them.
    removeFirstLineBreak(entryCaption);
    std::string tag;
    if (w.entryKind == EntryKind::TailRecord && payload >= 68) {
      // The tag is the four bytes just before the tail record. For a payload of 1,000 the length
      // is 1,004, so the tag starts at 932 and the record at 936.
      tag.assign(reinterpret_cast<const char*>(w.data.data()) + (w.length - 72), 4);
    }
    if (!set_.firmwareList.append({entryCaption + chipNote, tag})) return fatal(kNoSpace);
    set_.firmwareList.sort();
    if (duplicate) return fatal(kDoublyDefined);
  }
  if (!load.fromResource) set_.SourcePath = env_.executablePath;
}

}  // namespace isp
