#pragma once
// The store of every firmware image the updater carries: the image being worked on,
// stored copies of set members, which set members are present, and the lists the
// dialogs are filled from.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "firmware/device_catalogue.h"
#include "link/image_kind.h"
#include "platform/bytes.h"

namespace isp {

// Every stored image, the working one included, holds at most this many payload bytes.
constexpr std::int32_t kImageCapacity = 10'420'420;
constexpr int kSlotCapacity = 20;
constexpr int kFirmwareListCapacity = 20;
// Entry length (payload + 4-byte trailer) of the legacy 32 KiB image, which has no kind.
constexpr std::int32_t kLegacy32kLength = 32'772;
constexpr std::int32_t kTrailerBytes = 4;

struct SizeKindRow {
  SizeKind kind;
  std::int32_t total;     // entry length including the trailer
  std::int32_t recordAt;  // payload offset of the identification record; -1: legacy layout
};
std::span<const SizeKindRow> sizeKindTable();
const SizeKindRow& sizeKindRow(SizeKind kind);
std::optional<SizeKind> sizeKindOfLength(std::int32_t total);
std::string sizeKindName(SizeKind kind);  // "SK7"
std::optional<SizeKind> sizeKindFromName(const std::string& name);

// Image memory grows to what was loaded and is never cleared: bytes past the payload
// keep what an earlier, longer load left there.
struct FirmwareImage {
  Bytes data;
  std::int32_t length = 0;  // payload + 4; 0 = nothing loaded
  EntryKind entryKind = EntryKind::SizeKeyed;
  std::optional<SizeKind> sizeKind;

  void clearSizeKinds() { sizeKind.reset(); }
  std::int32_t payloadLength() const { return length > kTrailerBytes ? length - kTrailerBytes : 0; }
  // Makes room for n payload bytes; false when n exceeds the capacity.
  bool reserve(std::int64_t n);
};

struct WorkingImage : FirmwareImage {
  ShortString versionText;
  DeviceType declaredType = 0;
  DeviceType fileType = 0;
  LanguageCode languageCode = kNoLanguage;
  bool clock24MHz = false;
};

struct ImageSlot {
  Bytes data;
  std::int32_t length = 0;
  DeviceType deviceType = 0;
  EntryKind entryKind = EntryKind::SizeKeyed;
};

struct SetGroup {
  const char* name;
  std::span<const DeviceType> members;  // in picking order
  bool stored;                          // images kept in a slot
};
// In picking order: small panel family, mid-size Plus, wireless controllers,
// 915 MHz controllers, wireless keypads, communicator system, GPRS modules,
// access-control modules, large panel bus expanders.
std::span<const SetGroup> setGroups();
const SetGroup* setGroupNamed(const std::string& name);  // null for an unknown name
const SetGroup* groupOf(DeviceType type);
bool isSetMember(DeviceType type);
bool isStoredMember(DeviceType type);

class PresenceFlags {
 public:
  bool present(DeviceType t) const;
  void set(DeviceType t);
  void clear(DeviceType t);
  bool anyPresent(std::span<const DeviceType> types) const;
  bool allPresent(std::span<const DeviceType> types) const;
  // The last present stored member in picking order; 0 when none.
  DeviceType pick() const;

  bool SetComplete = false;

 private:
  std::vector<DeviceType> present_;
};

struct FirmwareListEntry {
  ShortString caption;
  ShortString tag;
};

class FirmwareList {
 public:
  // False when the list is full.
  bool append(FirmwareListEntry e);
  // Ascending by caption, plain bytes; equal captions keep their order.
  void sort();
  int count() const { return static_cast<int>(entries_.size()); }
  const FirmwareListEntry& operator[](int i) const { return entries_.at(static_cast<std::size_t>(i)); }
  const std::vector<FirmwareListEntry>& entries() const { return entries_; }
  void clear() { entries_.clear(); }

 private:
  std::vector<FirmwareListEntry> entries_;
};

// One per updater; the reader and discovery are its only writers.
class FirmwareSet {
 public:
  WorkingImage working;
  std::vector<ImageSlot> slots;  // slotCount = slots.size(), filled in load order
  PresenceFlags presence;
  FirmwareList firmwareList;
  std::vector<std::string> ImageDescriptions;
  bool SeveralFirmwares = false;
  std::uint16_t RunImageIndex = 0;
  std::uint16_t ChosenImageIndex = 0;

  // Session values a load settles.
  DeviceType currentType = 0;
  DeviceType LastChosenType = 0;
  bool OverwriteMode = false;
  bool KeepCaption = false;
  ShortString SourcePath;
  std::uint16_t rememberedCardAddress = 0;
  // The text of the main window's version label.
  std::string versionLabel;

  int slotCount() const { return static_cast<int>(slots.size()); }
  // Slot number (1-based) of the last slot of that type, or of the last slot at all
  // in overwrite mode.
  std::optional<int> findSlot(DeviceType type) const;
  bool hasImage() const { return !SourcePath.empty(); }
};

}  // namespace isp
