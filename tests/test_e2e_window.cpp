// The real updater on a real X display (Xvfb), as a technician meets it when the
// desktop's menu starts a copy that carries no firmware: the window's title says so, and
// the window ends on the window manager's close request (the close box, Alt+F4) and on
// one SIGTERM, with the exit code the command line gives (1), at once.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "process_runner.h"

#ifdef ISP_HAVE_X11
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#endif

namespace isp {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string kBin = ISP_BIN_DIR;
constexpr const char* kXvfb = "/usr/bin/Xvfb";

#ifdef ISP_HAVE_X11

// A display of our own, for the length of one test.
class Display {
 public:
  Display() : server_(kXvfb, {"-displayfd", "1", "-screen", "0", "800x600x24", "-nolisten", "tcp"}) {
    std::string said;
    if (!server_.readUntil(said, "\n", 20s)) return;
    name_ = ":" + said.substr(0, said.find('\n'));
    for (int i = 0; i < 100 && !x_; ++i) {
      x_ = XOpenDisplay(name_.c_str());
      if (!x_) std::this_thread::sleep_for(50ms);
    }
  }
  ~Display() {
    if (x_) XCloseDisplay(x_);
  }
  bool ok() const { return x_ != nullptr; }
  const std::string& name() const { return name_; }

  // The top-level window whose title holds `text` (UTF-8, as the toolkit sets it).
  std::optional<Window> windowTitled(const std::string& text) {
    ::Window root = DefaultRootWindow(x_), parent = 0, *children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(x_, root, &root, &parent, &children, &count)) return std::nullopt;
    std::optional<Window> found;
    for (unsigned i = 0; i < count && !found; ++i)
      if (titleOf(children[i]).find(text) != std::string::npos) found = children[i];
    if (children) XFree(children);
    return found;
  }
  std::string titleOf(Window w) {
    const Atom name = XInternAtom(x_, "_NET_WM_NAME", False), utf8 = XInternAtom(x_, "UTF8_STRING", False);
    Atom type = 0;
    int format = 0;
    unsigned long items = 0, left = 0;
    unsigned char* data = nullptr;
    std::string title;
    if (XGetWindowProperty(x_, w, name, 0, 1024, False, utf8, &type, &format, &items, &left, &data) == Success && data) {
      title.assign(reinterpret_cast<char*>(data), items);
      XFree(data);
    }
    return title;
  }
  // What a window manager sends when the close box is clicked or Alt+F4 pressed.
  void requestClose(Window w) {
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = w;
    e.xclient.message_type = XInternAtom(x_, "WM_PROTOCOLS", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = static_cast<long>(XInternAtom(x_, "WM_DELETE_WINDOW", False));
    e.xclient.data.l[1] = CurrentTime;
    XSendEvent(x_, w, False, NoEventMask, &e);
    XFlush(x_);
  }

 private:
  test::ChildProcess server_;
  std::string name_;
  ::Display* x_ = nullptr;
};

struct Ending {
  const char* name;
  std::function<void(Display&, Window, test::ChildProcess&)> act;
};

TEST(WindowWithoutFirmware, SaysSoAndEndsOnTheCloseRequestAndOnOneSigterm) {
  if (!fs::exists(kXvfb)) GTEST_SKIP() << "Xvfb is not installed";
  const Ending endings[] = {
      {"close request", [](Display& d, Window w, test::ChildProcess&) { d.requestClose(w); }},
      {"one SIGTERM", [](Display&, Window, test::ChildProcess& isp) { isp.signal(SIGTERM); }},
  };
  for (const Ending& ending : endings) {
    Display display;
    ASSERT_TRUE(display.ok()) << ending.name;
    // The platform the suite sets for its other tests would keep the window off the display.
    test::ChildProcess isp("/usr/bin/env", {"-u", "QT_QPA_PLATFORM", "-u", "WAYLAND_DISPLAY", "DISPLAY=" + display.name(),
                                            "XDG_RUNTIME_DIR=", kBin + "/isp"});
    std::optional<Window> window;
    for (int i = 0; i < 300 && !window && isp.running(); ++i) {
      window = display.windowTitled("No firmware in this program \u2014 ");
      if (!window) std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(window) << ending.name << ": no window says so";
    EXPECT_NE(display.titleOf(*window).find("carries no firmware"), std::string::npos) << display.titleOf(*window);
    const auto asked = std::chrono::steady_clock::now();
    ending.act(display, *window, isp);
    EXPECT_EQ(isp.wait(10s), 1) << ending.name;
    // At once: nothing is left to wait for (generous for a loaded machine).
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 5s) << ending.name;
    const std::string record = isp.output();
    EXPECT_NE(record.find("exit code 1 (result 1 no firmware or device type)"), std::string::npos) << record;
  }
}

#else

TEST(WindowWithoutFirmware, SaysSoAndEndsOnTheCloseRequestAndOnOneSigterm) {
  GTEST_SKIP() << "built without the X11 client library";
}

#endif

}  // namespace
}  // namespace isp
