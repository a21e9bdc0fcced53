#pragma once
// The engine rig with its device behind USB HID (an in-process SimHid) instead of
// the serial line.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "engine/boot_entry.h"
#include "engine_rig.h"
#include "sim/sim_hid.h"

namespace isp::test {

// The engine rig with the device behind USB HID: the updater's device list hands
// the device back once it reappears on the bus.
struct HidRig {
  explicit HidRig(std::uint16_t type, bool answers = true, sim::DeviceSettings s = {}) {
    s.answers = answers;
    rig = std::make_unique<EngineRig>(type, s);
    hid = std::make_unique<sim::SimHid>(*rig->model, rig->clock);
    sim::SimHid* device = hid.get();
    rig->clock.onEachMs([device] { device->run(); });
    rig->link->attachHid(device);
    if (std::getenv("ISP_SIM_TRACE")) {
      EngineRig* t = rig.get();
      rig->model->setTrace([t](const std::string& l) {
        std::printf("%8u %s\n", t->now(), l.c_str());
        std::fflush(stdout);
      });
    }
    usb.awaitReturn = [this](std::uint32_t ms) {
      ++awaits;
      const std::uint32_t start = rig->now();
      while (rig->now() - start < ms && !rig->aborted()) {
        if (hid->present()) {
          rig->link->attachHid(hid.get());
          return true;
        }
        rig->link->WaitMs(5, false);
      }
      return false;
    };
  }
  ~HidRig() { rig->link->attachHid(nullptr); }

  int requestsOf(std::string_view request) const {
    return static_cast<int>(std::count_if(hid->requests().begin(), hid->requests().end(), [&](const Bytes& r) {
      return r.size() == request.size() && std::equal(request.begin(), request.end(), r.begin(),
                                                      [](char a, Byte b) { return static_cast<Byte>(a) == b; });
    }));
  }

  std::unique_ptr<EngineRig> rig;
  std::unique_ptr<sim::SimHid> hid;
  UsbReturn usb;
  int awaits = 0;
};

}  // namespace isp::test
