// The expanders' file server: what it answers to each request, what it refuses to
// hand out, and the whole exchange with a simulated panel over the link, on the
// virtual clock.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "fake_dialogs.h"
#include "fake_platform.h"
#include "fake_serial.h"
#include "fake_status.h"
#include "link/device_contract.h"
#include "firmware/file_server.h"
#include "firmware/identification.h"
#include "firmware/image_builder.h"
#include "link/channel.h"
#include "link/file_transfer.h"
#include "link/frame_codec.h"
#include "link/request_parser.h"
#include "link/serial_link.h"
#include "platform/serial_ports.h"
#include "platform/settings.h"
#include "sim/file_panel.h"
#include "sim/sim_serial.h"
#include "session_rig.h"
#include "support_firmware.h"

namespace isp {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using test::FakeStatus;

Bytes pattern(std::size_t n, unsigned seed) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<Byte>((i * 7 + seed * 13 + (i >> 8)) & 0xFF);
  return b;
}

void writeFile(const fs::path& p, const Bytes& b) {
  std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// A 21-byte request with the name field exactly as given (zeros and all).
Bytes rawRequest(std::uint32_t offset, std::uint32_t count, const std::string& field) {
  Bytes r = files::buildRequest({offset, count, ""});
  std::copy(field.begin(), field.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(field.size(), 12)),
            r.begin() + 9);
  return r;
}

// A served folder beside a file that must stay out of reach: ONE.BIN (1,000 bytes),
// TWO.BIN (500), a 17 MiB file, links out of and within the folder, a FIFO, a folder.
class ServedFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directory(served());
    writeFile(fs::path(root.file("secret")), toBytes("the secret"));
    writeFile(served() / "ONE.BIN", one);
    writeFile(served() / "TWO.BIN", two);
    std::ofstream(served() / "BIG.BIN").close();
    fs::resize_file(served() / "BIG.BIN", 17u * 1024 * 1024);  // sparse: costs no disk
    fs::create_symlink(root.file("secret"), served() / "OUT");
    fs::create_symlink("ONE.BIN", served() / "IN");
    ASSERT_EQ(::mkfifo((served() / "PIPE").c_str(), 0600), 0);
    fs::create_directory(served() / "SUB");
  }
  fs::path served() const { return fs::path(root.file("served")); }

  test::TempDir root;
  const Bytes one = pattern(1000, 1);
  const Bytes two = pattern(500, 2);
};

// ---- The request on the wire --------------------------------------------------------------

TEST(FileTransfer, ARequestIsExactlyTwentyOneBytesBehindFD) {
  const Bytes good = rawRequest(0x01020304, 0xE0, "A\0B\0\0C"s);
  const auto parsed = files::parseRequest(good);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->offset, 0x01020304u);
  EXPECT_EQ(parsed->count, 0xE0u);
  EXPECT_EQ(parsed->name, "ABC");  // zero bytes anywhere in the field are skipped
  EXPECT_EQ(files::buildRequest(*parsed), rawRequest(0x01020304, 0xE0, "ABC"));

  Bytes shortOne(good.begin(), good.end() - 1), longOne = good, otherMarker = good;
  longOne.push_back(0);
  otherMarker[0] = 0xFE;
  for (const Bytes& bad : {shortOne, longOne, otherMarker, Bytes{}}) EXPECT_FALSE(files::parseRequest(bad));
}

// ---- Answers, request by request ----------------------------------------------------------

// Each row is one request; the reply must carry the file's size and exactly the
// chunk that lies inside the file, and the status column must follow the panel.
TEST_F(ServedFolderTest, AnswersFollowTheRequests) {
  struct Row {
    const char* what;
    std::string field;
    std::uint32_t offset, count;
    std::uint32_t size;        // in the reply
    std::uint32_t dataFrom;    // the chunk, when dataCount > 0
    std::uint32_t dataCount;
    const char* status;        // of the line being written after the request
    std::size_t lines;         // lines on the panel after the request
  };
  const Row rows[] = {
      {"first chunk", "ONE.BIN", 0, 224, 1000, 0, 224, "22% of 1000 bytes", 1},
      {"chunk ending at the end", "ONE.BIN", 776, 224, 1000, 776, 224, "44% of 1000 bytes", 1},
      {"one byte beyond the end", "ONE.BIN", 777, 224, 1000, 0, 0, "44% of 1000 bytes", 1},
      {"offset at the end", "ONE.BIN", 1000, 1, 1000, 0, 0, "44% of 1000 bytes", 1},
      {"count 0", "ONE.BIN", 0, 0, 1000, 0, 0, "44% of 1000 bytes", 1},
      {"count above 224", "ONE.BIN", 0, 225, 1000, 0, 0, "44% of 1000 bytes", 1},
      {"zero bytes in the name", "O\0NE\0.BIN"s, 224, 10, 1000, 224, 10, "45% of 1000 bytes", 1},
      {"second file", "TWO.BIN", 0, 100, 500, 0, 100, "20% of 500 bytes", 2},
      {"first again: a new line, progress from 0", "ONE.BIN", 0, 100, 1000, 0, 100, "10% of 1000 bytes", 3},
      {"unknown name", "MISSING", 0, 224, 0, 0, 0, "not found", 4},
      {"unknown name again: no new line", "MISSING", 224, 224, 0, 0, 0, "not found", 4},
  };
  const ServedFolder folder(served().string());
  FakeStatus status;
  FileServer server(folder, status);
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    const auto request = files::parseRequest(rawRequest(r.offset, r.count, r.field));
    ASSERT_TRUE(request);
    const auto reply = files::parseReply(server.answer(*request));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->offset, r.offset);
    EXPECT_EQ(reply->fileSize, r.size);
    const Bytes& file = r.size == 500 ? two : one;
    EXPECT_EQ(reply->data, Bytes(file.begin() + r.dataFrom, file.begin() + r.dataFrom + r.dataCount));
    EXPECT_EQ(status.LastStatus(), r.status);
    EXPECT_EQ(status.lines.size(), r.lines);
  }
  EXPECT_EQ(status.texts(), (std::vector<std::string>{"ONE.BIN", "TWO.BIN", "ONE.BIN", "MISSING"}));
}

// Nothing the folder must not hand out is read: the panel hears "not found" (size 0),
// the record names the refusal once per run with the name as received, and the
// server goes on serving.
TEST_F(ServedFolderTest, RefusesWhatLiesOutsideOrIsNoPlainFile) {
  struct Row {
    std::string name;
    const char* lineText;  // the name as the panel shows it
    const char* status;
    const char* refusal;   // nullptr: no refusal line
  };
  const Row rows[] = {
      {"../secret", "../secret", "not found", "Refused \"../secret\": a name with a path separator"},
      {"/etc/passwd", "/etc/passwd", "not found", "Refused \"/etc/passwd\": an absolute name"},
      {"a/b", "a/b", "not found", "Refused \"a/b\": a name with a path separator"},
      {"a\\b", "a\\x5Cb", "not found", "Refused \"a\\x5Cb\": a name with a path separator"},
      {"..", "..", "not found", "Refused \"..\": a name with \"..\""},
      {"OUT", "OUT", "not found", "Refused \"OUT\": a symbolic link"},
      {"IN", "IN", "not found", "Refused \"IN\": a symbolic link"},
      {"PIPE", "PIPE", "not found", "Refused \"PIPE\": not a plain file"},
      {"SUB", "SUB", "not found", "Refused \"SUB\": a folder"},
      {"", "", "not found", "Refused \"\": an empty name"},
      {"\x1B[2J\x7F", "\\x1B[2J\\x7F", "not found", nullptr},  // shown escaped; simply missing
      {"BIG.BIN", "BIG.BIN", "too large", nullptr},
  };
  const ServedFolder folder(served().string());
  for (const Row& r : rows) {
    SCOPED_TRACE(r.lineText);
    FakeStatus status;
    FileServer server(folder, status);
    // Asked for, then another file, then again: one refusal line all the same.
    for (int round = 0; round < 2; ++round) {
      const auto reply = files::parseReply(server.answer({0, 224, r.name}));
      ASSERT_TRUE(reply);
      EXPECT_EQ(reply->fileSize, 0u);
      EXPECT_TRUE(reply->data.empty());
      const auto served = files::parseReply(server.answer({0, 224, "ONE.BIN"}));
      ASSERT_TRUE(served);
      EXPECT_EQ(served->data, Bytes(one.begin(), one.begin() + 224));
    }
    const test::StatusLine* named = status.find(r.lineText);
    ASSERT_NE(named, nullptr);
    EXPECT_EQ(named->status, r.status);
    EXPECT_EQ(status.count(r.lineText), 2);
    if (r.refusal) {
      EXPECT_EQ(status.count(r.refusal), 1) << ::testing::PrintToString(status.texts());
      EXPECT_EQ(status.find(r.refusal)->status, "refused");
    }
    // Nothing of what was refused is held in memory.
    for (const ServedFile& f : server.files())
      if (f.used && f.name == r.name) {
        EXPECT_TRUE(f.data.empty());
      }
  }
}

// What the folder itself tells apart: a refused name, a missing file, a file read
// whole into no more memory than it needs.
TEST_F(ServedFolderTest, TheFolderTellsRefusedMissingAndLoadedApart) {
  const ServedFolder folder(served().string());
  EXPECT_EQ(folder.fetch("../secret").outcome, FetchedFile::Outcome::Refused);
  EXPECT_EQ(folder.fetch("NOPE").outcome, FetchedFile::Outcome::Missing);
  const FetchedFile loaded = folder.fetch("ONE.BIN");
  EXPECT_EQ(loaded.outcome, FetchedFile::Outcome::Loaded);
  EXPECT_EQ(loaded.data, one);
  // The file's own size, not the 16 MiB a file may have.
  EXPECT_LE(loaded.data.capacity(), one.size() + 1);
}

// Twenty names fill the server; the 21st is told there is no room (a header of
// zeros), while the twenty keep being answered.
TEST_F(ServedFolderTest, TheTwentyFirstNameFindsNoSpace) {
  const ServedFolder folder(served().string());
  FakeStatus status;
  FileServer server(folder, status);
  EXPECT_EQ(files::parseReply(server.answer({0, 10, "ONE.BIN"}))->fileSize, 1000u);
  for (int i = 1; i < 20; ++i) EXPECT_EQ(files::parseReply(server.answer({0, 10, "M" + std::to_string(i)}))->fileSize, 0u);
  const Bytes full = server.answer({5, 10, "TWO.BIN"});
  EXPECT_EQ(full, (Bytes{0xFD, 0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(status.lines.back().text, "TWO.BIN");
  EXPECT_EQ(status.lines.back().status, "no space in buffer");
  const auto still = files::parseReply(server.answer({0, 10, "ONE.BIN"}));
  EXPECT_EQ(still->data, Bytes(one.begin(), one.begin() + 10));
  // Only the file that was found holds memory.
  std::size_t held = 0;
  for (const ServedFile& f : server.files()) held += f.data.size();
  EXPECT_EQ(held, one.size());
  EXPECT_NE(server.summary().find("no space in buffer: 1 requests"), std::string::npos) << server.summary();
}

// The closing line counts what went out: a file's share is the part of it handed
// out at least once, the bytes are those the replies carried (a chunk asked for
// again counts again), and a chunk that is not served counts nothing.
TEST_F(ServedFolderTest, TheSummaryCountsWhatWasSent) {
  struct Row {
    const char* what;
    std::vector<files::ChunkRequest> requests;
    const char* summary;
  };
  const Row rows[] = {
      {"first and last chunk only", {{0, 1, "ONE.BIN"}, {776, 224, "ONE.BIN"}},
       "Files served: 1 (ONE.BIN 22%), 225 bytes"},
      {"one chunk twice", {{0, 224, "ONE.BIN"}, {0, 224, "ONE.BIN"}}, "Files served: 1 (ONE.BIN 22%), 448 bytes"},
      {"overlapping chunks", {{0, 200, "ONE.BIN"}, {100, 200, "ONE.BIN"}, {250, 100, "ONE.BIN"}},
       "Files served: 1 (ONE.BIN 35%), 500 bytes"},
      {"out of order, then the gaps", {{500, 100, "ONE.BIN"}, {0, 100, "ONE.BIN"}, {100, 224, "ONE.BIN"},
                                       {324, 176, "ONE.BIN"}, {600, 224, "ONE.BIN"}, {824, 176, "ONE.BIN"}},
       "Files served: 1 (ONE.BIN 100%), 1000 bytes"},
      {"chunks not served", {{999, 2, "ONE.BIN"}, {0, 0, "ONE.BIN"}, {0, 225, "ONE.BIN"}, {10, 10, "TWO.BIN"}},
       "Files served: 2 (ONE.BIN 0%, TWO.BIN 2%), 10 bytes"},
  };
  const ServedFolder folder(served().string());
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    FakeStatus status;
    FileServer server(folder, status);
    for (const files::ChunkRequest& request : r.requests) (void)server.answer(request);
    EXPECT_EQ(server.summary(), r.summary);
  }
}

// A file long enough to carry an identification record shows its version on its line.
TEST_F(ServedFolderTest, AFileWithARecordShowsItsVersion) {
  ImageRecipe recipe;
  recipe.type = 193;
  recipe.version = "2.05";
  recipe.name = "bus expander";
  Bytes record;
  ASSERT_TRUE(identificationRecord(recipe, record).isOk());
  Bytes file = pattern(400, 3);
  std::copy(record.begin(), record.end(), file.begin() + 64);
  writeFile(served() / "EXP.BIN", file);
  const ServedFolder folder(served().string());
  FakeStatus status;
  FileServer server(folder, status);
  (void)server.answer({0, 224, "EXP.BIN"});
  const std::string line = status.lines.back().text;
  EXPECT_EQ(line.rfind("EXP.BIN        v2.05", 0), 0u) << line;
  EXPECT_EQ(line.find_last_not_of(' '), line.size() - 1);
  EXPECT_EQ(status.lines.back().status, "56% of 400 bytes");
}

// ---- The whole exchange over the link -----------------------------------------------------

// The server on a real link, the simulated panel at the far end of the line, both on
// the virtual clock. The user presses Stop once the panel has everything.
struct PanelLine {
  explicit PanelLine(const std::vector<std::string>& names) : pump(clock), panel(names) {
    settings.parse("[ports]\nCOM1 = /dev/isp-files\n");
    port = std::make_unique<SerialLink>(std::make_unique<sim::SimSerial>(panel, clock, "/dev/isp-files"), directory,
                                        clock, pump);
    port->SelectedPort = "COM1";
    EXPECT_TRUE(port->configure(115200, 'N'));
    link = std::make_unique<Link>(*port, clock, pump, status, dialogs, flags, [] { return Byte{7}; });
    link->session.DeviceType = files::kServingPanelType;
    link->setFfPrefixMode(true);  // as every session starts
    pump.onMessages = [this] {
      if (panel.done() || clock.tickCount() > kGiveUpAt) flags.AbortRequested = true;
    };
  }
  static constexpr std::uint32_t kGiveUpAt = 600000;

  test::VirtualClock clock;
  test::FakePump pump;
  Settings settings;
  SerialPortDirectory directory{settings, {"/nonexistent/sys/class/tty", "/nonexistent/dev"}};
  sim::FilePanel panel;
  std::unique_ptr<SerialLink> port;
  FakeStatus status;
  test::FakeDialogs dialogs;
  RunFlags flags;
  std::unique_ptr<Link> link;
};

TEST_F(ServedFolderTest, APanelPullsItsFilesWholeAndRefusalsLeaveTheServerServing) {
  const Bytes three = pattern(70000, 4);
  writeFile(served() / "THREE.BIN", three);
  PanelLine line({"ONE.BIN", "../secret", "MISSING", "OUT", "PIPE", "TWO.BIN", "BIG.BIN", "THREE.BIN"});
  const ServedFolder folder(served().string());
  FileServer server(folder, line.status);
  server.serve(*line.link);

  ASSERT_TRUE(line.panel.done()) << "stopped at " << line.clock.tickCount();
  const auto& got = line.panel.files();
  using O = sim::PanelFile::Outcome;
  const std::pair<O, const Bytes*> expected[] = {{O::Received, &one},  {O::NotServed, nullptr}, {O::NotServed, nullptr},
                                                 {O::NotServed, nullptr}, {O::NotServed, nullptr}, {O::Received, &two},
                                                 {O::NotServed, nullptr}, {O::Received, &three}};
  for (std::size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(got[i].name);
    EXPECT_EQ(got[i].outcome, expected[i].first);
    if (expected[i].second) {
      EXPECT_TRUE(got[i].data == *expected[i].second);
    }
  }
  // The panel's first request went out before the port was open and was asked again;
  // every other one was answered at once.
  EXPECT_EQ(line.panel.requests(), 1 + 5 + (1000 + 223) / 224 + (500 + 223) / 224 + (70000 + 223) / 224);
  EXPECT_EQ(line.status.find("THREE.BIN")->status, "100% of 70000 bytes");
  EXPECT_EQ(server.summary(),
            "Files served: 3 (ONE.BIN 100%, TWO.BIN 100%, THREE.BIN 100%), 71500 bytes; not found: MISSING; "
            "refused: ../secret, OUT, PIPE; too large: BIG.BIN");
  // The link is left as the session had it.
  EXPECT_TRUE(line.link->replies().ffPrefixMode());
}

// Stop while the panel is in the middle of a file ends the server at once.
TEST_F(ServedFolderTest, StopEndsTheServerMidFile) {
  const Bytes big = pattern(200000, 5);
  writeFile(served() / "LONG.BIN", big);
  PanelLine line({"LONG.BIN"});
  sim::FilePanel* panel = &line.panel;
  line.pump.onMessages = [&] {
    if (!panel->files()[0].data.empty() && panel->files()[0].data.size() >= 10000) line.flags.AbortRequested = true;
  };
  const ServedFolder folder(served().string());
  FileServer server(folder, line.status);
  server.serve(*line.link);
  EXPECT_FALSE(line.panel.done());
  EXPECT_LT(line.panel.files()[0].data.size(), big.size());
  EXPECT_NE(server.summary().find("LONG.BIN "), std::string::npos);
}

// ---- A damaged request does not silence the server ------------------------------------------

// The server on a line whose far end the test scripts byte by byte, on the virtual
// clock: what the panel sends and when, and every reply the server writes.
struct ScriptedPanelLine {
  ScriptedPanelLine() : pump(clock) {
    settings.parse("[ports]\nCOM1 = /dev/isp-files\n");
    auto serial = std::make_unique<test::FakeSerial>(clock);
    line = serial.get();
    port = std::make_unique<SerialLink>(std::move(serial), directory, clock, pump);
    port->SelectedPort = "COM1";
    EXPECT_TRUE(port->configure(115200, 'N'));
    link = std::make_unique<Link>(*port, clock, pump, status, dialogs, flags, [] { return Byte{7}; });
    link->session.DeviceType = files::kServingPanelType;
    pump.inputWaiting = [this] { return !line->input.empty(); };
  }
  // The replies written, with the moment each went out.
  std::vector<std::pair<std::uint32_t, files::ChunkReply>> replies() const {
    std::vector<std::pair<std::uint32_t, files::ChunkReply>> out;
    RequestParser frames(FrameKind::Crc32Frame);
    for (const test::FakeSerial::Write& w : line->writes)
      for (Byte b : w.bytes)
        if (const auto frame = frames.feed(b))
          if (const auto reply = files::parseReply(frame->payload)) out.emplace_back(w.at, *reply);
    return out;
  }

  test::VirtualClock clock;
  test::FakePump pump;
  Settings settings;
  SerialPortDirectory directory{settings, {"/nonexistent/sys/class/tty", "/nonexistent/dev"}};
  test::FakeSerial* line = nullptr;
  std::unique_ptr<SerialLink> port;
  FakeStatus status;
  test::FakeDialogs dialogs;
  RunFlags flags;
  std::unique_ptr<Link> link;
};

// A request that loses a byte, gains one (a stray 00, noise such as FA, or the two
// together) or has one flipped, at every position of its frame, is never answered
// wrongly and never keeps the next request from being answered: at once when the
// panel asks again after its wait, after a short silence when the next request
// follows straight on the damaged one or comes before the line has been silent long.
TEST_F(ServedFolderTest, ADamagedRequestNeverSilencesTheServer) {
  static_assert(files::kRequestSilenceMs * 2 < sim::FilePanel::kReplyTimeoutMs,
                "a damaged request is given up well before the panel asks again");
  const Bytes frame = buildReply(FrameKind::Crc32Frame, files::buildRequest({0, 224, "ONE.BIN"}), 0, DeviceContract{}.syncReplyHead);
  const Bytes next = buildReply(FrameKind::Crc32Frame, files::buildRequest({224, 224, "ONE.BIN"}), 0, DeviceContract{}.syncReplyHead);
  ASSERT_EQ(frame.size(), 27u);
  struct Damage {
    const char* what;
    std::function<Bytes(Bytes, std::size_t)> apply;
    std::size_t positions;  // 0 .. positions - 1
  };
  const auto insert = [](Bytes added) {
    return [added](Bytes f, std::size_t at) {
      f.insert(f.begin() + static_cast<std::ptrdiff_t>(at), added.begin(), added.end());
      return f;
    };
  };
  const Damage damages[] = {
      {"lost", [](Bytes f, std::size_t at) { f.erase(f.begin() + static_cast<std::ptrdiff_t>(at)); return f; },
       frame.size()},
      {"flipped", [](Bytes f, std::size_t at) { f[at] ^= 0xFF; return f; }, frame.size()},
      {"added 00", insert({0x00}), frame.size() + 1},
      {"added FA", insert({0xFA}), frame.size() + 1},
      {"added 00 FA", insert({0x00, 0xFA}), frame.size() + 1},
  };
  struct Pace {
    const char* what;
    std::uint32_t gapMs;     // from the damaged request to the next one
    std::uint32_t answerMs;  // the next one is answered within this much of its arrival
  };
  const Pace paces[] = {{"the panel asks again after its wait", sim::FilePanel::kReplyTimeoutMs, 20},
                        {"straight on", 0, files::kRequestSilenceMs + 20},
                        {"before the line fell silent", files::kRequestSilenceMs / 2, files::kRequestSilenceMs + 20}};
  const ServedFolder folder(served().string());
  for (const Damage& d : damages) {
    for (std::size_t at = 0; at < d.positions; ++at) {
      for (const Pace& p : paces) {
        SCOPED_TRACE(std::string(d.what) + " at " + std::to_string(at) + ", " + p.what);
        const Bytes damaged = d.apply(frame, at);
        // Bytes added before or after the frame leave the frame itself whole: it is
        // answered, and the panel asks again only once it has its answer.
        const bool frameWhole = std::search(damaged.begin(), damaged.end(), frame.begin(), frame.end()) != damaged.end();
        if (frameWhole && p.gapMs < sim::FilePanel::kReplyTimeoutMs) continue;
        ScriptedPanelLine panel;
        const std::uint32_t start = panel.clock.tickCount();
        panel.line->reply(damaged, 10);
        panel.line->reply(next, 10 + p.gapMs);
        const std::uint32_t nextArrives = start + 10 + p.gapMs;
        panel.pump.at(nextArrives + 1000, [&] { panel.flags.AbortRequested = true; });
        FileServer server(folder, panel.status);
        server.serve(*panel.link);

        const auto replies = panel.replies();
        EXPECT_EQ(replies.size(), frameWhole ? 2u : 1u);
        if (replies.empty()) continue;
        const auto& [when, reply] = replies.back();
        EXPECT_EQ(reply.offset, 224u);
        EXPECT_EQ(reply.data, Bytes(one.begin() + 224, one.begin() + 448));
        EXPECT_LE(when - nextArrives, p.answerMs);
      }
    }
  }
}

// ---- The session step ---------------------------------------------------------------------

// The session serves instead of programming: asked for by the "&MERIDAN 2 expanders"
// box of a second-generation panel, or by --serve-files whatever image the program
// carries (it then speaks the panels' framing all the same). Stop ends it with a bare
// 6 and a line of what was served.
TEST_F(ServedFolderTest, TheSessionServesUntilStopAndEndsWithSix) {
  struct Case {
    const char* what;
    std::uint16_t imageType;
    bool box, commandLine;
  };
  const Case cases[] = {{"MERIDAN 2 box", 166, true, false}, {"--serve-files, a GSM module's image", 12, false, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const sim::DeviceFamily& gsm = *sim::familyOfType(12);
    sim::DeviceSettings device;
    device.type = 12;
    const Bytes image = test::imageOf(test::imageRecipe(c.imageType, gsm, "1.08", 5));
    auto rig = std::make_unique<test::SessionRig>(device, std::vector<PackedEntry>{{EntryKind::SizeKeyed, image}}, &gsm);
    rig->ports.boxes.meridan2expanders = c.box;
    rig->ctx.options.serveFiles = c.commandLine;
    rig->ctx.OptionKind = 'W';  // left by an earlier run: a file server's 6 carries none
    rig->settings.set("file_server", "folder", served().string());
    const std::uint32_t start = rig->clock.tickCount();
    rig->pump.at(start + 300, [&] {
      for (Byte b : buildReply(FrameKind::Crc32Frame, files::buildRequest({0, 224, "ONE.BIN"}), 0, DeviceContract{}.syncReplyHead))
        rig->sessionLine->input.push_back(b);
    });
    // While it serves, the run already holds its 6 and the line it owes, should the
    // program be ended at once.
    std::uint32_t resultWhileServing = 0;
    std::string owedWhileServing;
    rig->pump.at(start + 1500, [&] {
      resultWhileServing = rig->ctx.ExitCode;
      if (rig->ctx.closingLine) owedWhileServing = rig->ctx.closingLine();
    });
    rig->stopAt(start + 2000);
    rig->run();

    EXPECT_EQ(resultWhileServing, 6u);
    EXPECT_EQ(owedWhileServing, "Files served: 1 (ONE.BIN 22%), 224 bytes");
    EXPECT_FALSE(rig->ctx.closingLine);
    EXPECT_EQ(rig->ctx.ExitCode, 6u);
    EXPECT_TRUE(rig->hasLine("File server for updating MERIDAN 2 expanders"));
    EXPECT_TRUE(rig->hasLine("Folder " + served().string()));
    ASSERT_TRUE(rig->hasLine("ONE.BIN"));
    EXPECT_EQ(rig->status.find("ONE.BIN")->status, "22% of 1000 bytes");
    EXPECT_TRUE(rig->hasLine("Files served: 1 (ONE.BIN 22%), 224 bytes"));
    const Bytes reply = buildCrc32Frame(files::buildReply(0, 1000, std::span<const Byte>(one).first(224)));
    const Bytes wire = rig->sessionLine->written();
    EXPECT_NE(std::search(wire.begin(), wire.end(), reply.begin(), reply.end()), wire.end());
    EXPECT_FALSE(rig->hasLine("Starting ISP mode"));
  }
}

// A port or a folder that cannot be opened ends the server before it starts, saying
// why; FULLAUTO then ends the program.
TEST_F(ServedFolderTest, WhatCannotBeOpenedEndsTheRunBeforeServing) {
  struct Case {
    const char* port;
    fs::path folder;
    std::uint32_t result;
    std::string line;
  };
  const Case cases[] = {{"COM1", served() / "ONE.BIN", 4, "Folder " + (served() / "ONE.BIN").string()},
                        {"COM2", served(), 2, "Port COM2"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const sim::DeviceFamily& gsm = *sim::familyOfType(12);
    sim::DeviceSettings device;
    device.type = 12;
    const Bytes image = test::imageOf(test::imageRecipe(166, gsm, "1.08", 5));
    test::SessionRig rig(device, std::vector<PackedEntry>{{EntryKind::SizeKeyed, image}}, &gsm);
    rig.ports.boxes.meridan2expanders = true;
    rig.ctx.options.autoMode = rig.ctx.options.fullAutoMode = true;
    rig.port->SelectedPort = c.port;
    rig.settings.set("file_server", "folder", c.folder.string());
    rig.run();
    EXPECT_EQ(rig.ctx.ExitCode, c.result);
    const auto* line = rig.status.find(c.line);
    ASSERT_NE(line, nullptr);
    EXPECT_EQ(line->status, "ERROR");
    EXPECT_GT(rig.window.terminateRequests, 0);
  }
}

}  // namespace
}  // namespace isp
