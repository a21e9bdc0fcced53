/*
 * Ties an image's length to its size kind and keeps the books on stored images: which device types
 * belong together, which are present, and which slot holds a type's image. Lookups by length, name
 * or kind all read the one size table. The presence flags lean on the set groups: a type outside
 * every group is not recorded, and the order of groups and members decides which present type is
 * picked.
 */
#include "firmware/firmware_set.h"

#include <algorithm>

#include "link/device_profile.h"

namespace isp {
namespace {

// Rows must stand in enumerator order, since sizeKindRow finds a row by position. For SK1 the
// record is the last 64 bytes of the payload: 25,544 less the 4-byte trailer is 25,540, and 25,540
// - 64 = 25,476. SK8 and SK21 do not follow that sum, so the offset is stored for each kind.
constexpr SizeKindRow kSizeKinds[] = {
    {SizeKind::SK1, 25'544, 25'476},        {SizeKind::SK2, 29'636, 29'568},
    {SizeKind::SK3, 54'980, 54'912},        {SizeKind::SK4, 59'204, 59'136},
    {SizeKind::SK5, 63'428, 63'360},        {SizeKind::SK6, 118'340, 118'272},
    {SizeKind::SK7, 120'452, 120'384},      {SizeKind::SK8, 122'884, 240},
    {SizeKind::SK9, 253'508, 253'440},      {SizeKind::SK10, 993'832, 993'764},
    {SizeKind::SK11, 261'956, 261'888},     {SizeKind::SK12, 262'088, 262'020},
    {SizeKind::SK13, 1'326'660, 1'326'592}, {SizeKind::SK14, 532'292, 532'224},
    {SizeKind::SK15, 1'051'844, 1'051'776}, {SizeKind::SK16, 1'051'716, 1'051'648},
    {SizeKind::SK17, 1'064'516, 1'064'448}, {SizeKind::SK18, 1'068'740, 1'068'672},
    {SizeKind::SK19, 2'145'860, 2'145'792}, {SizeKind::SK20, 1'266'868, 1'266'800},
    {SizeKind::SK21, 6'475, 6'400},         {SizeKind::SK22, 8'523, 8'448},
    {SizeKind::SK23, 34'923, 34'848},       {SizeKind::SK24, 105'675, 105'600},
    {SizeKind::SK25, 132'075, 132'000},     {SizeKind::SK26, 137'355, 137'280},
    {SizeKind::SK27, 33'867, 33'792},       {SizeKind::SK28, 67'659, 67'584},
    {SizeKind::SK29, 135'243, 135'168},     {SizeKind::SK30, 524'292, 68},
    {SizeKind::SK31, 57'348, 0},            {SizeKind::SK32, 28'676, 0},
    {SizeKind::SK33, 65'540, -1},
};
static_assert(std::size(kSizeKinds) == kSizeKindCount);

}  // namespace

std::span<const SizeKindRow> sizeKindTable() { return kSizeKinds; }

// No range check: the kind must be a real enumerator, counted from SK1 = 1, or the index leaves
// the table.
const SizeKindRow& sizeKindRow(SizeKind kind) { return kSizeKinds[static_cast<int>(kind) - 1]; }

// The length must match to the byte. The legacy length 32,772 has no row and gives nullopt.
std::optional<SizeKind> sizeKindOfLength(std::int32_t total) {
  for (const auto& r : kSizeKinds)
    if (r.total == total) return r.kind;
  return std::nullopt;
}

std::string sizeKindName(SizeKind kind) { return "SK" + std::to_string(static_cast<int>(kind)); }

std::optional<SizeKind> sizeKindFromName(const std::string& name) {
  for (const auto& r : kSizeKinds)
    if (sizeKindName(r.kind) == name) return r.kind;
  return std::nullopt;
}

bool FirmwareImage::reserve(std::int64_t n) {
  if (n < 0 || n > kImageCapacity) return false;
  // Only grows, so data.size() may exceed the payload; the length field is left to the caller.
  if (data.size() < static_cast<std::size_t>(n)) data.resize(static_cast<std::size_t>(n));
  return true;
}

// Built on first use: the members are the device profile's groups.
std::span<const SetGroup> setGroups() {
  static const SetGroup groups[] = {
      {"small panel family", typesOf(TypeGroup::SmallPanels), true},
      {"mid-size Plus", typesOf(TypeGroup::MidSizePlus), true},
      {"wireless controllers", typesOf(TypeGroup::WirelessControllers), true},
      {"wireless controllers 915 MHz", typesOf(TypeGroup::WirelessControllers915), true},
      {"wireless keypads", typesOf(TypeGroup::WirelessKeypads), true},
      {"communicator system", typesOf(TypeGroup::CommunicatorSystem), true},
      {"GPRS modules", typesOf(TypeGroup::GprsModules), true},
      {"access-control bus modules", typesOf(TypeGroup::AccessControlBus), true},
      {"large panel bus expanders", typesOf(TypeGroup::LargePanelBus), false},
  };
  return groups;
}

const SetGroup* setGroupNamed(const std::string& name) {
  for (const auto& g : setGroups())
    if (name == g.name) return &g;
  return nullptr;
}

const SetGroup* groupOf(DeviceType type) {
  for (const auto& g : setGroups())
    if (std::find(g.members.begin(), g.members.end(), type) != g.members.end()) return &g;
  return nullptr;
}

bool isSetMember(DeviceType type) { return type != 0 && groupOf(type) != nullptr; }
bool isStoredMember(DeviceType type) {
  const SetGroup* g = type ? groupOf(type) : nullptr;
  return g && g->stored;
}

bool PresenceFlags::present(DeviceType t) const {
  return std::find(present_.begin(), present_.end(), t) != present_.end();
}
void PresenceFlags::set(DeviceType t) {
  // Keeps a type at most once and drops types of no group, 0 included.
  if (isSetMember(t) && !present(t)) present_.push_back(t);
}
void PresenceFlags::clear(DeviceType t) { std::erase(present_, t); }

bool PresenceFlags::anyPresent(std::span<const DeviceType> types) const {
  // An empty list gives false here but true in allPresent.
  return std::any_of(types.begin(), types.end(), [&](DeviceType t) { return present(t); });
}
bool PresenceFlags::allPresent(std::span<const DeviceType> types) const {
  return std::all_of(types.begin(), types.end(), [&](DeviceType t) { return present(t); });
}

DeviceType PresenceFlags::pick() const {
  // There is no early exit, so a later match replaces an earlier one: with a small panel and a
  // GPRS module both present, the GPRS module is picked.
  DeviceType picked = 0;
  for (const auto& g : setGroups()) {
    if (!g.stored) continue;  // expanders never take part
    for (DeviceType t : g.members)
      if (present(t)) picked = t;
  }
  return picked;
}

bool FirmwareList::append(FirmwareListEntry e) {
  if (count() >= kFirmwareListCapacity) return false;
  entries_.push_back(std::move(e));
  return true;
}

void FirmwareList::sort() {
  std::stable_sort(entries_.begin(), entries_.end(),
                   [](const FirmwareListEntry& a, const FirmwareListEntry& b) { return a.caption < b.caption; });
}

std::optional<int> FirmwareSet::findSlot(DeviceType type) const {
  // Runs to the end so that the last match stays: with slot types 5, 7, 5 a search for 5 gives 3.
  // In overwrite mode the result is the slot count, or nullopt without slots.
  std::optional<int> found;
  for (int i = 0; i < slotCount(); ++i)
    if (OverwriteMode || slots[static_cast<std::size_t>(i)].deviceType == type) found = i + 1;
  return found;
}

}  // namespace isp
