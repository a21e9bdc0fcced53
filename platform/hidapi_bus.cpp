#include "platform/hidapi_bus.h"

#include <hidapi/hidapi.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <fstream>
#include <iterator>
#include <optional>

#include "platform/hid_input_watch.h"
#include "platform/hid_report_descriptor.h"

namespace isp {
namespace {

// Larger than any report a full- or high-speed HID device sends; hidraw hands
// over one report per read and cuts nothing shorter than the buffer.
constexpr std::size_t kReadBuffer = 4096;
// Reports taken from one device per poll: the kernel's queue of an open hidraw
// node; a device that talks faster than that cannot hold up the pump.
constexpr int kReadsPerPoll = 64;
constexpr std::size_t kMaxDescriptor = 4096;

std::string narrow(const wchar_t* w) {
  std::string out;
  if (w == nullptr) return out;
  std::mbstate_t state{};
  std::array<char, MB_LEN_MAX> buf{};
  for (; *w != L'\0'; ++w) {
    const std::size_t n = std::wcrtomb(buf.data(), *w, &state);
    if (n == static_cast<std::size_t>(-1)) {
      out.push_back('?');
      state = {};
    } else {
      out.append(buf.data(), n);
    }
  }
  return out;
}

std::optional<std::vector<std::uint8_t>> readDescriptor([[maybe_unused]] hid_device* handle,
                                                        const std::string& path) {
#if HID_API_VERSION >= HID_API_MAKE_VERSION(0, 14, 0)
  std::vector<std::uint8_t> d(kMaxDescriptor);
  const int n = hid_get_report_descriptor(handle, d.data(), d.size());
  if (n > 0) {
    d.resize(static_cast<std::size_t>(n));
    return d;
  }
#endif
  // Older hidapi (Debian's 0.13): the kernel publishes the descriptor in sysfs,
  // readable by everyone, for the hidraw node hidapi opened.
  const std::string file = hidrawReportDescriptorPath(path);
  if (file.empty()) return std::nullopt;
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::vector<std::uint8_t> d;
  std::copy_n(std::istreambuf_iterator<char>(in), kMaxDescriptor, std::back_inserter(d));
  if (d.empty()) return std::nullopt;
  return d;
}

}  // namespace

// ---- the device ----------------------------------------------------------------------

class HidapiDevice final : public HidDevice {
 public:
  HidapiDevice(HidapiBus* bus, hid_device* handle, HidDeviceInfo info, HidReportLayout layout)
      : bus_(bus), handle_(handle), info_(std::move(info)), layout_(layout) {
    // Only a hidraw node can be watched; hidapi's other back-ends name no file.
    if (!hidrawReportDescriptorPath(info_.path).empty()) watch_.emplace(info_.path);
  }
  ~HidapiDevice() override {
    if (bus_ != nullptr) bus_->forget(this);
    hid_close(handle_);
  }

  const HidDeviceInfo& info() const override { return info_; }
  std::size_t outputReportLength() const override { return layout_.outputLength; }
  Status writeReport(const std::uint8_t* report, std::size_t size) override;
  std::uint32_t lastErrorCode() const override { return errorCode_; }
  bool connected() const override { return !gone_; }
  void setInputHandler(InputHandler handler) override { handler_ = std::move(handler); }
  int waitHandle() const override { return watch_ && !gone_ ? watch_->fd() : -1; }

  // Hands over what the device sent since the last call. False once, when the
  // device is found gone (by this read or by a failed write before it).
  bool pump();
  void busGone() { bus_ = nullptr; }

 private:
  HidapiBus* bus_;
  hid_device* handle_;
  HidDeviceInfo info_;
  HidReportLayout layout_;
  InputHandler handler_;
  std::uint32_t errorCode_ = 0;
  bool gone_ = false;
  bool goneReported_ = false;
  std::vector<std::uint8_t> buffer_ = std::vector<std::uint8_t>(kReadBuffer);
  std::optional<HidInputWatch> watch_;
};

Status HidapiDevice::writeReport(const std::uint8_t* report, std::size_t size) {
  if (gone_) {
    errorCode_ = ENODEV;
    return hidWriteError(ENODEV);
  }
  errno = 0;
  if (hid_write(handle_, report, size) >= 0) {
    errorCode_ = 0;
    return Status::ok();
  }
  // hidapi keeps only a text; the errno of its write() is still in place.
  const int err = errno != 0 ? errno : EIO;
  errorCode_ = static_cast<std::uint32_t>(err);
  if (meansDisconnected(err)) gone_ = true;
  return hidWriteError(err);
}

bool HidapiDevice::pump() {
  if (watch_) watch_->drain();
  for (int k = 0; k < kReadsPerPoll && !gone_; ++k) {
    errno = 0;
    const int n = hid_read(handle_, buffer_.data(), buffer_.size());
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) break;
      // hidapi's non-blocking read fails when the node reports an error or a
      // hang-up: the device was unplugged.
      gone_ = true;
      break;
    }
    if (!handler_) continue;
    const std::size_t size = static_cast<std::size_t>(n);
    if (layout_.numbered)
      handler_(buffer_[0], buffer_.data() + 1, size - 1);
    else
      handler_(0, buffer_.data(), size);
  }
  if (!gone_ || goneReported_) return true;
  goneReported_ = true;
  return false;
}

// ---- the bus -------------------------------------------------------------------------

HidapiBus::HidapiBus(Clock& clock, std::uint16_t watchedVendorId)
    : watch_(clock, [this, watchedVendorId] { return enumerate(watchedVendorId); }) {}

HidapiBus::~HidapiBus() {
  for (HidapiDevice* d : open_) d->busGone();
  // hid_exit() is left out: another bus (or a device outliving this one) may still
  // use the library, and its state is a few bytes.
}

std::vector<HidDeviceInfo> HidapiBus::enumerate(std::uint16_t vendorId) {
  std::vector<HidDeviceInfo> out;
  hid_device_info* list = hid_enumerate(vendorId, 0);
  for (const hid_device_info* d = list; d != nullptr; d = d->next) {
    HidDeviceInfo info;
    info.path = d->path != nullptr ? d->path : "";
    info.vendorId = d->vendor_id;
    info.productId = d->product_id;
    info.manufacturer = narrow(d->manufacturer_string);
    info.product = narrow(d->product_string);
    info.serialNumber = narrow(d->serial_number);
    out.push_back(std::move(info));
  }
  hid_free_enumeration(list);
  return out;
}

std::unique_ptr<HidDevice> HidapiBus::open(const HidDeviceInfo& info, Status& status) {
  errno = 0;
  hid_device* handle = hid_open_path(info.path.c_str());
  if (handle == nullptr) {
    const int err = errno != 0 ? errno : EIO;
    status = hidOpenError(err, info.path, info.vendorId);
    return nullptr;
  }
  // Reads must never wait: poll() runs on the pump's thread.
  hid_set_nonblocking(handle, 1);
  HidReportLayout layout{kFallbackOutputLength, true};
  if (auto descriptor = readDescriptor(handle, info.path))
    if (auto parsed = parseHidReportDescriptor(*descriptor)) layout = *parsed;
  auto device = std::make_unique<HidapiDevice>(this, handle, info, layout);
  open_.push_back(device.get());
  status = Status::ok();
  return device;
}

void HidapiBus::forget(HidapiDevice* device) { std::erase(open_, device); }

void HidapiBus::poll() {
  bool lost = false;
  // An input handler may close a device: work on a copy and skip the closed ones.
  const std::vector<HidapiDevice*> devices = open_;
  for (HidapiDevice* d : devices)
    if (std::find(open_.begin(), open_.end(), d) != open_.end() && !d->pump()) lost = true;
  const bool changed = watch_.changed();
  if ((lost || changed) && onChange_) onChange_();
}

// ---- messages ------------------------------------------------------------------------

Status hidOpenError(int err, const std::string& path, std::uint16_t vendorId) {
  const std::string what = path + ": " + std::strerror(err);
  switch (err) {
    case ENOENT:
    case ENXIO:
    case ENODEV:
      return Status(ErrorKind::NotFound, what);
    case EBUSY:
      return Status(ErrorKind::Busy, what + " (the device is in use by another program)");
    case EACCES:
    case EPERM: {
      char vendor[8];
      std::snprintf(vendor, sizeof vendor, "%04x", vendorId);
      return Status(ErrorKind::PermissionDenied,
                    what +
                        ". To use the maker's USB devices on Linux, install the udev rule from the "
                        "updater's udev folder (sudo cp udev/70-isp-hid.rules /etc/udev/rules.d/ && "
                        "sudo udevadm control --reload && sudo udevadm trigger), then plug the device in "
                        "again. It gives the logged-in user and the \"plugdev\" group access to HID devices "
                        "with vendor ID " +
                        vendor + "; a changed [usb] vendor_id needs the rule edited to match.");
    }
    default:
      return Status(ErrorKind::Io, what);
  }
}

bool meansDisconnected(int err) { return err == ENODEV || err == ENXIO || err == ESHUTDOWN; }

Status hidWriteError(int err) {
  if (meansDisconnected(err)) return Status(ErrorKind::Closed, "The device is not connected.");
  return Status(ErrorKind::Io, std::strerror(err));
}

}  // namespace isp
