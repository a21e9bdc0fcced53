// The real updater as a production line starts its file server (isp PORT
// --serve-files), against the simulated second-generation panel on a
// pseudo-terminal: what the panel receives, what it is refused, and how a signal
// ends the server with 6 and a line of what was served.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "process_runner.h"

namespace isp {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string kBin = ISP_BIN_DIR;

std::string content(std::size_t n, unsigned seed) {
  std::string s(n, '\0');
  std::uint32_t x = seed * 2654435761u + 1;
  for (char& c : s) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

class FileServerStation : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::path(::testing::TempDir()) / ("isp-e2e-files-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(served());
    fs::create_directories(received());
    std::ofstream(dir_ / "secret") << "kept out of reach";
    fs::create_symlink(dir_ / "secret", served() / "OUT");
    ASSERT_EQ(::mkfifo((served() / "PIPE").c_str(), 0600), 0);
    std::ofstream(served() / "BIG.BIN").close();
    fs::resize_file(served() / "BIG.BIN", 17u * 1024 * 1024);  // sparse
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path served() const { return dir_ / "served"; }
  fs::path received() const { return dir_ / "received"; }
  fs::path link() const { return dir_ / "com7"; }

  void settings(const std::string& extra = {}) {
    std::ofstream(dir_ / "isp.ini") << "[ports]\nCOM7 = " << link().string() << "\n" << extra;
  }
  void serve(const std::string& name, const std::string& bytes) {
    std::ofstream(served() / name, std::ios::binary) << bytes;
  }

  // The panel asking for `names`, unpaced unless `paced` (the line then keeps its speed).
  std::unique_ptr<test::ChildProcess> panel(const std::string& names, bool paced = false) {
    fs::remove(link());
    auto p = std::make_unique<test::ChildProcess>(
        kBin + "/isp-devsim", std::vector<std::string>{"--file-panel", names, "--link", link().string(),
                                                       "--received-dir", received().string(),
                                                       paced ? "--pace" : "--fast"});
    for (int i = 0; i < 500 && !fs::exists(link()); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(fs::exists(link()));
    return p;
  }
  // The updater, headless, its standard error in stderr.txt.
  std::unique_ptr<test::ChildProcess> updater(const std::vector<std::string>& args) {
    std::vector<std::string> a = {"-c", "exec \"$0\" \"$@\" 2>'" + (dir_ / "stderr.txt").string() + "'",
                                  kBin + "/isp"};
    a.insert(a.end(), args.begin(), args.end());
    return std::make_unique<test::ChildProcess>(
        "/bin/sh", a, std::vector<std::string>{"QT_QPA_PLATFORM=offscreen", "ISP_CONFIG=" + (dir_ / "isp.ini").string()});
  }
  std::string stderrText() const { return test::readFile(dir_ / "stderr.txt"); }

  // Reads the running updater's standard output until `text` has appeared (true) or it
  // ended or a generous guard passed (false). Everything read is kept in log_.
  bool readUntil(test::ChildProcess& p, const std::string& text, std::chrono::seconds guard = 60s) {
    return p.readUntil(log_, text, guard);
  }

  // Waits for the panel to have everything, then stops the server as an operator's
  // script does; the updater's exit code and its record.
  std::pair<int, std::string> runUntilPanelDone(test::ChildProcess& panel, test::ChildProcess& isp,
                                                std::string& panelSaid) {
    const int panelRc = panel.wait(240s);
    panelSaid = panel.output();
    EXPECT_EQ(panelRc, 0) << panelSaid;
    EXPECT_TRUE(isp.running());
    isp.signal(SIGTERM);
    const int rc = isp.wait(30s);
    return {rc, isp.output()};
  }

  fs::path dir_;
  std::string log_;
};

int count(const std::string& text, const std::string& what) {
  int n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST_F(FileServerStation, ThreeFilesArriveWholeAndRefusalsKeepTheServerServing) {
  const std::string a = content(1000, 1), b = content(70000, 2), c = content(3 * 1024 * 1024 + 17, 3);
  serve("A.BIN", a);
  serve("B.BIN", b);
  serve("C.BIN", c);
  settings();
  auto p = panel("A.BIN,../secret,/etc/passwd,a/b,OUT,PIPE,MISSING,BIG.BIN,B.BIN,C.BIN");
  auto isp = updater({"7", "--serve-files", served().string()});
  std::string panelSaid;
  const auto [rc, log] = runUntilPanelDone(*p, *isp, panelSaid);

  EXPECT_EQ(rc, 6) << log;
  for (const auto& [name, bytes] : {std::pair{"A.BIN", &a}, {"B.BIN", &b}, {"C.BIN", &c}}) {
    SCOPED_TRACE(name);
    EXPECT_NE(panelSaid.find(std::string("panel ") + name + " received " + std::to_string(bytes->size())),
              std::string::npos) << panelSaid;
    EXPECT_TRUE(test::readFile(received() / name) == *bytes);
  }
  for (const char* name : {"../secret", "/etc/passwd", "a/b", "OUT", "PIPE", "MISSING", "BIG.BIN"})
    EXPECT_NE(panelSaid.find(std::string("panel ") + name + " not served"), std::string::npos) << panelSaid;
  EXPECT_EQ(std::distance(fs::directory_iterator(received()), fs::directory_iterator()), 3);

  // The record: every refusal once, with its reason; the missing and the oversized
  // file as such; then the closing line.
  const std::pair<const char*, const char*> refusals[] = {{"../secret", "a name with a path separator"},
                                                          {"/etc/passwd", "an absolute name"},
                                                          {"a/b", "a name with a path separator"},
                                                          {"OUT", "a symbolic link"},
                                                          {"PIPE", "not a plain file"}};
  for (const auto& [name, why] : refusals) {
    EXPECT_EQ(count(log, std::string(name) + "  [not found]\n"), 1) << log;
    EXPECT_EQ(count(log, std::string("Refused \"") + name + "\": " + why + "  [refused]\n"), 1) << log;
  }
  EXPECT_EQ(count(log, "\nMISSING  [not found]\n"), 1) << log;
  EXPECT_EQ(count(log, "\nBIG.BIN  [too large]\n"), 1) << log;
  EXPECT_NE(log.find("C.BIN  [100% of " + std::to_string(c.size()) + " bytes]"), std::string::npos) << log;
  const std::string summary = "Files served: 3 (A.BIN 100%, B.BIN 100%, C.BIN 100%), " +
                              std::to_string(a.size() + b.size() + c.size()) +
                              " bytes; not found: MISSING; refused: ../secret, /etc/passwd, a/b, OUT, PIPE; "
                              "too large: BIG.BIN\n";
  EXPECT_NE(log.find(summary), std::string::npos) << log;
}

// Without a folder on the command line the settings name it.
TEST_F(FileServerStation, TheSettingsNameTheFolder) {
  const std::string a = content(5000, 4);
  serve("A.BIN", a);
  settings("[file_server]\nfolder = " + served().string() + "\n");
  auto p = panel("A.BIN");
  auto isp = updater({"7", "--serve-files"});
  std::string panelSaid;
  const auto [rc, log] = runUntilPanelDone(*p, *isp, panelSaid);
  EXPECT_EQ(rc, 6) << log;
  EXPECT_NE(log.find("Folder " + served().string() + "\n"), std::string::npos) << log;
  EXPECT_TRUE(test::readFile(received() / "A.BIN") == a);
}


// A panel on a line that keeps its speed: every request waits for the line, and the
// server's answers still arrive whole and in order.
TEST_F(FileServerStation, FilesArriveWholeOverALineInRealTime) {
  const std::string a = content(1000, 6), b = content(40000, 7);
  serve("A.BIN", a);
  serve("B.BIN", b);
  settings();
  auto p = panel("A.BIN,MISSING,B.BIN", true);
  auto isp = updater({"7", "--serve-files", served().string()});
  std::string panelSaid;
  const auto [rc, log] = runUntilPanelDone(*p, *isp, panelSaid);
  EXPECT_EQ(rc, 6) << log;
  EXPECT_TRUE(test::readFile(received() / "A.BIN") == a);
  EXPECT_TRUE(test::readFile(received() / "B.BIN") == b);
  EXPECT_NE(panelSaid.find("panel MISSING not served"), std::string::npos) << panelSaid;
  EXPECT_NE(log.find("Files served: 2 (A.BIN 100%, B.BIN 100%), " + std::to_string(a.size() + b.size()) +
                     " bytes; not found: MISSING\n"),
            std::string::npos)
      << log;
}

// The port may be named by its device path, as for programming; serving needs no
// firmware of the program's own and says nothing about its absence.
TEST_F(FileServerStation, ADevicePathNamesThePort) {
  const std::string a = content(1000, 5);
  serve("A.BIN", a);
  settings();
  auto p = panel("A.BIN");
  auto isp = updater({link().string(), "--serve-files", served().string()});
  std::string panelSaid;
  const auto [rc, log] = runUntilPanelDone(*p, *isp, panelSaid);
  EXPECT_EQ(rc, 6) << log << stderrText();
  EXPECT_TRUE(test::readFile(received() / "A.BIN") == a) << panelSaid;
  EXPECT_NE(log.find("Files served: 1 (A.BIN 100%), 1000 bytes\n"), std::string::npos) << log;
  EXPECT_EQ(stderrText().find("No firmware"), std::string::npos) << stderrText();
}

// Two signals in quick succession end the program at once; the server had started,
// so the result is its 6 all the same, and the record keeps the line of what was
// served, without a "?".
TEST_F(FileServerStation, TwoQuickSignalsStillEndWithSixAndTheLineOfWhatWasServed) {
  serve("C.BIN", content(3 * 1024 * 1024, 6));
  settings();
  auto p = panel("C.BIN");
  auto isp = updater({"7", "--serve-files", served().string()});
  // The record holds a line without a status until the next one is done: the
  // server's first line shows once the panel's first request has started a line.
  ASSERT_TRUE(readUntil(*isp, "File server for updating MERIDAN 2 expanders\n")) << log_;
  isp->signal(SIGTERM);
  std::this_thread::sleep_for(1ms);
  isp->signal(SIGTERM);
  const int rc = isp->wait(30s);
  log_ += isp->output();
  EXPECT_EQ(rc, 6) << log_ << stderrText();
  EXPECT_NE(log_.find("\nFiles served: 1 (C.BIN "), std::string::npos) << log_;
  EXPECT_EQ(log_.find("[?]"), std::string::npos) << log_;
}

}  // namespace
}  // namespace isp
