/*
 * Checks how version captions and the wireless records of a controller image become the lines of
 * the info text, and how that text is shown. The first group calls the formatting functions
 * directly: captions are aligned on their version, and for a wireless controller one line per
 * record is read from the image bytes and appended. An InfoView carries the finished lines
 * together with the window size computed from them. The InfoWindow tests pass such a view to
 * DeviceInfoWindow and check the memo, its keys, the locking of the main window's buttons while it
 * is open, and the log output used without a display.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QScrollBar>
#include <QTest>
#include <QTimer>
#include <algorithm>
#include <set>

#include "app/device_info_window.h"
#include "app/info_view.h"
#include "app/main_window.h"
#include "fake_platform.h"

namespace isp {
namespace {

// A controller image big enough to hold every wireless record, zero elsewhere.
struct Image {
  // The last record starts at 985,776 and takes seven bytes, so a million bytes hold it. The zeros
  // matter as well: an unwritten record reads as tag 0.
  std::vector<std::uint8_t> bytes = std::vector<std::uint8_t>(1'000'000, 0);
  // Does no bounds check; offset plus the length of rec has to stay within the image.
  void put(std::uint32_t offset, std::initializer_list<std::uint8_t> rec) {
    std::copy(rec.begin(), rec.end(), bytes.begin() + offset);
  }
  // Record r with its expected tag and the given version and date bytes.
  void record(std::size_t r, std::uint8_t major, std::uint8_t minor, std::uint8_t y1, std::uint8_t y2,
              std::uint8_t month, std::uint8_t day) {
    // The tag comes from the same table the reader uses, so a record written this way is
    // recognised. Tests that need a wrong tag call put() directly.
    const WirelessRecordPlace p = wirelessRecordPlaces()[r];
    put(p.offset, {p.tag, major, minor, y1, y2, month, day});
  }
};

// Pads on the left and never shortens: with width 4, an 11 character name comes back unchanged.
std::string padTo(std::string s, std::size_t width) {
  if (s.size() < width) s.insert(0, width - s.size(), ' ');
  return s;
}

// The column is where the "v" of the furthest version stands, and shorter captions get spaces in
// front of their " v". "Alarm panel 1" has 13 characters, so its "v" is at 14 and needs 6 more to
// reach 20. With no version in any caption the column is 0 and the lines are left alone.
TEST(InfoView, VersionsLineUpInOneColumn) {
  struct Case {
    std::vector<std::string> captions;
    std::size_t column;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      // " v" at 14 and at 20: both land in column 20.
      {{"Alarm panel 1 v1.00 2020-01-01", "Wireless keypad LCD v2.10"},
       20,
       {"Alarm panel 1" + std::string(6, ' ') + " v1.00 2020-01-01", "Wireless keypad LCD v2.10"}},
      // Only the first " v" counts; a caption without one stays as it is.
      {{"Relay v1 v2", "Plain text", "Bus module  v3.00"},
       12,
       {"Relay" + std::string(6, ' ') + " v1 v2", "Plain text", "Bus module  v3.00"}},
      {{"plain", "text"}, 0, {"plain", "text"}},
      {{}, 0, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(versionColumn(c.captions), c.column);
    const InfoView v = buildInfoView(c.captions, {});
    EXPECT_EQ(v.lines, c.lines);
    for (const std::string& l : v.lines)
      if (const auto at = l.find(" v"); at != std::string::npos) {
        // Position of the "v" itself: find gives the space before it.
        EXPECT_EQ(at + 1, c.column) << l;
      }
  }
}

TEST(InfoView, SizeFitsTheLongestLineAndEveryLine) {
  const InfoView v = buildInfoView({"Short v1", "A rather longer name v2.00 2021-02-03"}, {});
  ASSERT_EQ(v.lines.size(), 2u);
  // The longer caption has 37 characters, at 9 pixels each plus 10 for the border, which makes
  // 343.
  EXPECT_EQ(v.width, 37 * 9 + 10);
  // Two lines but three line heights: the text ends with a line break, so the caret stands on an
  // empty third line that has to fit too.
  EXPECT_EQ(v.height, 3 * 17 + 10);
  EXPECT_EQ(v.text(), v.lines[0] + "\r\n" + v.lines[1] + "\r\n");
}

TEST(InfoView, OnlyAWirelessControllerSetListsTheWirelessDevices) {
  Image img;
  // The image holds good records in all cases, so a missing list can be due only to the captions.
  for (std::size_t r = 0; r < kWirelessRecordCount; ++r) img.record(r, 1, 0x00, 0x20, 0x20, 0x01, 0x01);
  struct Case {
    std::vector<std::string> captions;
    bool wireless;
  };
  // The name may stand anywhere in the first caption, but its case has to match.
  const Case cases[] = {
      {{"ORBEL-A controller v1.02", "ORBEL-B controller v1.02"}, true},
      {{"Wireless ORBEL-B v3.00"}, true},
      {{"Alarm panel v1.00", "ORBEL-A controller v1.02"}, false},  // only the first caption counts
      {{"orbel-a v1.00"}, false},
      {{}, false},
  };
  for (const Case& c : cases) {
    const InfoView v = buildInfoView(c.captions, img.bytes);
    // A wireless set adds one blank separator line and 23 records; with two captions that makes 26
    // lines.
    EXPECT_EQ(v.lines.size(), c.captions.size() + (c.wireless ? 1 + kWirelessRecordCount : 0));
    if (c.wireless) {
      EXPECT_EQ(v.lines[c.captions.size()], "");
      EXPECT_EQ(v.height, static_cast<int>(c.captions.size() + 1 + kWirelessRecordCount + 1) * 17 + 10);
    }
  }
}

TEST(InfoView, WirelessLineShowsNameVersionAndDateFromTheRecord) {
  Image img;
  img.record(3, 2, 0x15, 0x20, 0x19, 0x03, 0x07);
  const WirelessRecordPlace p3 = wirelessRecordPlaces()[3];
  // Version and date bytes are printed as two hex digits, so the BCD byte 0x15 reads "15", and
  // 0x20 0x19 make the year 2019. The name with its space takes 11 characters and is padded to 20,
  // which puts the "v" at index 20.
  EXPECT_EQ(wirelessLine(img.bytes, p3, 20, wirelessModelNames()), padTo("Smoke det. ", 20) + "v2.15 2019-03-07");
  // A name longer than the column pushes the version right; it is never cut.
  EXPECT_EQ(wirelessLine(img.bytes, p3, 4, wirelessModelNames()), "Smoke det. v2.15 2019-03-07");
  // Record 21 carries tag 28, record 22 tag 38.
  img.record(21, 0, 0x99, 0x20, 0x24, 0x12, 0x31);
  // The name is looked up by tag, not by record number; for records 21 and 22 the two differ.
  EXPECT_EQ(wirelessLine(img.bytes, wirelessRecordPlaces()[21], 0, wirelessModelNames()), "Keypad v0.99 2024-12-31");
}

TEST(InfoView, WrongTagOrMissingRecordIsListedAsUnknownWithItsBytes) {
  Image img;
  const WirelessRecordPlace p5 = wirelessRecordPlaces()[5];
  img.put(p5.offset, {6, 3, 0x04, 0x20, 0x18, 0x11, 0x30});  // tag of record 6 where 5 belongs
  // Only the name is given up on a wrong tag; version and date are still read from the record.
  EXPECT_EQ(wirelessLine(img.bytes, p5, 12, wirelessModelNames()), padTo("??? ", 12) + "v3.04 2018-11-30");
  // Bytes that are no BCD show as they are.
  img.put(p5.offset, {5, 1, 0xAB, 0xFF, 0x0F, 0x1C, 0x00});
  EXPECT_EQ(wirelessLine(img.bytes, p5, 0, wirelessModelNames()), "Flood det. v1.AB FF0F-1C-00");
  // Outside the image: "???" and zero bytes, even for record 0 whose expected tag is 0.
  const std::vector<std::uint8_t> small(100, 0);
  EXPECT_EQ(wirelessLine(small, wirelessRecordPlaces()[0], 0, wirelessModelNames()), "??? v0.00 0000-00-00");
  // A record cut by the end of the image is unknown too, with the bytes that are there.
  std::vector<std::uint8_t> cut(p5.offset + 3, 0);
  // Three of the seven bytes exist and the tag is the right one, yet the record counts as unknown
  // because it is incomplete. The bytes beyond the end read as zero.
  cut[p5.offset] = 5;
  cut[p5.offset + 1] = 2;
  cut[p5.offset + 2] = 0x10;
  EXPECT_EQ(wirelessLine(cut, p5, 0, wirelessModelNames()), "??? v2.10 0000-00-00");
}

TEST(InfoView, WirelessLinesSortByTextIgnoringTheirPadding) {
  Image img;
  for (std::size_t r = 0; r < kWirelessRecordCount; ++r) img.record(r, 1, 0x00, 0x20, 0x20, 0x01, 0x01);
  img.put(wirelessRecordPlaces()[0].offset, {99});          // record 0 unknown
  // Overwrites just the version byte after the tag, which makes this line recognisable after
  // sorting.
  img.put(wirelessRecordPlaces()[11].offset + 1, {2});     // "Repeater" newer than the rest
  const std::size_t column = 15;
  const std::vector<std::string> lines = wirelessLines(img.bytes, column);
  ASSERT_EQ(lines.size(), kWirelessRecordCount);
  for (std::size_t i = 1; i < lines.size(); ++i) {
    // The padding is stripped before comparing. Compared with it, a short name such as "Keypad",
    // with 8 spaces in front, would come before "Door sensor" with 3.
    const std::string a = lines[i - 1].substr(lines[i - 1].find_first_not_of(' '));
    const std::string b = lines[i].substr(lines[i].find_first_not_of(' '));
    EXPECT_LE(a, b) << i;
  }
  // Every version starts in column 16.
  for (const std::string& l : lines) EXPECT_EQ(l.find(" v") + 1, column) << l;
  // "???" sorts before the letters; "Door sensor" before "Dual PIR" (byte order: 'o' < 'u').
  EXPECT_EQ(lines.front(), padTo("??? ", column) + "v1.00 2020-01-01");
  // Finds a line's index by name. The search is case sensitive, so "Keypad" does not hit "LCD
  // keypad".
  const auto at = [&](const std::string& name) {
    return std::find_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(name) != std::string::npos; }) -
           lines.begin();
  };
  EXPECT_LT(at("Door sensor"), at("Dual PIR"));
  EXPECT_LT(at("Keypad"), at("LCD keypad"));
  EXPECT_EQ(lines[static_cast<std::size_t>(at("Repeater"))], padTo("Repeater ", column) + "v2.00 2020-01-01");
}

// Records 0 to 20 are evenly spaced and use their own number as tag: record 20 is at 411,696 + 20
// * 28,704 = 985,776. The last two follow no such rule and lie before record 0 in the image, so
// record order is not offset order.
TEST(InfoView, RecordsSitWhereTheControllerImageKeepsThem) {
  const auto places = wirelessRecordPlaces();
  ASSERT_EQ(places.size(), 23u);
  for (std::uint32_t r = 0; r <= 20; ++r) {
    EXPECT_EQ(places[r].offset, 411'696u + r * 28'704u);
    EXPECT_EQ(places[r].tag, r);
  }
  EXPECT_EQ(places[20].offset, 985'776u);
  EXPECT_EQ(places[21].offset, 320'496u);
  EXPECT_EQ(places[21].tag, 28);
  EXPECT_EQ(places[22].offset, 382'992u);
  EXPECT_EQ(places[22].tag, 38);
}

TEST(InfoView, ModelNameTableCoversEveryTagWithShortDistinctNames) {
  std::set<int> tags;
  std::set<std::string> names;
  for (const WirelessModelName& n : wirelessModelNames()) {
    tags.insert(n.tag);
    names.insert(n.name);
    EXPECT_LE(std::string(n.name).size(), 11u) << n.name;
    EXPECT_NE(std::string(n.name), "???");
  }
  std::set<int> expected;
  for (const WirelessRecordPlace& p : wirelessRecordPlaces()) expected.insert(p.tag);
  // Equality works both ways: a record without a name fails, and so does a name whose tag no
  // record carries.
  EXPECT_EQ(tags, expected);
  // A set drops duplicates, so two tags sharing a name would give fewer than 23.
  EXPECT_EQ(names.size(), 23u);
}

// The static arguments have to live as long as the application object, which keeps referring to
// them.
struct InfoWindow : ::testing::Test {
  static void SetUpTestSuite() {
    static int argc = 1;
    static char name[] = "test_app_info";
    static char* argv[] = {name, nullptr};
    if (!qApp) new QApplication(argc, argv);
  }
};

TEST_F(InfoWindow, ShowsTheTextReadOnlyWithTheCaretAtTheEnd) {
  DeviceInfoWindow info;
  const InfoView v = buildInfoView({"Alarm panel v1.00", "Keypad v2.00 2020-05-05"}, {});
  info.present(v);
  EXPECT_EQ(info.windowTitle(), "Info");
  EXPECT_TRUE(info.textView->isReadOnly());
  EXPECT_EQ(info.textView->font().pixelSize(), 15);
  // The view's text uses "\r\n", but the memo returns plain "\n" for a line break.
  EXPECT_EQ(info.textView->toPlainText(), "Alarm panel v1.00\nKeypad      v2.00 2020-05-05\n");
  EXPECT_FALSE(info.textView->textCursor().hasSelection());
  EXPECT_TRUE(info.textView->textCursor().atEnd());
  EXPECT_EQ(info.size(), QSize(v.width, v.height));
  info.show();
  EXPECT_EQ(info.textView->geometry(), QRect(0, 0, v.width, v.height));  // the memo fills the window
  EXPECT_TRUE(info.handleShortcut(1));
  // Compares lengths and not texts, because Qt's selectedText() returns a paragraph separator
  // character where toPlainText() has a newline.
  EXPECT_EQ(info.textView->textCursor().selectedText().size(), info.textView->toPlainText().size());
  EXPECT_FALSE(info.handleShortcut(2));
  EXPECT_TRUE(info.handleShortcut(27));
  EXPECT_FALSE(info.isVisible());
}

// The fullest ordinary case: two captions, a blank line and 23 records, plus the empty last line,
// come to 27 * 17 + 10 = 469 pixels in height.
TEST_F(InfoWindow, AWholeWirelessListFitsWithoutScrollBars) {
  Image img;
  for (std::size_t r = 0; r < kWirelessRecordCount; ++r) img.record(r, 1, 0x10, 0x20, 0x21, 0x06, 0x15);
  DeviceInfoWindow info;
  info.present(buildInfoView({"ORBEL-A controller v1.05 2021-06-15", "Wireless keypad v2.00 2020-02-02"}, img.bytes));
  info.show();
  // Lets pending layout events run, since the scroll bars are settled only after the window has
  // been laid out.
  QApplication::processEvents();
  EXPECT_FALSE(info.textView->verticalScrollBar()->isVisible());
  EXPECT_FALSE(info.textView->horizontalScrollBar()->isVisible());
  EXPECT_TRUE(info.textView->textCursor().atEnd());
  info.hide();
}

TEST_F(InfoWindow, EscClosesItAndTheMainWindowsCommandsAreBack) {
  IspContext ctx;
  test::VirtualClock clock;
  test::FakePump pump{clock};
  MainWindow form(ctx, pump, {});
  form.show();
  // The program button has to be enabled beforehand, or finding it disabled during the command
  // would prove nothing.
  form.unlockControls(false);
  ASSERT_TRUE(form.programButton->isEnabled());
  DeviceInfoWindow info(&form);
  info.setHeadless(false);
  bool lockedWhileShown = false;
  // Queued before runInfoCommand, which blocks while the window is open. The button states have to
  // be sampled in here, because they are restored by the time the call returns.
  QTimer::singleShot(0, &info, [&] {
    lockedWhileShown = info.isVisible() && !form.programButton->isEnabled() && !form.stopButton->isEnabled();
    // Ctrl+A then Esc, as typed into the memo.
    QTest::keyClick(info.textView, Qt::Key_A, Qt::ControlModifier);
    EXPECT_TRUE(info.textView->textCursor().hasSelection());
    QTest::keyClick(info.textView, Qt::Key_Escape);
    if (info.isVisible()) {
      ADD_FAILURE() << "Esc left the window open";
      // Ends the modal loop after recording the failure, so the test does not hang.
      info.reject();
    }
  });
  // An empty image is enough: records that lie outside it are listed as unknown.
  info.runInfoCommand(form, buildInfoView({"ORBEL-A controller v1.02"}, {}));
  EXPECT_TRUE(lockedWhileShown);
  EXPECT_FALSE(info.isVisible());
  EXPECT_TRUE(form.programButton->isEnabled());
  EXPECT_TRUE(form.infoButton->isEnabled());
  // The stop button is disabled during and after the command, so coming back does not mean
  // enabling everything.
  EXPECT_FALSE(form.stopButton->isEnabled());
}

TEST_F(InfoWindow, WithoutADisplayTheTextGoesToTheLog) {
  std::FILE* log = std::tmpfile();
  ASSERT_NE(log, nullptr);
  IspContext ctx;
  test::VirtualClock clock;
  test::FakePump pump{clock};
  MainWindow form(ctx, pump, {});
  DeviceInfoWindow info(&form, log);
  info.setHeadless(true);
  info.runInfoCommand(form, buildInfoView({"Panel v1.00", "Expander 2 v1.10"}, {}));
  EXPECT_TRUE(form.programButton->isEnabled());
  std::rewind(log);
  char buf[256] = {};
  const std::size_t n = std::fread(buf, 1, sizeof buf - 1, log);
  std::fclose(log);
  // Compared as a whole, so one extra or missing line fails. The alignment is kept in the log:
  // "Panel" gets 6 spaces to bring its version under that of "Expander 2".
  EXPECT_EQ(std::string(buf, n), "info: Panel      v1.00\ninfo: Expander 2 v1.10\n");
}

}  // namespace
}  // namespace isp
