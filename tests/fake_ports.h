#pragma once
// The connection dialog: a port is already selected (as from the command line), and
// the ticks are whatever the test sets in `boxes`. `give` false is the user giving up.
#include <vector>

#include "link/run_flags.h"
#include "platform/port_chooser.h"

namespace isp::test {

class FakePorts : public PortChooser {
 public:
  explicit FakePorts(RunFlags& flags) : flags_(flags) {}
  bool ChoosePort(const ConnectionOffer& offer) override {
    offers.push_back(offer);
    if (!give) flags_.Cancelled = true;
    return give;
  }
  ConnectionOptions& options() override { return boxes; }
  void forgetPort() override {}

  bool give = true;
  ConnectionBoxes boxes;
  std::vector<ConnectionOffer> offers;

 private:
  RunFlags& flags_;
};

}  // namespace isp::test
