// The updater against a device as slow as a real one: the simulator paced at the
// line's speed, its flash work drawn between the typical and the maximum figures of
// its chip (--jitter), or every answer just inside the updater's wait (--slowest).
// Either way the update ends 6 and the run after it 5, with the image in memory.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "device_station.h"
#include "sim/simulated_types.h"

namespace isp {
namespace {

using test::DeviceStation;
using test::UpdaterRun;

struct PaceRow {
  const char* name;
  std::uint16_t type;
  std::vector<std::string> device;
  bool long_ = false;  // minutes: run only when ISP_E2E_LONG is set (./test.sh --long)
};

// Type 116 takes the smallest image of the serial families (SK21, 50 blocks). The
// slowest device erases for longer than the keep-alive's period, and each of its
// blank-check bytes comes 1.8 s after the one before.
const PaceRow kRows[] = {
    {"jitter", 116, {"--jitter", "5"}},
    {"slowest", 116, {"--slowest"}, true},
};

class PacedDevice : public ::testing::TestWithParam<PaceRow> {};

TEST_P(PacedDevice, IsUpdatedThenFoundUpToDate) {
  const PaceRow& row = GetParam();
  const char* longRuns = std::getenv("ISP_E2E_LONG");
  if (row.long_ && !(longRuns && *longRuns)) GTEST_SKIP() << "a run of minutes; set ISP_E2E_LONG to run it";
  std::optional<sim::SimulatedType> t;
  for (const sim::SimulatedType& s : sim::simulatedTypes())
    if (s.type == row.type) t = s;
  ASSERT_TRUE(t.has_value());
  DeviceStation st(std::string("pace-") + row.name);
  ASSERT_TRUE(st.pack(row.type, test::imageKindOf(*t, "2.14"), t->imageType));
  std::vector<std::string> device = sim::devsimArgsFor(*t);
  device.insert(device.end(), row.device.begin(), row.device.end());
  const test::fs::path memory = st.dir() / "memory.bin";
  ASSERT_TRUE(st.startDevice(memory, device));
  // Every answer of the slowest device comes about a second after its request.
  const std::chrono::seconds limit = row.long_ ? std::chrono::seconds(600) : DeviceStation::runLimit();
  const UpdaterRun first = st.runUpdater({"7", "FULLAUTO"}, limit);
  const UpdaterRun second = st.runUpdater({"7", "FULLAUTO"}, limit);
  EXPECT_EQ(st.stopDevice(), 0);
  std::printf("paced: type %u %s  runs %d/%d  (%.0f s, %.0f s)\n", row.type, row.name, first.exitCode,
              second.exitCode, first.seconds, second.seconds);
  EXPECT_EQ(first.exitCode, 6) << first.log;
  EXPECT_EQ(second.exitCode, 5) << second.log;
  EXPECT_TRUE(st.memoryHoldsImage(memory));
}

INSTANTIATE_TEST_SUITE_P(Serial, PacedDevice, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<PaceRow>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace isp
