// The production-line record on standard output.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "app/run_log.h"
#include "platform/status_screen.h"

namespace isp {
namespace {

// Everything the log wrote.
std::string logged(const std::vector<std::pair<std::string, std::string>>& lines) {
  char* buf = nullptr;
  std::size_t size = 0;
  std::FILE* out = ::open_memstream(&buf, &size);
  {
    RunLog log(out);
    for (const auto& [text, status] : lines) log.lineDone(text, status);
    log.finish();
  }
  std::fclose(out);
  std::string s(buf, size);
  std::free(buf);
  return s;
}

TEST(RunLog, FieldsAreWrittenWithoutThePanelsPadding) {
  EXPECT_EQ(logged({{"Firmware version in hardware", "unknown                               "}}),
               "Firmware version in hardware  [unknown]\n");
  EXPECT_EQ(logged({{"Comparing     ", "  ok"}}), "Comparing  [ok]\n");
  EXPECT_EQ(logged({{"", "   0x0010: expander  "}}), "[0x0010: expander]\n");
}

TEST(RunLog, AStepIsNeverSplitFromItsOutcome) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> lines;
    std::string log;
  };
  const Case cases[] = {
      // The last line showed progress when the run failed: "?" comes on an empty line.
      {{{"Programming", ""}, {"", "?"}}, "Programming  [?]\n"},
      {{{"Verifying", "ERROR"}, {"", "?"}}, "Verifying  [ERROR]\n[?]\n"},
      {{{"Programming", ""}, {"", "interrupted"}, {"", "?"}}, "Programming  [interrupted]\n[?]\n"},
      {{{"Restarting", "ok"}, {"", "firmware successfully updated"}},
       "Restarting  [ok]\n[firmware successfully updated]\n"},
      {{{"Waiting", ""}, {"Starting ISP mode", "ok"}}, "Waiting\nStarting ISP mode  [ok]\n"},
      {{{"Enter service mode", ""}}, "Enter service mode\n"},
      {{{"", ""}, {"Erasing", "ok"}}, "Erasing  [ok]\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(logged(c.lines), c.log) << c.log;
}

TEST(RunLog, FromTheStatusPanelAsARunFillsIt) {
  char* buf = nullptr;
  std::size_t size = 0;
  std::FILE* out = ::open_memstream(&buf, &size);
  {
    RunLog log(out);
    StatusScreen screen;
    screen.setSurface({67 * 8, 13 * 16, 8, 16});
    screen.onLineDone = [&log](const std::string& t, const std::string& s) { log.lineDone(t, s); };
    screen.clear();
    screen.addLine("Firmware version in hardware");
    screen.setStatus("2.14 2026-11-30" + std::string(20, ' '), 4, kAttrPlain);
    screen.addLine("Programming");
    screen.setProgress(40, 100, 1);
    // The Program command after a failed run.
    screen.addLine("");
    screen.setStatus("?", 4, kAttrPlain);
    screen.flushLog();
    log.finish();
  }
  std::fclose(out);
  EXPECT_EQ(std::string(buf, size), "Firmware version in hardware  [2.14 2026-11-30]\nProgramming  [?]\n");
  std::free(buf);
}

}  // namespace
}  // namespace isp
