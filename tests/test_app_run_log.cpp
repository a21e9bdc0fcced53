// The production-line record on standard output.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "app/run_log.h"
#include "platform/status_screen.h"

namespace isp {
namespace {

using namespace std::string_literals;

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

// A record that cannot be written is never lost without a word: the first failure is
// told once, with where and why, whether the log file or standard output is full.
TEST(RunLog, ARecordThatCannotBeWrittenIsToldOnce) {
  for (const bool toLogFile : {true, false}) {
    SCOPED_TRACE(toLogFile);
    char* buf = nullptr;
    std::size_t size = 0;
    std::FILE* memory = ::open_memstream(&buf, &size);
    std::FILE* full = std::fopen("/dev/full", "a");
    ASSERT_NE(full, nullptr);
    std::vector<std::string> told;
    {
      RunLog log(toLogFile ? memory : full);
      if (toLogFile) log.alsoTo(full, "/dev/full");
      log.onLost = [&told](const std::string& where) { told.push_back(where); };
      EXPECT_FALSE(log.lost());
      log.lineDone("Comparing", "new");
      log.lineDone("Programming", "ok");
      log.result(6);
      EXPECT_TRUE(log.lost());
      EXPECT_EQ(log.lostWhere(), told.empty() ? "" : told.front());
    }
    std::fclose(full);
    std::fclose(memory);
    const std::string kept(buf, size);
    std::free(buf);
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0], toLogFile ? "the log file '/dev/full': No space left on device"
                                 : "standard output: No space left on device");
    // What could be written is whole.
    if (toLogFile) {
      EXPECT_EQ(kept, "Comparing  [new]\nProgramming  [ok]\nexit code 6 (result 6 written and verified) after 0.0 s\n");
    }
  }
  // A record that was written says nothing.
  char* buf = nullptr;
  std::size_t size = 0;
  std::FILE* memory = ::open_memstream(&buf, &size);
  {
    RunLog log(memory);
    bool told = false;
    log.onLost = [&told](const std::string&) { told = true; };
    log.lineDone("Programming", "ok");
    log.result(6);
    EXPECT_FALSE(told);
    EXPECT_FALSE(log.lost());
  }
  std::fclose(memory);
  std::free(buf);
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

// A memory stream that keeps what was written until it is read.
struct Captured {
  char* buf = nullptr;
  std::size_t size = 0;
  std::FILE* file = ::open_memstream(&buf, &size);
  ~Captured() {
    if (file) std::fclose(file);
    std::free(buf);
  }
  std::string text() {
    std::fflush(file);
    return std::string(buf, size);
  }
};

std::vector<nlohmann::json> jsonLines(const std::string& text) {
  std::vector<nlohmann::json> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(nlohmann::json::parse(l));  // throws on a bad line
  return out;
}

// A clock that moves 250 ms on every reading, from 2026-12-15 14:00:00 UTC.
RunLog::Now steppingClock() {
  auto t = std::make_shared<std::chrono::system_clock::time_point>(std::chrono::sys_days{
      std::chrono::year{2026} / 12 / 15} + std::chrono::hours{14});
  return [t] {
    *t += std::chrono::milliseconds(250);
    return *t;
  };
}

TEST(RunLog, JsonHasAnObjectPerLineWithEveryFieldAndAResultObject) {
  Captured out, file;
  {
    RunLog log(out.file, LogFormat::Json, LogDetail::Normal, steppingClock());
    log.alsoTo(file.file);
    log.setContext([] { return RunLogContext{"/dev/ttyUSB0", 12}; });
    log.lineDone("Starting ISP mode", "ok");
    log.lineDone("Programming", "");
    log.lineDone("", "?");
    std::fputs("dialog: Error - try again ? -> No\n", log.noteStream());
    log.result(0x5706);
  }
  const std::vector<nlohmann::json> lines = jsonLines(out.text());
  ASSERT_EQ(lines.size(), 4u) << out.text();
  struct Expected { const char* text; const char* status; const char* phase; };
  const Expected expected[] = {{"Starting ISP mode", "ok", "wake"}, {"Programming", "?", "write"}};
  for (std::size_t i = 0; i < 2; ++i) {
    const nlohmann::json& j = lines[i];
    EXPECT_EQ(j.at("event"), "line");
    EXPECT_EQ(j.at("port"), "/dev/ttyUSB0");
    EXPECT_EQ(j.at("device_type"), 12);
    EXPECT_EQ(j.at("text"), expected[i].text);
    EXPECT_EQ(j.at("status"), expected[i].status);
    EXPECT_EQ(j.at("phase"), expected[i].phase);
    EXPECT_EQ(j.at("time").get<std::string>().substr(0, 20), "2026-12-15T14:00:00.");
    EXPECT_EQ(j.at("time").get<std::string>().back(), 'Z');
  }
  EXPECT_EQ(lines[2].at("event"), "note");
  EXPECT_EQ(lines[2].at("text"), "dialog: Error - try again ? -> No");
  const nlohmann::json& r = lines[3];
  EXPECT_EQ(r.at("event"), "result");
  EXPECT_EQ(r.at("result"), 6);
  EXPECT_EQ(r.at("exit_code"), 0x5706);
  EXPECT_EQ(r.at("option_kind"), "W");
  EXPECT_EQ(r.at("port"), "/dev/ttyUSB0");
  EXPECT_GT(r.at("duration_s").get<double>(), 0.0);
  EXPECT_EQ(file.text(), out.text());  // --log gets the same record
}

TEST(RunLog, QuietKeepsOnlyTheResultAndVerboseAddsDetails) {
  struct Case {
    LogFormat format;
    LogDetail detail;
    std::string log;
  };
  const Case cases[] = {
      {LogFormat::Text, LogDetail::Quiet, "exit code 3 (result 3 the device did not answer) after 1.5 s\n"},
      {LogFormat::Text, LogDetail::Normal,
       "Starting ISP mode  [?]\ndialog: Continue ? -> No\nexit code 3 (result 3 the device did not answer) after 1.5 s\n"},
      {LogFormat::Text, LogDetail::Verbose,
       "  . no reply within 600 ms\nStarting ISP mode  [?]\ndialog: Continue ? -> No\n"
       "exit code 3 (result 3 the device did not answer) after 1.5 s\n"},
  };
  for (const Case& c : cases) {
    Captured out;
    {
      // The run takes 1.5 s on the record's clock.
      int reads = 0;
      const auto start = std::chrono::system_clock::time_point{} + std::chrono::hours(1);
      RunLog log(out.file, c.format, c.detail, [&] { return start + std::chrono::milliseconds(1500 * (reads++ > 0)); });
      log.detail("no reply within 600 ms");
      log.lineDone("Starting ISP mode", "?");
      log.note("dialog: Continue ? -> No\n");
      log.result(3);
    }
    EXPECT_EQ(out.text(), c.log);
  }
}

// The cause of a failed step goes into the record after its line; the panel's own
// status ("?", "ERROR") stays as it was.
TEST(RunLog, AFailedLineCarriesTheCauseItsStepLeft) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> lines;
    std::string log;
  };
  const Case cases[] = {
      {{{"Blank checking", "?"}}, "Blank checking  [?]\n  cause: C1; hint: H1\n"},
      {{{"Erasing", "ok"}}, "Erasing  [ok]\n"},  // success: no cause
      // The step without status did the talking; its complaint and the run's "?" follow.
      {{{"Starting ISP mode", ""}, {"No ready text 'ISP-Ready' within 1,400 ms", "ERROR"}, {"", "?"}},
       "Starting ISP mode\nNo ready text 'ISP-Ready' within 1,400 ms  [ERROR]\n  cause: C1; hint: H1\n[?]\n"},
      {{{"Programming", ""}, {"", "?"}}, "Programming  [?]\n  cause: C1; hint: H1\n"},
  };
  for (const Case& c : cases) {
    Captured out;
    {
      RunLog log(out.file);
      int step = 0;
      // Only the first step said anything on the line; later ones have nothing to tell.
      log.setExplain([&step](const std::string&, bool mayHaveFailed) -> LineWhy {
        if (++step > 1 || !mayHaveFailed) return {};
        return {"C1", "H1"};
      });
      for (const auto& [text, status] : c.lines) log.lineDone(text, status);
      log.finish();
    }
    EXPECT_EQ(out.text(), c.log);
  }
  Captured json;
  {
    RunLog log(json.file, LogFormat::Json);
    log.setExplain([](const std::string&, bool) {
      return LineWhy{"no answer within 6,012 ms at 9600 baud", "check cable and power"};
    });
    log.lineDone("Starting ISP mode", "?");
    log.lineDone("Restarting", "ok");
  }
  const std::vector<nlohmann::json> lines = jsonLines(json.text());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].at("status"), "?");
  EXPECT_EQ(lines[0].at("cause"), "no answer within 6,012 ms at 9600 baud");
  EXPECT_EQ(lines[0].at("hint"), "check cable and power");
  EXPECT_FALSE(lines[1].contains("cause"));
}

// A conflict is not "?", yet the program knows why it stands: that is told too.
TEST(RunLog, ACauseTheProgramToldGoesWithAnyStatus) {
  Captured out;
  {
    RunLog log(out.file, LogFormat::Text);
    log.setExplain([](const std::string& text, bool) {
      if (text.empty()) return LineWhy{"refused by the permission server at 10.0.0.5:18858", "", true};
      return LineWhy{};
    });
    log.lineDone("Reading versions", "ok");
    log.lineDone("", "Versions conflict !!!");
    log.lineDone("Restarting", "ok");
  }
  EXPECT_EQ(out.text(),
            "Reading versions  [ok]\n"
            "[Versions conflict !!!]\n"
            "  cause: refused by the permission server at 10.0.0.5:18858\n"
            "Restarting  [ok]\n");
}

TEST(RunLog, ProgressIsRewrittenOnATerminalOnlyAndClearedBeforeTheNextLine) {
  for (const bool terminal : {false, true}) {
    Captured out;
    {
      RunLog log(out.file, LogFormat::Text, LogDetail::Normal, steppingClock());
      log.setProgressTerminal(terminal);
      for (int p = 10; p <= 50; p += 10) log.progress("Programming", p);
      log.lineDone("Programming", "ok");
    }
    if (!terminal) {
      EXPECT_EQ(out.text(), "Programming  [ok]\n");
      continue;
    }
    const std::string t = out.text();
    // Each update starts over at the line's beginning; the finished line stands alone.
    EXPECT_EQ(t.rfind("\r\033[KProgramming  [ok]\n"), t.size() - std::string("\r\033[KProgramming  [ok]\n").size()) << t;
    EXPECT_NE(t.find("\r\033[KProgramming   50 %  "), std::string::npos) << t;
    EXPECT_NE(t.find(" s left"), std::string::npos) << t;  // the time left once a second has passed
    EXPECT_EQ(t.find('\n'), t.size() - 1) << t;
  }
}

// The rate belongs to the step: kept while its percentage grows, begun again by the
// next step or by the same step started over. Told in bytes when the step moves bytes.
TEST(RunLog, TheRateIsTheStepsAndToldInBytesWhenTheStepMovesBytes) {
  Captured out;
  std::vector<std::string> shown;
  {
    // 250 ms a reading: ten reports of one step cover 2.25 s.
    RunLog log(out.file, LogFormat::Text, LogDetail::Normal, steppingClock());
    log.setProgressTerminal(true, [] { return 200; });
    log.setStepBytes([](const std::string& text) -> std::int64_t { return text == "Programming" ? 100'000 : 0; });
    auto last = [&] {
      const std::string t = out.text();
      return t.substr(t.rfind("\r\033[K") + 4);
    };
    for (int p = 0; p <= 45; p += 5) log.progress("Programming", p);
    // 45 % of 100,000 bytes in 2.25 s: 20 kB/s, 2.75 s left.
    EXPECT_EQ(last(), "Programming   45 %  20.0 kB/s  about 3 s left");
    log.lineDone("Programming", "ok");
    // Another step: its rate is not known until a second of its own has passed, and it
    // moves no bytes the record knows of.
    log.progress("Blank checking", 10);
    EXPECT_EQ(last(), "Blank checking   10 %");
    for (int p = 20; p <= 60; p += 10) log.progress("Blank checking", p);
    EXPECT_EQ(last(), "Blank checking   60 %  about 1 s left");
    // The same step begun again (a retry) measures afresh.
    log.progress("Blank checking", 5);
    EXPECT_EQ(last(), "Blank checking    5 %");
  }
}

// The progress line fits the terminal as it is: never into its last column, the rate
// giving way first, then the time left, then the end of the text.
TEST(RunLog, TheProgressLineFitsTheTerminalsWidth) {
  const std::string step = "Programming the firmware of the alarm panel AP-2 v1.00 2024-01-01";
  const ProgressView full{step, 45, 20'000.0, 3.0};
  struct Case {
    int columns;
    ProgressView view;
    std::string line;
  };
  const Case cases[] = {
      {200, full, step + "   45 %  20.0 kB/s  about 3 s left"},
      {80, full, step + "   45 %"},
      {80, {"Programming", 45, 20'000.0, 130.0}, "Programming   45 %  20.0 kB/s  about 2 min left"},
      {80, {"Programming", 45, 1'500'000.0, 3.0}, "Programming   45 %  1.5 MB/s  about 3 s left"},
      {80, {"Programming", 45, 950.0, 3.0}, "Programming   45 %  950 B/s  about 3 s left"},
      {80, {"Programming", 7, std::nullopt, std::nullopt}, "Programming    7 %"},
      {40, full, step.substr(0, 32) + "   45 %"},
      {40, {"Programming", 45, 20'000.0, 3.0}, "Programming   45 %  about 3 s left"},
      {40, {"Verifying", 100, 20'000.0, 0.0}, "Verifying  100 %  about 0 s left"},
      {5, full, "Prog"},
      {1, full, ""},
  };
  for (const Case& c : cases) {
    const std::string line = progressLineFor(c.view, c.columns);
    EXPECT_EQ(line, c.line) << c.columns;
    EXPECT_LT(static_cast<int>(line.size()), std::max(c.columns, 1)) << line;
  }
}

// Whatever the width the terminal reports as the run goes on, no update is longer.
TEST(RunLog, EveryProgressUpdateFollowsTheTerminalsWidthAsItIsNow) {
  Captured out;
  int columns = 80;
  {
    RunLog log(out.file, LogFormat::Text, LogDetail::Normal, steppingClock());
    log.setProgressTerminal(true, [&columns] { return columns; });
    for (int p = 0; p <= 100; p += 10) {
      columns = p < 50 ? 80 : 30;  // resized halfway
      log.progress("Programming the firmware of the alarm panel AP-2 v1.00 2024-01-01", p);
    }
    log.lineDone("Programming", "ok");
  }
  const std::string t = out.text();
  std::size_t updates = 0;
  for (std::size_t at = t.find("\r\033[K"); at != std::string::npos; at = t.find("\r\033[K", at + 1)) {
    const std::size_t end = std::min(t.find('\r', at + 1), t.find('\n', at + 1));
    const std::string shown = t.substr(at + 4, end == std::string::npos ? std::string::npos : end - at - 4);
    EXPECT_LE(shown.size(), updates < 5 ? 79u : 29u) << shown;
    ++updates;
  }
  EXPECT_EQ(updates, 12u);  // eleven updates and the clearing before the finished line
}

// Every ending has its result line, in the words of --help; the option kind only for
// the results that carry one.
TEST(RunLog, EveryRunEndsWithItsResultLine) {
  struct Case {
    unsigned code;
    LogDetail detail;
    std::string line;
  };
  const Case cases[] = {
      {0x5706, LogDetail::Normal, "exit code 22278 (result 6 written and verified, option kind 'W') after 1.5 s\n"},
      {0x4205, LogDetail::Quiet, "exit code 16901 (result 5 the device already holds this firmware, option kind 'B') after 1.5 s\n"},
      {6, LogDetail::Normal, "exit code 6 (result 6 written and verified) after 1.5 s\n"},
      {1, LogDetail::Normal, "exit code 1 (result 1 no firmware or device type) after 1.5 s\n"},
      {2, LogDetail::Verbose, "exit code 2 (result 2 the port could not be opened) after 1.5 s\n"},
      {4, LogDetail::Quiet, "exit code 4 (result 4 refused or failed) after 1.5 s\n"},
      {0, LogDetail::Normal, "exit code 0 (result 0 no run) after 1.5 s\n"},
      {9, LogDetail::Normal, "exit code 9 (result 9) after 1.5 s\n"},
  };
  for (const Case& c : cases) {
    Captured out;
    {
      int reads = 0;
      const auto start = std::chrono::system_clock::time_point{} + std::chrono::hours(1);
      RunLog log(out.file, LogFormat::Text, c.detail, [&] { return start + std::chrono::milliseconds(1500 * (reads++ > 0)); });
      log.result(c.code);
    }
    EXPECT_EQ(out.text(), c.line);
  }
}

// The result line explains a code in the words --help uses for it.
TEST(RunLog, ResultMeaningsAreThoseOfTheHelp) {
  std::string help = helpText();
  const auto from = help.find("Exit code:");
  ASSERT_NE(from, std::string::npos);
  std::string paragraph = help.substr(from, help.find("\n\n", from) - from);
  for (char& c : paragraph)
    if (c == '\n') c = ' ';
  for (unsigned r = 0; r <= 7; ++r) {
    ASSERT_FALSE(resultMeaning(r).empty()) << r;
    EXPECT_NE(paragraph.find(std::to_string(r) + " " + resultMeaning(r)), std::string::npos) << r;
  }
  EXPECT_EQ(resultMeaning(8), "");
}

// Runs appended to one file stay apart: each begins with its header line (time, version,
// port, firmware) and ends with its result, also a run that ends before any device;
// -q keeps the result alone.
TEST(RunLog, RunsAppendedToOneFileStayApart) {
  Captured file;
  const auto runOnce = [&file](LogDetail detail, RunLogHeader header, unsigned code,
                               const std::vector<std::pair<std::string, std::string>>& lines) {
    Captured out;
    RunLog log(out.file, LogFormat::Text, detail, steppingClock());
    log.alsoTo(file.file, "station.log");
    log.setHeader([header] { return header; });
    for (const auto& [text, status] : lines) log.lineDone(text, status);
    log.result(code);
    return out.text();
  };
  const std::string first = runOnce(LogDetail::Normal, {"1.0.0", "COM7", ""}, 1, {});
  EXPECT_EQ(first,
            "== 2026-12-15T14:00:00Z isp 1.0.0  port COM7  firmware: none\n"
            "exit code 1 (result 1 no firmware or device type) after 0.2 s\n");
  runOnce(LogDetail::Normal, {"1.0.0", "/dev/ttyUSB0", "GSM module v2.14 2026-11-30"}, 0x5706,
          {{"Programming", "ok"}, {"Restarting", "ok"}});
  runOnce(LogDetail::Quiet, {"1.0.0", "COM7", "GSM module v2.14"}, 2, {{"Port COM7", "error"}});
  EXPECT_EQ(file.text(),
            first +
                "== 2026-12-15T14:00:00Z isp 1.0.0  port /dev/ttyUSB0  firmware: GSM module v2.14 2026-11-30\n"
                "Programming  [ok]\n"
                "Restarting  [ok]\n"
                "exit code 22278 (result 6 written and verified, option kind 'W') after 0.2 s\n"
                "exit code 2 (result 2 the port could not be opened) after 0.2 s\n");
}

// In JSON every object of a run carries the same run_id, and another run another one.
TEST(RunLog, JsonObjectsCarryTheirRunsId) {
  std::vector<std::string> ids;
  for (int run = 0; run < 2; ++run) {
    Captured out;
    {
      RunLog log(out.file, LogFormat::Json, LogDetail::Verbose, steppingClock());
      log.setHeader([] { return RunLogHeader{"1.0.0", "COM7", "x"}; });  // no header object in JSON
      log.detail("no reply within 600 ms");
      log.lineDone("Starting ISP mode", "ok");
      log.note("dialog: Continue ? -> No\n");
      log.result(3);
    }
    const std::vector<nlohmann::json> lines = jsonLines(out.text());
    ASSERT_EQ(lines.size(), 4u) << out.text();
    for (const nlohmann::json& j : lines) {
      const std::string id = j.at("run_id");
      EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{16}"))) << id;
      EXPECT_EQ(id, lines.front().at("run_id")) << j.dump();
    }
    ids.push_back(lines.front().at("run_id").get<std::string>());
  }
  EXPECT_NE(ids[0], ids[1]);
}

}  // namespace
}  // namespace isp
