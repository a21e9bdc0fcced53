#include "engine/usb_device_list.h"

#include <algorithm>
#include <cstdio>

#include "engine/isp_context.h"
#include "link/channel.h"
#include "link/device_classes.h"
#include "link/device_profile.h"
#include "platform/bytes.h"
#include "platform/window_host.h"

namespace isp {
namespace {

// Pixels of one list row, of the list with two rows, and the gap it keeps to the
// status panel's top edge when it grows.
constexpr int kRowHeight = 14;
constexpr int kTwoRowHeight = 32;
constexpr int kStatusPanelGap = 20;

constexpr char kEnter = 13;


bool listedIn(const std::vector<HidDeviceInfo>& devices, const std::string& path) {
  return std::any_of(devices.begin(), devices.end(), [&](const HidDeviceInfo& d) { return d.path == path; });
}

}  // namespace

std::string usbDeviceName(const HidDeviceInfo& d) {
  std::string tag = "V/I";
  char ids[16];
  std::snprintf(ids, sizeof ids, "%.4x %.4x", d.vendorId, d.productId);
  std::string description = ids;
  const std::pair<const std::string*, const char*> parts[] = {
      {&d.product, "/N"}, {&d.serialNumber, "/S"}, {&d.manufacturer, "/M"}};
  for (const auto& [text, marker] : parts) {
    if (text->empty()) continue;
    tag += marker;
    description += " " + *text;
  }
  std::string name = tag + " = " + description;
  if (name.size() > kShortStringMax) name.resize(kShortStringMax);
  return name;
}

// The mid-size Plus modules: when the set holds any of them, each is listed only as
// far as the set holds its image. The network checkers and their modules: every one
// of them lists both modules.
bool productAccepted(std::uint16_t productId, std::uint16_t currentType, const PresenceFlags& presence) {
  const std::span<const std::uint16_t> plus = typesOf(TypeGroup::MidSizePlus);
  const std::span<const std::uint16_t> checkerModules = typesOf(TypeGroup::NetworkCheckerModules);
  if (presence.anyPresent(plus)) return typeIn(productId, plus) && presence.present(productId);
  if (typeIn(productId, checkerModules) && presence.present(productId)) return true;
  if (typeIn(currentType, typesOf(TypeGroup::NetworkCheckers))) return typeIn(productId, checkerModules);
  return productId == currentType;
}

UsbListGeometry choosingGeometry(int lines, const UsbListLayout& layout) {
  const int room = std::max(0, layout.rememberedTop - layout.statusPanelTop - kStatusPanelGap);
  const int extra = std::min(std::max(0, lines - 2) * kRowHeight, room);
  return {layout.rememberedTop - extra, extra + kTwoRowHeight};
}

UsbDeviceList::UsbDeviceList(HidBus& bus, std::uint16_t vendorId, IspContext& ctx, Link& link, WindowHost& window,
                             UsbListLayout layout)
    : bus_(bus), vendorId_(vendorId), ctx_(ctx), link_(link), window_(window), layout_(layout) {
  geometry_ = {layout_.rememberedTop, kTwoRowHeight};
  bus_.setChangeHandler([this] { busChanged(); });
}

UsbDeviceList::~UsbDeviceList() {
  bus_.setChangeHandler({});
  detach();
}

bool UsbDeviceList::forHidType() const { return UsesHid(ctx_.deviceType(), link_.serialForHid()); }

HidDevice* UsbDeviceList::attached() const {
  return device_ != nullptr && link_.hidDevice() == device_.get() ? device_.get() : nullptr;
}

void UsbDeviceList::rebuild() {
  if (forHidType()) relist(bus_.enumerate(vendorId_));
}

void UsbDeviceList::relist(std::vector<HidDeviceInfo> present) {
  present_ = std::move(present);
  lines_.clear();
  selected_ = -1;
  for (const HidDeviceInfo& d : present_)
    if (d.vendorId == vendorId_ && productAccepted(d.productId, ctx_.deviceType(), ctx_.firmware.presence))
      lines_.push_back({usbDeviceName(d), d});
  window_.setLinkText(lines_.size() == 1
                          ? " " + lines_.front().device.product + "  " + lines_.front().device.serialNumber
                          : " ");
  // A list shown for choosing keeps one row per device as devices come and go.
  if (visible_) geometry_ = choosingGeometry(count(), layout_);
  changed();
}

void UsbDeviceList::busChanged() {
  if (!forHidType()) return;
  std::vector<HidDeviceInfo> before = present_;
  std::vector<HidDeviceInfo> now = bus_.enumerate(vendorId_);
  // A device that left and came back between two looks may be listed under its old
  // path again: it is new all the same.
  if (const std::string left = removal(now); !left.empty())
    std::erase_if(before, [&](const HidDeviceInfo& d) { return d.path == left; });
  relist(std::move(now));
  arrivals(before);
}

std::string UsbDeviceList::removal(const std::vector<HidDeviceInfo>& present) {
  if (device_ == nullptr) return {};
  const std::string path = device_->info().path;
  if (device_->connected() && listedIn(present, path)) return {};
  const bool wasAttached = attached() != nullptr;
  if (wasAttached) link_.attachHid(nullptr);
  device_.reset();
  // The session's device pulled out: the run ends as if Stop had been pressed. While
  // its return is awaited, leaving is what the session expects it to do.
  if (wasAttached && !awaitingReturn_) {
    ctx_.flags.AbortRequested = true;
    ctx_.flags.Cancelled = true;
  }
  return path;
}

void UsbDeviceList::arrivals(const std::vector<HidDeviceInfo>& previous) {
  if (!awaitingReturn_) return;
  for (const HidDeviceInfo& d : present_)
    if (!listedIn(previous, d.path) && usbDeviceName(d) == chosenName_ && reattach(d)) return;
}

bool UsbDeviceList::attachReturned() {
  for (const HidDeviceInfo& d : present_) {
    if (usbDeviceName(d) != chosenName_) continue;
    if (device_ != nullptr && device_->connected() && device_->info().path == d.path) continue;
    if (reattach(d)) return true;
  }
  return false;
}

bool UsbDeviceList::reattach(const HidDeviceInfo& d) {
  Status status;
  std::unique_ptr<HidDevice> device = bus_.open(d, status);
  if (device == nullptr) return false;  // not usable yet; a later look tries again
  awaitingReturn_ = false;
  // The link lets go of the old device before it is released.
  std::unique_ptr<HidDevice> old = std::move(device_);
  device_ = std::move(device);
  link_.attachHid(device_.get());
  changed();
  return true;
}

void UsbDeviceList::select(int index) {
  selected_ = index >= 0 && index < count() ? index : -1;
  changed();
}

void UsbDeviceList::chooseLine(int index) {
  select(index);
  keyPress(kEnter);
}

void UsbDeviceList::keyPress(char key) {
  if (key != kEnter || !forHidType() || lines_.empty() || selected_ < 0) return;
  chooseError_ = attachLine(selected_);
  changed();
}

Status UsbDeviceList::attachLine(int index) {
  if (index < 0 || index >= count()) return Status(ErrorKind::Invalid, "no such USB device in the list");
  const Line line = lines_[static_cast<std::size_t>(index)];
  Status status;
  std::unique_ptr<HidDevice> device = bus_.open(line.device, status);
  if (device == nullptr) return status;
  // The link lets go of the old device before it is released.
  std::unique_ptr<HidDevice> old = std::move(device_);
  device_ = std::move(device);
  link_.attachHid(device_.get());
  chosenName_ = line.text;
  changed();
  return Status::ok();
}

void UsbDeviceList::detach() {
  if (attached() != nullptr) link_.attachHid(nullptr);
  device_.reset();
}

void UsbDeviceList::showForChoosing() {
  geometry_ = choosingGeometry(count(), layout_);
  selected_ = -1;
  visible_ = enabled_ = focused_ = true;
  changed();
}

void UsbDeviceList::hide() {
  visible_ = enabled_ = focused_ = false;
  changed();
}

void UsbDeviceList::changed() {
  if (onChange) onChange();
}

}  // namespace isp
