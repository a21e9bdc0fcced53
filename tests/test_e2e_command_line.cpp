// The four programs under one command-line contract, the same with a display, with one
// that cannot be reached and with none: a script must not behave differently when
// someone is logged in.
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "process_runner.h"

namespace isp {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

struct Outcome {
  int code = -1;
  std::string err;
};

// Runs `program` with standard error kept apart, standard input empty.
Outcome runWith(const std::string& program, const std::vector<std::string>& args, const std::vector<std::string>& env) {
  const std::string errFile = ::testing::TempDir() + "isp-cli-" + std::to_string(::getpid()) + ".err";
  std::vector<std::string> a = {"-c", "exec \"$0\" \"$@\" 2>'" + errFile + "' </dev/null",
                                std::string(ISP_BIN_DIR) + "/" + program};
  a.insert(a.end(), args.begin(), args.end());
  test::ChildProcess p("/bin/sh", a, env);
  Outcome o;
  o.code = p.wait(20s);  // a window that opened and waits is -1
  if (o.code < 0) p.kill();
  o.err = test::readFile(errFile);
  fs::remove(errFile);
  return o;
}

// A real X display for the length of a test, when Xvfb is installed.
class VirtualDisplay {
 public:
  VirtualDisplay() {
    if (!fs::exists("/usr/bin/Xvfb")) return;
    numberFile_ = ::testing::TempDir() + "isp-cli-xvfb-" + std::to_string(::getpid());
    server_ = std::make_unique<test::ChildProcess>(
        "/bin/sh", std::vector<std::string>{"-c", "exec Xvfb -displayfd 3 -nolisten tcp 3>'" + numberFile_ + "'"});
    for (int i = 0; i < 500 && name_.empty() && server_->running(); ++i) {
      std::this_thread::sleep_for(10ms);
      std::string n = test::readFile(numberFile_);
      if (!n.empty() && n.back() == '\n') name_ = ":" + n.substr(0, n.size() - 1);
    }
  }
  ~VirtualDisplay() {
    if (server_) server_->kill();
    if (!numberFile_.empty()) fs::remove(numberFile_);
  }
  const std::string& name() const { return name_; }  // empty: none could be started

 private:
  std::string numberFile_;
  std::string name_;
  std::unique_ptr<test::ChildProcess> server_;
};

class CommandLineContract : public ::testing::Test {
 protected:
  void SetUp() override {
    config_ = ::testing::TempDir() + "isp-cli-" + std::to_string(::getpid()) + ".ini";
    std::ofstream(config_) << "";
  }
  void TearDown() override { fs::remove(config_); }
  // The platform is left to the program; the display is set, unreachable or unset.
  std::vector<std::string> env(const std::string& display) const {
    std::vector<std::string> e = {"QT_QPA_PLATFORM", "WAYLAND_DISPLAY", "ISP_CONFIG=" + config_};
    e.push_back(display.empty() ? "DISPLAY" : "DISPLAY=" + display);
    return e;
  }
  std::string config_;
};

TEST_F(CommandLineContract, SameExitCodeAndMessageWithAndWithoutADisplay) {
  struct Case {
    std::string program;
    std::vector<std::string> args;
    int code;
    std::string err;  // the whole of standard error
  };
  const auto usage = [](const std::string& program, const std::string& what) {
    return program + ": " + what + "; see " + program + " --help\n";
  };
  const std::string noDir = "/nonexistent-isp-dir/run.log";
  const Case cases[] = {
      {"isp", {"--lsit-ports"}, 64, usage("isp", "unknown option '--lsit-ports'")},
      {"isp", {"/dev/ttyUSB0", "FULLAUTO", "--log-format=jsn"}, 64, usage("isp", "--log-format is text or json, not 'jsn'")},
      {"isp", {"3", "AUTO", "--log-format"}, 64, usage("isp", "--log-format needs a value")},
      {"isp", {"-q", "-v", "3", "FULLAUTO"}, 64, usage("isp", "-q and -v exclude each other")},
      {"isp", {"--list-ports", "3"}, 64, usage("isp", "--list-ports takes no other arguments")},
      {"isp", {"--version", "3"}, 64, usage("isp", "--version takes no other arguments")},
      {"isp", {"0", "AUTO"}, 64,
       usage("isp", "'0' is not a port number 1..256, a port name --list-ports shows, nor a device path")},
      {"isp", {"3", "AUTO", "--check"}, 64, usage("isp", "--check and the mode AUTO exclude each other")},
      {"isp", {"--check"}, 64, usage("isp", "--check needs a port")},
      {"isp", {"3", "FULLAUTO", "--log", noDir}, 74,
       "isp: cannot append to the log file '" + noDir + "': No such file or directory\n"},
      {"isp", {"-h"}, 0, ""},
      {"isp", {"--version"}, 0, ""},
      {"isp-pack", {}, 64, usage("isp-pack", "no command given")},
      {"isp-pack", {"--x"}, 64, usage("isp-pack", "unknown option '--x'")},
      {"isp-pack", {"list", "a", "--x"}, 64, usage("isp-pack", "unknown option '--x'")},
      {"isp-pack", {"--version", "x"}, 64, usage("isp-pack", "--version takes no other arguments")},
      {"isp-pack", {"-h"}, 0, ""},
      {"isp-devsim", {"--x"}, 64, usage("isp-devsim", "unknown option '--x'")},
      {"isp-devsim", {"--type", "abc"}, 64, usage("isp-devsim", "--type must be a number 1..65535")},
      {"isp-devsim", {"--type", "12", "extra"}, 64, usage("isp-devsim", "unexpected argument 'extra'")},
      {"isp-devsim", {"--version", "x"}, 64, usage("isp-devsim", "--version takes no other arguments")},
      {"isp-devsim", {"-h"}, 0, ""},
      {"isp-permd", {"--port", "abc"}, 64, usage("isp-permd", "--port must be a number 0..65535, not 'abc'")},
      {"isp-permd", {"--x"}, 64, usage("isp-permd", "unknown option '--x'")},
      {"isp-permd", {"--version", "x"}, 64, usage("isp-permd", "--version takes no other arguments")},
      {"isp-permd", {"-h"}, 0, ""},
  };
  VirtualDisplay x;
  std::vector<std::string> displays = {"", ":99"};  // none, and one nobody answers on
  if (!x.name().empty()) displays.push_back(x.name());
  for (const Case& c : cases) {
    for (const std::string& display : displays) {
      SCOPED_TRACE(c.program + " " + testing::PrintToString(c.args) + " DISPLAY=" + display);
      const Outcome o = runWith(c.program, c.args, env(display));
      EXPECT_EQ(o.code, c.code);
      EXPECT_EQ(o.err, c.err);
    }
  }
}

// The names --list-ports prints are ports: the run goes ahead (and ends with 1 here,
// as this updater carries no firmware) instead of the usage status.
TEST_F(CommandLineContract, NamesTheListShowsArePorts) {
  for (const char* port : {"COM7", "ttyS0", "ttyUSB0"}) {
    SCOPED_TRACE(port);
    const Outcome o = runWith("isp", {port, "FULLAUTO"}, env(""));
    EXPECT_EQ(o.code, 1);
    EXPECT_NE(o.err.find("No firmware"), std::string::npos) << o.err;
  }
  std::ofstream(config_) << "[ports]\nline-a = /dev/null\n";  // an alias the list announces
  const Outcome alias = runWith("isp", {"line-a", "FULLAUTO"}, env(""));
  EXPECT_EQ(alias.code, 1) << alias.err;
  const Outcome unknown = runWith("isp", {"line-b", "FULLAUTO"}, env(""));
  EXPECT_EQ(unknown.code, 64) << unknown.err;
}

}  // namespace
}  // namespace isp
