// The Program command over the real session driver: a container with images for
// unrelated devices tries each image in turn while no device answers.
#include <gtest/gtest.h>

#include "app/isp_shell.h"
#include "link/device_classes.h"
#include "session_rig.h"

namespace isp {
namespace {

using test::SessionRig;

// The start-up work is done by the rig; the sessions are the real driver's.
class DriverServices : public ShellServices {
 public:
  explicit DriverServices(SessionRig& rig) : rig_(rig) {}
  void ReadFiles() override {}
  void openFirstImage() override {}
  bool hasLoadedImage() const override { return rig_.ctx.firmware.hasImage(); }
  bool hasImageForType(std::uint16_t type) const override { return rig_.ctx.firmware.presence.present(type); }
  void Programowanie() override {
    const bool wasOpen = rig_.line->isOpen();
    const std::size_t linesBefore = rig_.status.lines.size();
    isp::Programowanie(*rig_.engine);
    Session s;
    s.imageIndex = rig_.ctx.firmware.RunImageIndex;
    s.type = rig_.ctx.firmware.currentType;
    s.result = rig_.ctx.resultCode();
    s.portUsed = wasOpen || rig_.line->isOpen() || rig_.status.lines.size() > linesBefore;
    sessions.push_back(s);
  }
  void setSelectedPort(const std::string& name) override { rig_.port->SelectedPort = name; }
  void selectNoPort() override {}
  bool rs485Checked() const override { return rig_.ports.boxes.rs485; }
  void RSdone() override {
    ++portClosed;
    rig_.port->RSdone();
  }
  void endUsbSession() override {}
  void fireUsbDeviceChange() override {}
  bool usesHid(std::uint16_t type) const override { return UsesHid(type, rig_.link->SerialOverride); }
  void clearSerialOverride() override { rig_.link->SerialOverride = 0; }

  struct Session {
    std::uint16_t imageIndex = 0;
    std::uint16_t type = 0;
    std::uint8_t result = 0;
    bool portUsed = false;
  };
  std::vector<Session> sessions;
  int portClosed = 0;

 private:
  SessionRig& rig_;
};

Bytes imageFor(std::uint16_t type, const std::string& version) {
  return test::imageOf(test::imageSpec(type, *sim::familyOfType(type), version, type));
}

TEST(ProgramCommand, TriesEveryImageOfAnUnrelatedSetThenEndsWithThree) {
  // A GSM module, an expander and a hex-text module; none of them answers.
  const std::vector<std::uint16_t> types{12, 3, 24};
  std::vector<PackedEntry> entries;
  for (std::uint16_t t : types) {
    ASSERT_FALSE(isSetMember(t)) << t;
    entries.push_back({EntryKind::SizeKeyed, imageFor(t, "1.04")});
  }
  sim::DeviceSettings silent;
  silent.type = 12;
  silent.answers = false;
  SessionRig rig(silent, entries);
  ASSERT_EQ(rig.ctx.firmware.ImageDescriptions.size(), 3u);
  DriverServices services(rig);
  IspShell shell(rig.ctx, rig.window, rig.status, services, rig.clock);
  rig.ctx.options.autoMode = true;
  rig.ctx.options.fullAutoMode = true;

  shell.IprogramClick();

  // One session per image, in container order, each ending with 3; then one that
  // finds the set exhausted.
  ASSERT_EQ(services.sessions.size(), 4u);
  for (std::size_t i = 0; i < types.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(services.sessions[i].imageIndex, i + 1);
    EXPECT_EQ(services.sessions[i].type, types[i]);
    EXPECT_EQ(services.sessions[i].result, kResultNoDevice);
    EXPECT_TRUE(services.sessions[i].portUsed);
  }
  EXPECT_EQ(services.sessions[3].imageIndex, 0);
  EXPECT_EQ(rig.ctx.ExitCode, kResultNoDevice);
  EXPECT_FALSE(rig.ctx.deviceReached);
  EXPECT_EQ(services.portClosed, 1);
  EXPECT_FALSE(rig.line->isOpen());
  ASSERT_FALSE(rig.status.lines.empty());
  EXPECT_EQ(rig.status.lines.back().status, "?");
  // Every failed session asked to end the program; the program ends after the command.
  EXPECT_GE(rig.window.terminateRequests, 3);
}

}  // namespace
}  // namespace isp
