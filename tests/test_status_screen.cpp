/*
 * Drives the text panel that shows the steps of a run, from measuring its surface to reporting its
 * finished lines, and then checks the colours it is painted in. A test sets a surface, clears the
 * screen, adds a line and writes a status or a progress figure into the right end of that line.
 * The order counts: clear() takes the size from the surface, and a status or progress without a
 * line is dropped. The onRedraw and onLineDone hooks let the tests count repaints and collect
 * finished lines. The colour tests work on plain values and need no screen.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/status_screen.h"

namespace isp {
namespace {

// A 67 × 5 panel: 8 × 16 pixel cells.
StatusScreen makeScreen(int columns = 67, int rows = 5) {
  StatusScreen s;
  // The extra 5 and 3 pixels are less than a cell and must not count: 67 columns make 541 pixels,
  // and 541 / 8 is 67 again.
  s.setSurface({columns * 8 + 5, rows * 16 + 3, 8, 16});
  s.clear();
  return s;
}

// Sizes are whole cells, so 208 pixels at 15 a row give 13 rows and the rest is lost. Columns stop
// at 255 but rows at 256.
TEST(StatusScreen, ClearMeasuresColumnsAndRowsWithLimits) {
  struct Case { int w, h, cw, ch, columns, rows; };
  const Case cases[] = {
      {672, 208, 8, 15, 84, 13},
      {8 * 300, 16 * 300, 8, 16, 255, 256},  // both limits
      {8 * 256, 16 * 256, 8, 16, 255, 256},  // 256 columns already become 255
      {8 * 255, 16 * 10, 8, 16, 255, 10},
  };
  for (const Case& c : cases) {
    StatusScreen s;
    s.setSurface({c.w, c.h, c.cw, c.ch});
    s.clear();
    EXPECT_EQ(s.Columns(), c.columns) << c.w;
    EXPECT_EQ(s.Rows(), c.rows) << c.h;
    EXPECT_EQ(s.CurrentLine(), 0);
  }
}

TEST(StatusScreen, ScrollingDropsTheFirstLine) {
  StatusScreen s = makeScreen(20, 4);
  for (int i = 1; i <= 5; ++i) s.addLine("line " + std::to_string(i));
  EXPECT_EQ(s.CurrentLine(), 4);
  for (int r = 1; r <= 4; ++r) EXPECT_EQ(s.trimmedLine(r), "line " + std::to_string(r + 1));
}

TEST(StatusScreen, LinesArePaddedToColumns) {
  StatusScreen s = makeScreen(10, 2);
  s.addLine("abc");
  EXPECT_EQ(s.line(1).text, "abc       ");
  s.addLine("a text longer than ten");
  EXPECT_EQ(s.line(2).text, "a text lon");
  // Only the shown text is cut to the ten columns; the raw text keeps its full length.
  EXPECT_EQ(s.RawText(), "a text longer than ten");
}

// The status takes the larger of the given width and its own length plus two. "ok" in 4 fills 4
// cells, "ERROR" in 4 grows to 7, and an empty status still blanks 4.
TEST(StatusScreen, StatusIsRightAlignedWithTwoSpaceGap) {
  struct Case { std::string status; int width; std::string tail; };
  const Case cases[] = {
      {"ok", 4, "  ok"},
      {"ERROR", 4, "  ERROR"},
      {"new", 10, "       new"},
      {"?", 4, "   ?"},
      {"", 4, "    "},
  };
  for (const Case& c : cases) {
    StatusScreen s = makeScreen(67, 3);
    // Longer than the 67 columns, so there is an x under each cell and the edge of the status
    // shows exactly.
    s.addLine(std::string(70, 'x'));
    s.setStatus(c.status, c.width, kAttrError);
    const StatusLine& l = s.line(1);
    ASSERT_EQ(l.text.size(), 67u);
    EXPECT_EQ(l.text.substr(67 - c.tail.size()), c.tail) << c.status;
    EXPECT_EQ(l.text.substr(0, 67 - c.tail.size()), std::string(67 - c.tail.size(), 'x'));
    // The colour covers the blanks in front of the status too, but no cell of the text before
    // them.
    for (std::size_t col = 0; col < 67; ++col)
      EXPECT_EQ(l.attr[col], col >= 67 - c.tail.size() ? kAttrError : 0) << c.status << " col " << col;
    EXPECT_EQ(s.LastStatus(), c.status);
  }
}

TEST(StatusScreen, StatusBeforeAnyLineDoesNothing) {
  StatusScreen s = makeScreen();
  s.setStatus("ok", 4, 0);
  s.setProgress(5, 10, 1);
  EXPECT_EQ(s.LastStatus(), "");
  EXPECT_EQ(s.CurrentLine(), 0);
  EXPECT_TRUE(s.line(1).text.empty());
}

// "ERROR" with its gap had coloured the last 7 of 20 cells. The new text is 13 long, so just those
// cells become padding and would show anything left behind.
TEST(StatusScreen, ReplaceClearsStatusAndItsColours) {
  StatusScreen s = makeScreen(20, 2);
  s.addLine("Erasing");
  s.setStatus("ERROR", 4, kAttrError);
  s.replaceLine("Erasing again");
  EXPECT_EQ(s.line(1).text, "Erasing again       ");
  for (std::uint8_t a : s.line(1).attr) EXPECT_EQ(a, 0);
  EXPECT_EQ(s.LastStatus(), "");
}

// The addition joins the raw text, with its trailing space, and not the line padded to 30 cells,
// where it would fall beyond the edge.
TEST(StatusScreen, InsertAppendsToRawText) {
  StatusScreen s = makeScreen(30, 2);
  s.addLine("Version: ");
  s.insertLine("1.23");
  EXPECT_EQ(s.trimmedLine(1), "Version: 1.23");
  EXPECT_EQ(s.CurrentLine(), 1);
}

// With a total of 0 the position is itself the percentage. Results are held between 0 and 100 and
// rounded down, so 2 of 3 gives 66%.
TEST(StatusScreen, ProgressArithmeticAndMinimumStep) {
  struct Case { int pos, total; std::string shown; };
  const Case cases[] = {
      {5, 0, "5%"}, {250, 100, "100%"}, {-3, 10, "0%"}, {1, 3, "33%"}, {2, 3, "66%"},
      {2000000000, 2100000000, "95%"},  // no overflow in position × 100
  };
  for (const Case& c : cases) {
    StatusScreen s = makeScreen(20, 2);
    s.addLine("Writing");
    s.setProgress(c.pos, c.total, 1);
    EXPECT_EQ(s.LastStatus(), c.shown) << c.pos << "/" << c.total;
    EXPECT_EQ(s.line(1).text.substr(20 - c.shown.size()), c.shown);
  }
}

TEST(StatusScreen, ProgressDoesNotGoBackwardsUntilTheNextLine) {
  StatusScreen s = makeScreen(20, 3);
  s.addLine("Writing");
  s.setProgress(50, 100, 1);
  int redraws = 0;
  // Set after the first drawing, so it counts only what the calls below cause: a lower and an
  // equal percentage must not repaint.
  s.onRedraw = [&](StatusScreen::Redraw) { ++redraws; };
  s.setProgress(40, 100, 1);
  s.setProgress(50, 100, 1);
  EXPECT_EQ(redraws, 0);
  EXPECT_EQ(s.LastPercent(), 50);
  EXPECT_EQ(s.LastStatus(), "50%");
  s.setProgress(55, 100, 10);  // below the minimum step
  EXPECT_EQ(s.LastPercent(), 50);
  // A new line forgets the 50% reached before; otherwise the 0% below would count as a step
  // backwards.
  s.addLine("Verifying");
  EXPECT_EQ(s.LastStatus(), "");
  s.setProgress(0, 100, 1);  // first progress on a new line always draws
  EXPECT_EQ(s.LastStatus(), "0%");
  EXPECT_EQ(s.progressLine(), 2);
  EXPECT_EQ(s.progressPercent(), 0);
}

// The title is the caption and the current step, and a status ends the step. Without a colon the
// padded text is used, 20 cells here. With progress the percentage moves to the front and the 3
// cells it fills on the line are left out, which leaves 17.
TEST(StatusScreen, TitleFollowsTheCurrentStepAndIsCutAtTheColon) {
  StatusScreen s = makeScreen(20, 2);
  s.setCaption("ISP");
  s.addLine("Device type: panel");
  EXPECT_EQ(s.title(), "ISP - Device type");
  s.setStatus("ok", 4, 0);
  EXPECT_EQ(s.title(), "ISP");
  s.addLine("Writing");
  EXPECT_EQ(s.title(), "ISP - Writing             ");
  s.setProgress(3, 4, 1);
  EXPECT_EQ(s.title(), "ISP - 75% - Writing          ");
}

// A line is reported when the next one is added or the log is flushed, not when it is replaced, so
// "Replaced" itself never appears. Four lines pass through two rows here, and those that scrolled
// away are still reported once each.
TEST(StatusScreen, FinishedLinesAreLoggedWithTheirLastStatus) {
  StatusScreen s = makeScreen(30, 2);
  std::vector<std::string> log;
  s.onLineDone = [&](const std::string& t, const std::string& st) { log.push_back(t + "|" + st); };
  s.addLine("Erasing");
  s.setProgress(50, 100, 1);
  s.setStatus("ok", 4, 0);
  s.addLine("Writing");
  s.setProgress(10, 100, 1);  // progress is not a status
  s.addLine("Replaced");
  s.setStatus("ERROR", 4, 9);
  s.replaceLine("Replaced again");  // the status went with the old text
  s.addLine("");
  s.setStatus("?", 4, 0);
  s.flushLog();
  s.flushLog();  // only once
  EXPECT_EQ(log, (std::vector<std::string>{"Erasing|ok", "Writing|", "Replaced again|", "|?"}));
}

// The shade is seven parts face and one part text in each channel. The low three bits of an
// attribute pick red (1), green (2) and blue (4), and 8 makes it bold: 9 is bold red, and 3 joins
// red and green to 0xA05A00. With no colour bit set, the text colour is used.
TEST(StatusColours, ShadeAndTones) {
  const StatusColours light = makeStatusColours(0xF0F0F0, 0x000000);
  EXPECT_EQ(light.shade, 0xD2D2D2u);  // 7 × 240 / 8
  EXPECT_EQ(light.red, 0xA00000u);
  EXPECT_EQ(light.green, 0x005A00u);
  EXPECT_EQ(light.blue, 0x0000C0u);
  // A mid-grey face (the sum of its channels is 576) still gets the dark tones.
  EXPECT_EQ(makeStatusColours(0xC0C0C0, 0x000000).green, 0x005A00u);
  const StatusColours dark = makeStatusColours(0x2D2D2D, 0xFFFFFF);
  EXPECT_EQ(dark.red, 0xFF7070u);
  EXPECT_EQ(dark.shade, 0x474747u);  // (7 × 45 + 255) / 8
  EXPECT_EQ(attributeColour(0, light), 0x000000u);
  EXPECT_EQ(attributeColour(8, light), 0x000000u);
  EXPECT_EQ(attributeColour(9, light), 0xA00000u);
  EXPECT_EQ(attributeColour(10, light), 0x005A00u);
  EXPECT_EQ(attributeColour(12, light), 0x0000C0u);
  EXPECT_EQ(attributeColour(0xF3, light), 0xA05A00u);  // high bits ignored
  EXPECT_TRUE(attributeBold(9));
  EXPECT_FALSE(attributeBold(1));
}

TEST(StatusColours, ContrastRatioFollowsTheGuidelinesFormula) {
  struct Case { Rgb a, b; double ratio; };
  // Reference values of the guidelines' own examples and common checkers.
  const Case cases[] = {{0x000000, 0xFFFFFF, 21.0}, {0xFFFFFF, 0xFFFFFF, 1.0}, {0x777777, 0xFFFFFF, 4.48},
                        {0x00D000, 0xF0F0F0, 1.84}, {0xFF0000, 0xFFFFFF, 4.0}};
  for (const Case& c : cases) {
    EXPECT_NEAR(contrastRatio(c.a, c.b), c.ratio, 0.01) << std::hex << c.a << " on " << c.b;
    // Which colour is the ink and which the ground must not matter: the lighter one counts as such
    // in either place.
    EXPECT_DOUBLE_EQ(contrastRatio(c.a, c.b), contrastRatio(c.b, c.a));
  }
}

// Every colour the engine writes in (plain, red, bold green success, bold red error, bold
// blue) reads at 4.5:1 on light, mid-grey and dark faces; the plain text of a line in
// progress (a status ends the progress) also on its shading, which the panel paints as
// the face AND the shade.
TEST(StatusColours, EveryAttributeReadsOnEveryFace) {
  struct Face { Rgb face, text; };
  const Face faces[] = {{0xEFEFEF, 0x000000}, {0xF0F0F0, 0x000000}, {0xFFFFFF, 0x000000},
                        {0xC0C0C0, 0x000000}, {0x2D2D2D, 0xFFFFFF}, {0x000000, 0xFFFFFF}};
  for (const Face& f : faces) {
    const StatusColours c = makeStatusColours(f.face, f.text);
    for (std::uint8_t attr : {kAttrPlain, kAttrRed, kAttrBold, kAttrError, kAttrSuccess, kAttrBoldBlue}) {
      const Rgb ink = attributeColour(attr, c);
      EXPECT_GE(contrastRatio(ink, c.face), 4.5) << std::hex << f.face << " attr " << int(attr);
      if (attr == kAttrPlain) {
        // AND can only clear bits, so the painted ground is never lighter than the face or the
        // shade: 0xF0 and 0xD2 give 0xD0. Checking against the shade alone would miss that for
        // black text.
        EXPECT_GE(contrastRatio(ink, c.face & c.shade), 4.5) << std::hex << f.face << " shaded";
      }
    }
  }
}

}  // namespace
}  // namespace isp
