// The run's result code: which results carry the option registers' kind letter.
#include <gtest/gtest.h>

#include "engine/isp_context.h"

namespace isp {
namespace {

struct ResultCase {
  ResultCode code;
  std::uint8_t optionKind;
  std::uint32_t exitCode;
};

// With a kind the exit code is kind * 256 + result: 'W' is 87, so kResultWritten gives 87 * 256 +
// 6 = 22278. Kind 0 leaves the bare 5 or 6.
TEST(IspContext, OnlySameAndWrittenCarryTheOptionKind) {
  const ResultCase cases[] = {
      {kResultNone, 'W', 0},
      {kResultNoFirmware, 'W', 1},
      {kResultPortFailed, 'W', 2},
      {kResultNoDevice, 'W', 3},
      {kResultFailed, 'W', 4},
      {kResultSame, 'W', 'W' * 256 + 5},
      {kResultWritten, 'W', 'W' * 256 + 6},
      {kResultWritten, '?', '?' * 256 + 6},
      {kResultSame, 0, 5},
      {kResultWritten, 0, 6},
  };

  for (const ResultCase& c : cases) {
    // Without the int casts an 8-bit kind would be printed as a character.
    SCOPED_TRACE(testing::Message() << int(c.code) << " kind " << int(c.optionKind));
    IspContext ctx;
    ctx.ExitCode = 0xFFFF;  // whatever an earlier step left
    ctx.OptionKind = c.optionKind;
    ctx.setResult(c.code);
    EXPECT_EQ(ctx.ExitCode, c.exitCode);
    // The result must read back without the kind in the higher byte.
    EXPECT_EQ(ctx.resultCode(), c.code);
  }
}

TEST(IspContext, TheFileServersResultGoesWithoutAKind) {
  IspContext ctx;
  ctx.OptionKind = 'W';
  // Same kind and result as above, but 6 instead of 22278.
  ctx.setResultWithoutOptionKind(kResultWritten);
  EXPECT_EQ(ctx.ExitCode, 6u);
}

}  // namespace
}  // namespace isp
