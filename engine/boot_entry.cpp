#include "engine/boot_entry.h"

#include <algorithm>
#include <string>

#include "engine/engine.h"
#include "engine/loader_routines.h"
#include "engine/wake_table.h"
#include "engine/wake_waits.h"
#include "link/device_contract.h"
#include "platform/port_chooser.h"

namespace isp {
namespace {

using contract::bytesFor;

Bytes bytesOf(std::string_view s) { return Bytes(s.begin(), s.end()); }

void appendPair(Bytes& b, std::uint16_t pair) {
  b.push_back(static_cast<Byte>(pair & 0xFF));
  b.push_back(static_cast<Byte>(pair >> 8));
}

bool slowMode(Engine& e) { return e.s.ports != nullptr && e.s.ports->options().slow; }

// One exchange in progress: the engine, its type and the row, and the last ParamPair.
struct Wake {
  Engine& e;
  const WakeRow& row;
  std::uint16_t type;    // after the RS-485 mapping
  bool restart;
  const UsbReturn* usb;
  std::uint16_t pair = 0;

  RunFlags& f() { return e.flags(); }
  Link& link() { return e.link(); }
  bool aborted() const { return e.aborted(); }

  // The family's wake text: the wake string (or the 15-character text with its
  // additions) followed by the ParamPair when the row sends one.
  Bytes wakeMessage(std::uint16_t ofType, std::uint16_t withPair) {
    Bytes msg;
    const std::string_view text15 = bytesFor(contract::kWakeTexts15, ofType);
    if (ofType == 46) {
      msg = bytesOf(std::string("\xFF\xFF") + std::string(text15));
    } else if (!text15.empty()) {
      msg = bytesOf(text15);
      msg.push_back(static_cast<Byte>(ofType & 0xFF));
    } else {
      msg = bytesOf(bytesFor(contract::kWakeStrings, ofType));
    }
    if (withPair != 0) {
      appendPair(msg, withPair);
      pair = withPair;
    }
    return msg;
  }

  void send(const Bytes& msg, std::uint16_t split) {
    if (row.bytewise) {
      for (Byte b : msg) {
        link().SendFrame(Bytes{b}, 0);
        link().WaitMs(10, false);
      }
      return;
    }
    link().SendFrame(msg, split);
  }

  // The question-mark wait: the row's deadline; in restart mode none (the power-cycle
  // wait when nobody is there).
  bool question(std::uint32_t deadlineMs) {
    const std::uint32_t ms = restart ? row.restartDeadlineMs : deadlineMs;
    if (ms == 0) return waitForQuestionOpen(e, kAwaitRestartedLoader);
    setDeadline(e, ms);
    return waitForQuestion(e);
  }
  bool softQuestion(std::uint32_t deadlineMs) {
    setDeadline(e, deadlineMs);
    return waitForQuestion(e, 200);
  }
  std::uint32_t restartBaud() const { return row.restartBaud != 0 ? row.restartBaud : row.baud; }
  void fail() { f().AbortRequested = true; }
};

// ---- the procedures of the table ------------------------------------------------------

void serviceFunction(Wake& w) {
  openAt(w.e, w.restart ? w.restartBaud() : w.row.baud);
  if (!w.restart) drain(w.e, 100);
  w.question(w.row.deadlineMs);
}

void greeting(Wake& w, std::uint32_t baud, std::uint32_t greetingMs, bool noTimeout = false, bool keepPort = false);

void wakeMessage(Wake& w) {
  if (w.restart && w.row.restartGreeting) return greeting(w, w.restartBaud(), 0);
  if (w.restart && !w.row.sendInRestart) {
    openAt(w.e, w.restartBaud());
    drain(w.e, 100);
    w.question(w.row.deadlineMs);
    return;
  }
  openAt(w.e, w.restart ? w.restartBaud() : w.row.baud);
  drain(w.e, 100);
  if (w.row.wakeBreak) SendBreak(w.e);
  w.send(w.wakeMessage(w.type, w.row.pair), w.row.splitMs);
  if (w.row.drainAfterMs >= 0) drain(w.e, static_cast<std::uint16_t>(w.row.drainAfterMs));
  if (w.row.answerBaud != 0) openAt(w.e, w.row.answerBaud);
  // Here the wake text went out (in restart mode too where the row sends it): the
  // row's deadline holds.
  setDeadline(w.e, w.row.deadlineMs);
  waitForQuestion(w.e);
}

void speedSweep(Wake& w) {
  const Bytes msg = w.wakeMessage(w.type, w.row.pair);
  for (std::uint32_t baud : w.row.bauds) {
    if (w.aborted()) return;
    openAt(w.e, baud);
    drain(w.e, 100);
    SendBreak(w.e);
    w.link().SendFrame(msg, 0);
    openAt(w.e, w.row.answerBaud);
    drain(w.e, 0);
    if (w.softQuestion(1200)) return;
    w.e.s.port.RSdone();
  }
  w.fail();
}

void greetingAnswer(Wake& w) {
  if (w.restart) {
    openAt(w.e, w.restartBaud());
    w.question(w.row.deadlineMs);
    return;
  }
  w.pair = w.row.pair;
  openAt(w.e, w.row.baud);
  drain(w.e, 100);
  w.link().SendFrame(contract::kType7Greeting, 0);
  setDeadline(w.e, w.row.deadlineMs);
  Bytes got;
  const std::string_view answer = contract::kType7Answer;
  const bool answered = collectUntil(w.e, got, [&](Bytes& b) {
    return b.size() >= answer.size() && std::equal(answer.begin(), answer.end(), b.end() - static_cast<std::ptrdiff_t>(answer.size()),
                                                   [](char c, Byte x) { return static_cast<Byte>(c) == x; });
  }, 0);
  if (!answered) return;
  Bytes command = bytesOf(contract::kType7SpeedHead);
  appendPair(command, w.row.pair);
  command.push_back(contract::type7SpeedCheck(command));
  w.link().SendFrame(command, 0);
  w.question(w.row.deadlineMs);
}

void startCommand(Wake& w) {
  const std::uint16_t t = w.type;
  // Rows without a restart form of their own start the same way in restart mode.
  const bool normal = !w.restart || w.row.sendInRestart;
  openAt(w.e, normal ? w.row.baud : w.restartBaud());
  if (t == 117) return;
  if (normal || t == 24 || t == 86 || t == 34 || t == 99) drain(w.e, 100);
  if (t == 10) {
    if (!w.restart) {
      w.link().SendFrame(contract::kType10Start, 0);
      openAt(w.e, w.row.answerBaud);
    }
    w.question(w.row.deadlineMs);
    return;
  }
  if (t == 24 || t == 86) {
    if (!w.restart) {
      w.link().SendFrame(Bytes{0xA5, 0xD2}, 0);
      w.e.status().AMadd("sent");
    }
    drain(w.e, 0);
    if (w.question(w.row.deadlineMs)) w.e.status().AMadd("recd = " + std::to_string('?') + " =");
    return;
  }
  const std::string_view start = bytesFor(contract::kStartCommands, t);
  if (t == 34 || t == 99) {
    if (!w.restart) w.link().WriteBlock(start, 0);
    w.question(w.row.deadlineMs);
    return;
  }
  if (!normal) return;
  w.link().SendFrame(start, 0);
  if (t == 50 || t == 62) {
    for (int i = 0; i < 31; ++i) {
      drain(w.e, 50);
      w.e.s.port.RSwrite(std::string_view("\xFF", 1));
    }
    setDeadline(w.e, 1200);
  }
}

void atWake(Wake& w) {
  if (w.restart) {
    openAt(w.e, w.restartBaud());
    w.question(w.row.deadlineMs);
    return;
  }
  openAt(w.e, w.row.baud);
  drain(w.e, 100);
  w.link().SendFrame(std::string_view("a"), 0);
  w.link().WaitMs(125, false);
  for (int i = 0; i < 2; ++i) {
    w.link().SendFrame(std::string_view("ate0\r"), 0);
    w.link().WaitMs(125, false);
  }
  drain(w.e, 1);
  SendBreak(w.e);
  w.link().SendFrame(w.wakeMessage(w.type, w.row.pair), 0);
  w.question(w.row.deadlineMs);
}

void keypadFallback(Wake& w) {
  if (w.restart) {
    openAt(w.e, w.restartBaud());
    waitForQuestionOpen(w.e, kAwaitRestartedLoader);
    return;
  }
  openAt(w.e, w.row.baud);
  drain(w.e, 100);
  SendBreak(w.e);
  w.link().SendFrame(w.wakeMessage(w.type, w.row.pair), w.row.splitMs);
  drain(w.e, 50);
  if (w.softQuestion(1200) || w.aborted()) return;
  if (w.type == 19) {
    // Keypads built before their own string existed: the second string, then the
    // wake message of type 9 keypads.
    Bytes second = bytesOf(bytesFor(contract::kSecondWakeStrings, 19));
    appendPair(second, w.row.pair);
    SendBreak(w.e);
    w.link().SendFrame(second, w.row.splitMs);
    drain(w.e, 50);
    if (w.softQuestion(1200) || w.aborted()) return;
    openAt(w.e, w.row.baud);
    drain(w.e, 100);
    SendBreak(w.e);
    w.link().SendFrame(w.wakeMessage(9, w.row.pair), w.row.splitMs);
    drain(w.e, 50);
  }
  w.question(1200);
}

void greeting(Wake& w, std::uint32_t baud, std::uint32_t greetingMs, bool noTimeout, bool keepPort) {
  EnterGreetingLoader(w.e, baud, baud, false, noTimeout, greetingMs, keepPort);
}

// The greeting time-out of the restart form: 6,000 ms after an update, else none.
std::uint32_t restartGreetingMs(Wake& w) { return w.e.ps.afterUpdatePass ? 6000 : 0; }

void requestGreeting(Wake& w) {
  if (w.restart) return greeting(w, w.restartBaud(), restartGreetingMs(w));
  openAt(w.e, w.row.baud);
  SendBreak(w.e);
  w.link().SendFrame(w.wakeMessage(w.type, 0), w.row.splitMs);
  drain(w.e, 100);
  greeting(w, 115200, w.row.greetingMs);
}

void encryptedStart(Wake& w) {
  if (w.restart) return greeting(w, 115200, restartGreetingMs(w));
  openAt(w.e, w.row.baud);
  drain(w.e, 125);
  SendBreak(w.e);
  w.link().SendEncrypted(contract::kEncryptedStartRequest);
  const Bytes reply = w.link().ReceiveEncrypted();
  if (reply.size() == 5 && reply[0] == contract::kEncryptedStartEcho) {
    // The application releases its loader when it hears its own token back.
    w.link().WaitMs(125, false);
    w.link().SendEncrypted(reply);
    w.link().WaitMs(125, false);
  }
  if (w.aborted()) return;
  greeting(w, 115200, w.row.greetingMs);
}

void frameGreeting(Wake& w) {
  if (w.restart) return greeting(w, 115200, w.type == 161 ? 0 : restartGreetingMs(w));
  openAt(w.e, w.row.baud);
  drain(w.e, 100);
  SendBreak(w.e);
  w.link().SendFrame(bytesFor(contract::kStartCommands, w.type), 0);
  greeting(w, 115200, w.row.greetingMs);
}

void greetingOnly(Wake& w) {
  if (w.restart) {
    openAt(w.e, w.restartBaud());
    waitForQuestionOpen(w.e, kAwaitRestartedLoader);
    return;
  }
  greeting(w, w.row.baud, 0);
}

void startCycle(Wake& w) {
  if (w.restart) {
    openAt(w.e, w.restartBaud());
    waitForQuestionOpen(w.e, kAwaitRestartedLoader);
    return;
  }
  const contract::StartCycle* cycle = nullptr;
  for (const auto& c : contract::kStartCycles)
    if (c.type == w.type) cycle = &c;
  if (cycle == nullptr) return w.fail();
  for (int t = 0; t < w.row.tries && !w.aborted(); ++t) {
    const int which = t % 3;
    if (which == 0) {
      openAt(w.e, 19200);
      drain(w.e, 60);
      w.link().SendFrame(cycle->commands[0], w.row.splitMs);
    } else {
      openAt(w.e, 115200);
      drain(w.e, 60);
      w.link().SendFrame(cycle->commands[static_cast<std::size_t>(which)], w.row.splitMs);
      w.link().WaitMs(125, false);
      openAt(w.e, 19200);
      drain(w.e, 60);
    }
    const bool got = w.softQuestion(1800 + 400u * static_cast<std::uint32_t>(t / 3));
    w.link().WaitMs(60, true);
    if (got) return;
  }
  w.fail();
}

void retrySpeeds(Wake& w) {
  const bool generic = !w.row.bauds.empty();
  if (w.restart) {
    openAt(w.e, generic ? (w.type == 255 ? 9600 : 19200) : w.restartBaud());
    waitForQuestionOpen(w.e, kAwaitRestartedLoader);
    return;
  }
  for (int t = 0; t < w.row.tries && !w.aborted(); ++t) {
    bool got = false;
    if (generic) {
      // 255 (12 MHz parts) starts at 9,600 baud, 254 (24 MHz) at 4,800.
      const std::size_t i = static_cast<std::size_t>(t + (w.type == 255 ? 1 : 0)) % 3;
      static constexpr std::uint16_t kPairs255[] = {0xFFB2, 0xFFD9, 0xFFEC};
      static constexpr std::uint16_t kPairs254[] = {0xFF64, 0xFFB2, 0xFFD9};
      const std::uint16_t pair = w.type == 255 ? kPairs255[i] : kPairs254[i];
      openAt(w.e, w.row.bauds[i]);
      drain(w.e, 100);
      SendBreak(w.e);
      w.link().SendFrame(w.wakeMessage(w.type, pair), 0);
      drain(w.e, 0);
      got = w.softQuestion(1200);
    } else {
      openAt(w.e, w.row.baud);
      drain(w.e, 60);
      w.link().SendFrame(bytesFor(contract::kStartCommands, w.type), 0);
      got = w.softQuestion(1800 + 600u * static_cast<std::uint32_t>(t));
      w.link().WaitMs(60, true);
    }
    if (got) return;
  }
  w.fail();
}

// Equal part-ready replies three times in a row; a reply of another length makes
// the application restart into its loader.
void partReady(Wake& w) {
  const std::size_t n = w.row.tries;  // the reply length of the family
  const bool modules = n == 11;
  if (modules) {
    w.e.status().AMadd(w.e.ps.afterUpdatePass ? "Waiting for end of programming" : "Power off and next power on the device");
    openAt(w.e, w.row.baud);
  }
  Bytes last;
  int same = 0;
  int queries = 0;
  // Outside the reconnection pass the queries go on until Stop; nobody can press it
  // in an unattended run, where the power-cycle wait bounds them instead.
  const std::uint32_t start = w.e.s.clock.tickCount();
  const std::uint32_t limit = openDeadline(w.e);
  while (!w.aborted()) {
    if (modules && w.e.ps.afterUpdatePass) {
      if (queries >= 150) return w.fail();
      w.e.status().AMprogress(queries, 150, 0);
    } else if (limit != 0 && w.e.s.clock.tickCount() - start >= limit) {
      w.fail();
      return reportOpenWaitExpired(w.e, "three equal part-ready replies");
    }
    ++queries;
    const Bytes reply = w.link().QueryReply(Bytes{'Y'}, false, n, static_cast<std::uint16_t>(w.row.deadlineMs), false);
    if (w.aborted()) return;
    if (reply.size() != n) {
      same = 0;
      if (w.type == 179) {
        RestartAndReconnect(w.e, Bytes(contract::bytesFor(contract::kResetRequests, 179).begin(),
                                       contract::bytesFor(contract::kResetRequests, 179).end()));
      } else if (!modules) {
        ChallengeRestart(w.e);
      }
      continue;
    }
    same = reply == last ? same + 1 : 1;
    last = reply;
    if (same >= 3) return;
  }
}

void wakeStringRoutine(Wake& w) {
  w.pair = EnterByWakeString(w.e, bytesFor(contract::kWakeStrings, w.type), w.row.multiplier);
}

void wakeList(Wake& w) {
  Bytes pairs;
  for (std::uint16_t p : w.row.pairs) appendPair(pairs, p);
  w.pair = EnterByWakeList(w.e, bytesFor(contract::kWakeStrings, w.type), w.row.restartBaud, w.row.bauds,
                           w.row.parities, pairs);
}

void busScan(Wake& w) {
  for (const auto& p : contract::kBusProbes)
    if (p.type == w.type) {
      ScanBusForLoader(w.e, p.request, p.reply, p.altRequest, p.altReply, w.row.baud, w.restartBaud());
      return;
    }
}

void fixedSpeed(Wake& w) { w.pair = EnterFixedSpeedLoader(w.e, bytesFor(contract::kWakeStrings, w.type)); }

void converter(Wake& w) {
  openAt(w.e, w.row.baud);
  drain(w.e, 100);
  if (!w.restart) w.link().SendFrame(bytesFor(contract::kStartCommands, w.type), 0);
}

// ---- USB families ------------------------------------------------------------------

bool awaitUsb(Wake& w, std::uint32_t ms) {
  w.link().attachHid(nullptr);
  return w.usb != nullptr && w.usb->awaitReturn && w.usb->awaitReturn(ms);
}

// Collects text for ms until it contains `text`.
bool collectText(Wake& w, std::uint32_t ms, std::string_view text) {
  setDeadline(w.e, ms + 200);
  Bytes got;
  return collectUntil(w.e, got, [&](Bytes& b) {
    return std::search(b.begin(), b.end(), text.begin(), text.end(),
                       [](Byte x, char c) { return x == static_cast<Byte>(c); }) != b.end();
  });
}

void versionWindow(Wake& w) {
  VersionReply reply;
  for (int q = 0; q < w.row.tries && !w.aborted(); ++q) {
    w.link().HidStuffed = false;
    w.link().WriteBlock(contract::kVersionWindowRequest, 0);
    w.link().WaitMs(125, false);
    if (ReadVersion(w.e, 0, 1, 1, reply)) return;
    if (q + 1 < w.row.tries) w.link().WaitMs(3000 - 125, false);
  }
  w.e.status().AMstatus("not found", 4, kAttrPlain);
  w.fail();
}

void usbJump(Wake& w) {
  VersionReply reply;
  const std::string_view jump = bytesFor(contract::kJumpCommands, w.type);
  for (int q = 0; q < w.row.tries && !w.aborted(); ++q) {
    if (ReadVersion(w.e, 0, 1, 1, reply)) return;
    w.link().WriteBlock(jump, 0);
    collectText(w, 600, "ISP-Ready");
    w.f().AbortRequested = false;
    if (w.e.flags().Cancelled) return w.fail();
    w.link().WaitMs(500, false);
    awaitUsb(w, 14700);
    w.link().WaitMs(500, false);
  }
  if (!ReadVersion(w.e, 0, 1, 1, reply)) w.fail();
}

void hidRounds(Wake& w) {
  w.link().WaitMs(500, false);
  const std::string_view jump = bytesFor(contract::kJumpCommands, w.type);
  for (int round = 0; round < 4 && !w.aborted(); ++round) {
    w.e.status().AMprogress(round, 20, 0);
    w.link().WriteBlock(Bytes{}, 0);
    if (collectText(w, 600, "ISP")) break;
    w.f().AbortRequested = w.f().Cancelled;
    w.link().WriteBlock(jump, 0);
    if (collectText(w, 600, "ISP-Ready")) {
      awaitUsb(w, 12200);
      break;
    }
    w.f().AbortRequested = w.f().Cancelled;
  }
  if (w.aborted()) return;
  w.link().WaitMs(1300, false);
  VersionReply reply;
  for (int q = 0; q < w.row.tries && !w.aborted(); ++q) {
    w.e.status().AMprogress(4 + q, 20, 0);
    if (ReadVersion(w.e, 0, 1, 1, reply)) return;
    const int inFour = q % 4;
    const std::uint32_t extra = q >= 8 ? 2000 : 0;
    w.link().WriteBlock(std::string_view("\xA0", 1), 0);
    setDeadline(w.e, (inFour >= 2 ? 5400 : 2400) + extra);
    waitForQuestion(w.e, 200);
    w.link().WriteBlock(std::string_view("Start ISP mode\r\n"), 0);
    collectText(w, (inFour >= 2 ? 7200 : 4200) + extra, "ISP-Ready");
    w.f().AbortRequested = w.f().Cancelled;
  }
  w.fail();
}

// ---- bus keypads -----------------------------------------------------------------------

void sendFf(Wake& w) { w.e.s.port.RSwrite(std::string_view("\xFF", 1)); }

void busKeypad(Wake& w) {
  const std::uint16_t t = w.type;
  Engine& e = w.e;
  const bool fullAuto = e.ctx.options.fullAutoMode;
  const std::string_view start = bytesFor(contract::kStartCommands, t);
  if (t == 94 || t == 95 || t == 129) {
    openAt(e, 115200);
    const std::string_view prelude = bytesFor(contract::kPreludeCommands, t);
    const bool direct = w.link().session.CBdirectRS;
    if (t == 94) w.link().session.CBdirectRS = true;  // this one frame goes out raw
    w.link().SendFrame(prelude, 0);
    w.link().session.CBdirectRS = direct;
    w.link().WaitMs(125, false);
  }
  if (!w.restart) {
    if (typeIn(t, {{76, 79}, {111, 111}, {119, 122}, {124, 125}, {136, 136}, {150, 150}, {239, 239}})) {
      openAt(e, t == 79 ? 115200 : 9600);
      // The keypad's line sampler locks on after a long run of 0xFF; the pauses near
      // the end let its application give the line up.
      for (int i = 1; i <= 256; ++i) {
        sendFf(w);
        if (i >= 242 && i <= 254) drain(e, 50);
        if (i >= 255) drain(e, 200);
      }
      w.link().SendFrame(start, 50);
      drain(e, 2);
      drain(e, 2);
    } else if (typeIn(t, {{91, 91}, {94, 94}, {113, 113}, {128, 128}, {133, 133}})) {
      if (t == 91) openAt(e, 9600);
      for (int i = 0; i < 2; ++i) {
        sendFf(w);
        drain(e, 60);
      }
      w.link().SendFrame(start, 200);
      drain(e, 60);
    } else if (t == 67 || t == 89) {
      openAt(e, 1200);
      for (int i = 0; i < 2; ++i) {
        sendFf(w);
        drain(e, 60);
      }
      w.link().SendFrame(std::string_view(t == 67 ? "Start ISP mode" : "Start-ISP-mode"), 200);
      drain(e, 60);
    } else if (typeIn(t, {{90, 90}, {93, 93}, {112, 112}, {126, 126}, {132, 132}, {143, 143}, {149, 149}, {30199, 30199}})) {
      if (t == 30199 && e.ps.wakeAttempts >= 2) {
        openAt(e, 115200);
        drain(e, 520);
        w.link().SendFrame(bytesFor(contract::kAlternativeStartCommands, t), 0);
      } else {
        openAt(e, t == 30199 && e.ps.wakeAttempts == 0 ? 19200 : 4800);
        SendBreak(e);
        w.link().SendFrame(bytesFor(contract::kWakeStrings, t), 200);
        drain(e, 40);
      }
    }
  }
  // Greeting: the deadlines of the automatic runs and of a user who restarts the
  // device (no limit) differ.
  const bool patient = w.restart && !fullAuto;
  if (typeIn(t, {{81, 82}, {97, 97}})) return greeting(w, 4800, fullAuto ? 6000 : 0, !fullAuto);
  if (t == 109) return EnterPlainGreetingLoader(e, 4800, 4800, false, !fullAuto, fullAuto ? 6000 : 0, false);
  if (t == 101) return greeting(w, 9600, fullAuto ? 6000 : 0, !fullAuto);
  if (t == 114 || t == 115) {
    openAt(e, 9600);
    return greeting(w, 9600, 0, false, true);
  }
  if (typeIn(t, {{91, 91}, {94, 94}, {113, 113}, {128, 128}, {133, 133}}))
    return greeting(w, t == 91 ? 9600 : 115200, patient ? 0 : 6000, patient, t != 91);
  const bool classSet = typeIn(t, {{28, 28},   {38, 38},   {67, 67},   {76, 80},   {88, 90},   {93, 93},   {111, 112},
                                   {119, 122}, {124, 126}, {132, 132}, {136, 136}, {143, 143}, {149, 150}, {176, 176},
                                   {239, 239}});
  if (classSet || w.restart || t == 30199) {
    const bool slowClock =
        typeIn(t, {{28, 28},   {38, 38},   {90, 90},   {93, 93},   {112, 112}, {118, 118}, {126, 126},
                   {132, 132}, {134, 134}, {143, 143}, {149, 149}, {151, 151}, {176, 176}, {30199, 30199}});
    const std::uint32_t ms = patient ? 0 : (t == 30199 ? 1500 : 6000);
    return greeting(w, slowClock ? 4800 : 115200, ms, patient, t == 93 || t == 132);
  }
  // The challenge keypads: "ISP" + eight challenge bytes + CR, answered by the
  // family's transformation, then "?".
  openAt(e, 115200);
  drain(e, 100);
  const bool tagged = t == 95 || t == 129;
  const std::uint32_t challengeMs = tagged ? 25000 : openDeadline(e);
  setDeadline(e, challengeMs);
  Bytes text;
  const bool got = collectUntil(e, text, [](Bytes& b) {
    constexpr std::string_view kIsp = "ISP";
    const auto startsRight = [&] {
      for (std::size_t i = 0; i < std::min(b.size(), kIsp.size()); ++i)
        if (b[i] != static_cast<Byte>(kIsp[i])) return false;
      return true;
    };
    while (!b.empty() && !startsRight()) b.erase(b.begin());
    if (b.size() == 12 && b[11] != '\r') b.clear();
    return b.size() == 12;
  }, 200);
  if (!got) {
    w.fail();
    return reportWaitExpired(e, "\"ISP\" challenge from the keypad's loader", challengeMs);
  }
  std::array<Byte, 8> challenge{};
  std::copy(text.begin() + 3, text.begin() + 11, challenge.begin());
  const auto answer = contract::answerStartChallenge(challenge);
  if (tagged) {
    for (Byte b : answer) {
      w.link().SendFrame(Bytes{b}, 0);
      w.link().WaitMs(60, false);
    }
  } else {
    w.link().SendFrame(Bytes(answer.begin(), answer.end()), 0);
  }
  w.question(1200);
}

// ---- after the exchange ----------------------------------------------------------------

constexpr std::uint32_t kReadyTextMs = 1400;
// What every ready text has in common.
constexpr std::string_view kAnyReadyText = "SP";

std::string_view readyTextFor(std::optional<SizeKind> k) {
  if (!k) return "ISP ready";
  const int n = static_cast<int>(*k) - static_cast<int>(SizeKind::SK1) + 1;
  if (n == 30) return "SP-Ready";
  if ((n >= 2 && n <= 9) || n == 11 || (n >= 14 && n <= 19)) return "ISP-Ready";
  if ((n >= 21 && n <= 29) || n == 31 || n == 32) return "ISP READY";
  return "ISP ready";
}

void endSession(Engine& e) {
  e.flags().AbortRequested = true;
  if (e.ctx.options.fullAutoMode) e.s.window.requestTerminate();
}

bool readyText(Engine& e, std::uint16_t mapped) {
  const std::optional<SizeKind> kind = e.image().sizeKind;
  const std::string_view want = readyTextFor(kind);
  const bool contains = kind == SizeKind::SK30;
  // In restart mode the ready text is the first reply of the rows whose exchange
  // awaits none, and a first reply there has no deadline: the user is to switch the
  // device off and on. The exchange and "Start ISP mode" go out again after each
  // silent 1,400 ms, since a device that was off heard neither. Unattended, the
  // power-cycle wait bounds this.
  const bool firstReply = e.ps.RestartMode && !wakeRowOf(mapped).awaitsReply;
  const std::uint32_t limit = firstReply ? openDeadline(e) : 0;
  const std::uint32_t start = e.s.clock.tickCount();
  Bytes got;
  bool ready = false;
  for (bool again = false;; again = true) {
    if (again) runWakeExchange(e);
    if (e.aborted()) break;
    if (sendsStartIspMode(mapped)) e.link().SendFrame(std::string_view("Start ISP mode\r\n"), 0);
    setDeadline(e, kReadyTextMs);
    got.clear();
    ready = collectUntil(e, got, [&](Bytes& b) {
      if (b.size() > 9) b.erase(b.begin(), b.end() - 9);
      const std::string s(b.begin(), b.end());
      return contains ? s.find(want) != std::string::npos : s == want;
    });
    // A loader that is up but announces another kind's ready text is not waiting
    // for a power cycle: that ends at once, saying what came.
    const bool otherReadyText = std::search(got.begin(), got.end(), kAnyReadyText.begin(), kAnyReadyText.end(),
                                            [](Byte b, char c) { return b == static_cast<Byte>(c); }) != got.end();
    if (ready || !firstReply || e.aborted() || otherReadyText) break;
    if (limit != 0 && e.s.clock.tickCount() - start >= limit) {
      endSession(e);
      reportOpenWaitExpired(e, "ready text '" + std::string(want) + "' after a power cycle");
      return false;
    }
  }
  if (!ready) {
    if (!e.flags().Cancelled) {
      // Say what was expected: a loader that answers with another text was most
      // likely given an image of a kind it does not take.
      std::string line = "No ready text '" + std::string(want) + "' within " + durationText(kReadyTextMs);
      std::string seen;
      for (Byte b : got)
        if (b >= 0x20 && b < 0x7F) seen.push_back(static_cast<char>(b));
      if (!seen.empty()) line += " (received '" + seen + "')";
      e.status().AMadd(line);
      e.status().AMstatus("ERROR", 4, kAttrError);
    }
    endSession(e);
    return false;
  }
  if (typeIn(mapped, {{14, 16}, {20, 20}}) && !e.ps.RestartMode)
    e.status().AMstatus("ok #" + std::to_string(e.ps.TargetAddress), 4, kAttrPlain);
  else
    e.status().AMstatus("ok", 4, kAttrPlain);
  return true;
}

bool reenumerate(Engine& e, std::uint16_t mapped) {
  TAMRS& port = e.s.port;
  RunFlags& f = e.flags();
  for (int i = 0; i < 3; ++i) port.RSdone();
  setDeadline(e, 58000);
  const bool tells = mapped == 87;
  if (tells) e.status().AMadd("Unplug the USB cable");
  int absent = 0;
  while (absent < 4 && !f.AbortRequested) {
    pauseFor(e, 125);
    absent = port.PortExists(port.SelectedPort) ? 0 : absent + 1;
  }
  if (f.AbortRequested) return false;
  if (tells) {
    e.status().AMstatus("ok", 4, kAttrPlain);
    e.status().AMadd("Plug the USB cable");
  }
  int present = 0, opened = 0;
  while (opened < 6 && !f.AbortRequested) {
    pauseFor(e, 125);
    if (!port.PortExists(port.SelectedPort)) {
      present = opened = 0;
      continue;
    }
    if (++present <= 3) continue;
    port.RSdone();
    opened = port.configure(115200, 'N') ? opened + 1 : 0;
  }
  if (f.AbortRequested) return false;
  if (tells) e.status().AMstatus("ok", 4, kAttrPlain);
  return true;
}

bool workingSpeed(Engine& e, std::uint16_t mapped) {
  if (slowMode(e)) return true;
  const auto speed = workingSpeedOf(mapped);
  if (!speed) return true;
  e.status().AMadd(std::string(speed->line));
  e.link().SendCommand(bytesFor(contract::kSpeedCommands, mapped), false, 0);
  if (e.aborted()) return false;
  openAt(e, speed->baud);
  drain(e, speed->drainMs);
  e.status().AMstatus("ok", 4, kAttrPlain);
  return true;
}

}  // namespace

void announceIspEntry(Engine& e) {
  const std::uint16_t type = e.type();
  const std::uint16_t mapped = e.link().mappedType();
  if (e.ps.RestartMode) {
    const std::string_view line = restartAnnouncementOf(mapped, e.ps.firstWake);
    if (!line.empty()) e.status().AMadd(std::string(line));
    return;
  }
  const std::string_view service = serviceInstructionOf(type);
  if (!service.empty()) e.status().AMadd(std::string(service));
  e.status().AMadd(std::string(startingLineOf(type)));
}

WakeResult runWakeExchange(Engine& e, const UsbReturn* usb) {
  const std::uint16_t mapped = e.link().mappedType();
  const WakeRow& row = wakeRowOf(mapped);
  Wake w{e, row, mapped, e.ps.RestartMode, usb};
  switch (row.procedure) {
    case WakeProcedure::Nothing: break;
    case WakeProcedure::ServiceFunction: serviceFunction(w); break;
    case WakeProcedure::WakeMessage: wakeMessage(w); break;
    case WakeProcedure::SpeedSweep: speedSweep(w); break;
    case WakeProcedure::GreetingAnswer: greetingAnswer(w); break;
    case WakeProcedure::StartCommand: startCommand(w); break;
    case WakeProcedure::AtWake: atWake(w); break;
    case WakeProcedure::WakeStringRoutine: wakeStringRoutine(w); break;
    case WakeProcedure::BusScan: busScan(w); break;
    case WakeProcedure::FixedSpeed: fixedSpeed(w); break;
    case WakeProcedure::KeypadFallback: keypadFallback(w); break;
    case WakeProcedure::WakeList: wakeList(w); break;
    case WakeProcedure::RequestGreeting: requestGreeting(w); break;
    case WakeProcedure::VersionWindow: versionWindow(w); break;
    case WakeProcedure::UsbJump: usbJump(w); break;
    case WakeProcedure::Converter: converter(w); break;
    case WakeProcedure::GreetingOnly: greetingOnly(w); break;
    case WakeProcedure::HidRounds: hidRounds(w); break;
    case WakeProcedure::StartCycle: startCycle(w); break;
    case WakeProcedure::EncryptedStart: encryptedStart(w); break;
    case WakeProcedure::FrameGreeting: frameGreeting(w); break;
    case WakeProcedure::ExpanderSession: return {WakeOutcome::ExpanderSession, 0};
    case WakeProcedure::PartReady: partReady(w); break;
    case WakeProcedure::BusKeypad: busKeypad(w); break;
    case WakeProcedure::RetrySpeeds: retrySpeeds(w); break;
  }
  return {e.aborted() ? WakeOutcome::Failed : WakeOutcome::Reached, w.pair};
}

bool completeIspEntry(Engine& e) {
  const std::uint16_t mapped = e.link().mappedType();
  if (readyTextWanted(mapped, e.link().usesHid(), e.ps.RestartMode) && !readyText(e, mapped)) return false;
  if (reenumerates(mapped) && !e.ps.RestartMode && !reenumerate(e, mapped)) return false;
  e.link().ResyncScrambler();
  if (e.aborted()) return false;
  e.ctx.deviceReached = true;
  return workingSpeed(e, mapped);
}

WakeResult EnterIspMode(Engine& e, const UsbReturn* usb) {
  announceIspEntry(e);
  WakeResult r = runWakeExchange(e, usb);
  while (r.outcome == WakeOutcome::Failed && !e.flags().Cancelled && e.link().mappedType() == kDirectRs485PanelType) {
    if (++e.ps.wakeAttempts >= 3) break;
    e.flags().AbortRequested = false;
    r = runWakeExchange(e, usb);
  }
  if (r.outcome != WakeOutcome::Reached) return r;
  if (!completeIspEntry(e)) r.outcome = WakeOutcome::Failed;
  return r;
}

SpeedRaise raiseLinkSpeed(Engine& e, std::uint16_t lastParamPair) {
  const std::uint16_t type = e.type();
  const auto target = speedTargetOf(type);
  if (slowMode(e) || type == 79 || e.ps.ispModuleVersion < "106" || !target || target->pair == lastParamPair)
    return SpeedRaise::NotNeeded;
  e.status().AMadd("Increase RS speed");
  Bytes command{':'};
  appendPair(command, target->pair);
  bool acknowledged = false;
  for (int i = 0; i < 4 && !acknowledged && !e.aborted(); ++i) {
    if (i == 2) openAt(e, target->baud);
    e.link().WriteBlock(command, 0);
    setDeadline(e, 1200);
    Bytes got;
    collectUntil(e, got, [](Bytes& b) { return !b.empty(); });
    acknowledged = !got.empty() && got[0] == '+';
    if (!acknowledged && !e.aborted()) e.link().WaitMs(750, true);
  }
  if (!acknowledged) return SpeedRaise::Refused;
  e.s.port.RSdone();
  e.link().WaitMs(750, false);
  openAt(e, target->baud);
  drain(e, 500);
  e.status().AMstatus("ok", 4, kAttrPlain);
  return SpeedRaise::Raised;
}

}  // namespace isp
