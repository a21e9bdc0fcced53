// Every serial device family the simulator knows, end to end over a pseudo-terminal,
// as a technician meets it: the updater in FULLAUTO writes the image into an erased
// device (6); run again against the same device, now restarted into its application,
// it finds nothing to do (5); and a fresh device started from the first device's
// memory is up to date as well (5).
#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <string>
#include <vector>

#include "device_station.h"
#include "firmware/firmware_set.h"
#include "sim/device_family.h"

namespace isp {
namespace {

using test::DeviceStation;
using test::ImageKind;
using test::UpdaterRun;

// The image kind a family's loader is built for: its memory, its address form and the
// ready text it sends.
ImageKind imageKindOf(const sim::DeviceFamily& f) {
  ImageKind k;
  if (f.chip.entryKind == EntryKind::HeadRecord) {
    k.entry = "head";
    k.packArgs = {"--entry", "head", "--processors", std::to_string(f.processors), "--payload", "8192",
                  "--format", "6", "--version", "2.14"};
    k.label = "head x" + std::to_string(f.processors);
  } else if (!f.chip.sizeKind) {
    k.packArgs = {"--size-kind", "legacy32", "--format", "3", "--version", "2.10"};
    k.label = "legacy32";
  } else {
    k.label = sizeKindName(*f.chip.sizeKind);
    k.packArgs = {"--size-kind", k.label, "--version", "2.14"};
  }
  return k;
}

struct FamilyRow {
  const sim::DeviceFamily* family;
  std::uint16_t type;  // the family's first type stands for it
};

void PrintTo(const FamilyRow& row, std::ostream* os) {
  *os << "type " << row.type << " (" << row.family->name << ")";
}

std::vector<FamilyRow> serialFamilies() {
  std::vector<FamilyRow> rows;
  for (const sim::DeviceFamily& f : sim::deviceFamilies())
    if (f.listenBaud != 0 && !f.types.empty()) rows.push_back({&f, f.types.front()});
  return rows;
}

std::string rowLabel(const FamilyRow& row) {
  std::string name = "type" + std::to_string(row.type) + "_";
  for (char c : row.family->name) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return name;
}

std::string rowName(const ::testing::TestParamInfo<FamilyRow>& i) { return rowLabel(i.param); }

// Rows that do not pass yet, with what keeps them from it. Each is a known fault on
// the updater's or the simulator's side, not an accepted outcome.
const std::map<std::uint16_t, const char*> kKnownFailing = {};

class FamilyEndToEnd : public ::testing::TestWithParam<FamilyRow> {};

TEST_P(FamilyEndToEnd, WritesThenFindsTheSameDeviceAndAFreshCopyUpToDate) {
  const FamilyRow& row = GetParam();
  if (auto known = kKnownFailing.find(row.type); known != kKnownFailing.end())
    GTEST_SKIP() << "known failing: " << known->second;

  const ImageKind kind = imageKindOf(*row.family);
  DeviceStation st(rowLabel(row));
  ASSERT_TRUE(st.pack(row.type, kind));

  // Runs 1 and 2 against one device that keeps running in between.
  const test::fs::path memory = st.dir() / "memory.bin";
  ASSERT_TRUE(st.startDevice(memory));
  const UpdaterRun first = st.runUpdater();
  const UpdaterRun second = st.runUpdater();
  const bool deviceAlive = st.deviceRunning();
  EXPECT_EQ(st.stopDevice(), 0) << "the simulated device did not end cleanly";
  const ::testing::AssertionResult heldAfterFirst = st.memoryHoldsImage(memory);

  // Run 3: a fresh device that starts from the first device's memory.
  const test::fs::path start = st.dir() / "start.bin", memory3 = st.dir() / "memory3.bin";
  UpdaterRun third;
  if (test::fs::exists(memory)) {
    st.copyMemory(memory, start);
    EXPECT_TRUE(st.startDevice(memory3, {"--image", start.string()}));
    third = st.runUpdater();
    st.stopDevice();
  }

  std::printf("matrix: type %u  %-10s  runs %d/%d/%d  memory %s\n", row.type, kind.label.c_str(), first.exitCode,
              second.exitCode, third.exitCode, heldAfterFirst ? "holds the image" : "differs");
  EXPECT_EQ(first.exitCode, 6) << "first run:\n" << first.log;
  EXPECT_EQ(second.exitCode, 5) << "second run, same device:\n" << second.log;
  EXPECT_TRUE(deviceAlive) << "the simulated device ended during the runs";
  EXPECT_TRUE(heldAfterFirst);
  EXPECT_EQ(third.exitCode, 5) << "third run, fresh device from the first one's memory:\n" << third.log;
  if (test::fs::exists(memory3)) {
    EXPECT_TRUE(st.memoryHoldsImage(memory3));
  }
}

INSTANTIATE_TEST_SUITE_P(SerialFamilies, FamilyEndToEnd, ::testing::ValuesIn(serialFamilies()), rowName);

}  // namespace
}  // namespace isp
