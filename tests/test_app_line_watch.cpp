// What the watched serial line keeps for explaining a failed step, and the texts.
#include <gtest/gtest.h>

#include "app/line_watch.h"
#include "fake_platform.h"
#include "fake_serial.h"

namespace isp {
namespace {

using test::FakeSerial;
using test::VirtualClock;

struct Watched {
  VirtualClock clock;
  FakeSerial* line = nullptr;
  std::unique_ptr<LineWatch> watch;
  std::vector<std::string> details;
  Watched() {
    auto l = std::make_unique<FakeSerial>();
    line = l.get();
    watch = std::make_unique<LineWatch>(std::move(l), clock);
    watch->onDetail = [this](const std::string& d) { details.push_back(d); };
  }
  void send(std::uint32_t baud, int times, std::uint32_t gapMs) {
    ASSERT_TRUE(watch->open("/dev/ttyUSB0", baud, 'N').isOk());
    const std::uint8_t request[] = {0xA0, 0x0D};
    for (int i = 0; i < times; ++i) {
      watch->write(request, sizeof request);
      clock.advance(gapMs);
    }
  }
  void answer(const std::string& bytes) {
    for (char c : bytes) line->input.push_back(static_cast<std::uint8_t>(c));
    std::uint8_t b = 0;
    while (watch->readByte(b)) {
    }
  }
};

TEST(LineWatch, AStepWithoutAnswerKeepsItsSpeedsItsLengthAndReportsEachRepeat) {
  Watched w;
  w.send(19200, 3, 200);
  w.send(9600, 2, 300);
  const LineEvidence e = w.watch->takeEvidence();
  EXPECT_EQ(e.writes, 5u);
  EXPECT_EQ(e.bytesRead, 0u);
  EXPECT_EQ(e.bauds, (std::vector<std::uint32_t>{19200, 9600}));
  EXPECT_EQ(e.durationMs, 1200u);
  // Two repeats at 19200, one at 9600; the first write after an opening is no repeat.
  EXPECT_EQ(w.details, (std::vector<std::string>{"opened /dev/ttyUSB0 at 19200 baud, parity N",
                                                 "no answer within 200 ms at 19200 baud; writing again",
                                                 "no answer within 200 ms at 19200 baud; writing again",
                                                 "opened /dev/ttyUSB0 at 9600 baud, parity N",
                                                 "no answer within 300 ms at 9600 baud; writing again"}));
  const FailureCause why = explainFailure(e, true, "/dev/ttyUSB0");
  EXPECT_EQ(why.cause, "no answer within 1,200 ms at 19200, 9600 baud");
  EXPECT_EQ(why.hint, "check cable and power; try --restart");
  // The next step starts empty.
  EXPECT_EQ(w.watch->takeEvidence().writes, 0u);
}

TEST(LineWatch, RefusalsAndOtherAnswersAreCounted) {
  Watched w;
  w.send(115200, 1, 5);
  w.answer("+-+-");
  const LineEvidence e = w.watch->takeEvidence();
  EXPECT_EQ(e.refusals, 2u);
  EXPECT_EQ(e.bytesRead, 4u);
  EXPECT_EQ(explainFailure(e, true, "COM7").cause, "the device refused with \"-\" 2 times");
}

// A port that vanished and came back: a later failure of the same step is told by
// what went wrong last, not by the opening that failed before the port returned.
TEST(LineWatch, AnOpeningThatSucceededClearsTheEarlierFailure) {
  Watched w;
  w.line->openResult = Status(ErrorKind::NotFound, "opening /dev/ttyUSB0: No such file or directory");
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(w.watch->open("/dev/ttyUSB0", 115200, 'N').isOk());
  w.line->openResult = Status::ok();
  w.send(115200, 3, 8000);
  const LineEvidence back = w.watch->takeEvidence();
  EXPECT_FALSE(back.openError.has_value());
  EXPECT_EQ(explainFailure(back, true, "/dev/ttyUSB0").cause, "no answer within 24,000 ms at 115200 baud");
  // The other way round the failed opening is the last word.
  w.send(115200, 1, 100);
  w.line->openResult = Status(ErrorKind::Busy, "opening /dev/ttyUSB0: Device or resource busy");
  EXPECT_FALSE(w.watch->open("/dev/ttyUSB0", 115200, 'N').isOk());
  EXPECT_EQ(explainFailure(w.watch->takeEvidence(), true, "/dev/ttyUSB0").cause,
            "the port could not be opened: opening /dev/ttyUSB0: Device or resource busy");
}

TEST(LineWatch, CausesByWhatTheStepLeft) {
  struct Case {
    LineEvidence evidence;
    bool portPresent;
    std::string cause;
    std::string hintHas;
    std::string phase = {};
  };
  LineEvidence silent;
  silent.writes = 4;
  silent.durationMs = 6012;
  silent.bauds = {9600};
  LineEvidence refused = silent;
  refused.bytesRead = 1;
  refused.refusals = 1;
  refused.lastRead = {'-'};
  LineEvidence garbled = silent;
  garbled.bytesRead = 2;
  garbled.lastRead = {0x3F, 0x00};
  LineEvidence busy;
  busy.openError = "opening COM7: Device or resource busy";
  LineEvidence denied;
  denied.openError = "opening COM7: Permission denied";
  const Case cases[] = {
      {silent, true, "no answer within 6,012 ms at 9600 baud", "cable and power"},
      {silent, false, "the port COM7 vanished", "by-id"},
      {refused, true, "the device refused with \"-\"", ""},
      {garbled, true, "the device answered, but not as expected (last bytes 3F 00)", ""},
      {busy, true, "the port could not be opened: opening COM7: Device or resource busy", "another program"},
      {denied, true, "the port could not be opened: opening COM7: Permission denied", "dialout"},
      {LineEvidence{}, true, "", ""},  // nothing written: nothing to say
      // What an answer means depends on the step.
      {refused, true, "the device refused with \"-\": its memory is not blank after erasing", "memory", "erase"},
      {garbled, true, "the memory read back differs from the image", "check power", "verify"},
      {silent, true, "no answer within 6,012 ms at 9600 baud", "cable and power", "verify"},
  };
  for (const Case& c : cases) {
    const FailureCause why = explainFailure(c.evidence, c.portPresent, "COM7", c.phase);
    EXPECT_EQ(why.cause, c.cause);
    EXPECT_NE(why.hint.find(c.hintHas), std::string::npos) << why.hint;
    if (c.hintHas.empty()) {
      EXPECT_EQ(why.hint, "") << c.cause;
    }
  }
  // A run cut short says so, unless its port vanished: then that is the cause, as the
  // write's unanswered retry question ends the run as Stop does.
  EXPECT_EQ(explainFailure(silent, true, "COM7", "write", "", true).cause, "the run was stopped (Stop or a signal)");
  EXPECT_EQ(explainFailure(busy, true, "COM7", "write", "", true).cause, "the run was stopped (Stop or a signal)");
  EXPECT_EQ(explainFailure(silent, false, "COM7", "write", "", true).cause, "the port COM7 vanished");
  EXPECT_EQ(explainFailure(silent, false, "", "write", "", true).cause, "the run was stopped (Stop or a signal)");
  // What the engine knew is added to the verification's cause.
  EXPECT_EQ(explainFailure(garbled, true, "COM7", "verify", "3 answers in a row differ from the image at block 7").cause,
            "the memory read back differs from the image: 3 answers in a row differ from the image at block 7");
  EXPECT_EQ(groupedNumber(1234567), "1,234,567");
  EXPECT_EQ(groupedNumber(999), "999");
}

}  // namespace
}  // namespace isp
