/*
 * Brings a device into its boot loader and prepares the link for what follows. The profile's wake
 * row names one procedure; runWakeExchange builds a Wake around the engine and runs that
 * procedure, which sends texts or commands and waits for the loader's sign of life. Procedures
 * return nothing: they report failure through the shared AbortRequested flag, which the exchange
 * turns into its outcome. enterBootLoader keeps the order: announcement, exchange, then ready
 * text, USB return, scrambler and working speed. The ParamPair last sent travels out in
 * WakeResult, in the form raiseLinkSpeed takes to see whether a speed change is still needed.
 */
#include "engine/boot_entry.h"

#include <algorithm>
#include <string>

#include "engine/engine.h"
#include "engine/loader_routines.h"
#include "engine/wake_waits.h"
#include "link/device_contract.h"
#include "link/device_profile.h"
#include "link/wake_windows.h"
#include "platform/port_chooser.h"

namespace isp {
namespace {


Bytes bytesOf(std::string_view s) { return Bytes(s.begin(), s.end()); }

// The low byte goes first, so the pair 0x1234 is sent as 34 12.
void appendPair(Bytes& b, std::uint16_t pair) {
  b.push_back(static_cast<Byte>(pair & 0xFF));
  b.push_back(static_cast<Byte>(pair >> 8));
}

// An engine without a port chooser counts as not slow. Slow mode keeps both workingSpeed and
// raiseLinkSpeed from changing the speed.
bool slowMode(Engine& e) { return e.s.ports != nullptr && e.s.ports->options().slow; }

// One exchange in progress: the engine, its type, profile and wake row, and the
// last ParamPair.
struct Wake {
  Engine& e;
  const DeviceProfile& profile;
  const WakeRow& row;
  std::uint16_t type;    // after the RS-485 mapping
  // Taken from RestartMode when the exchange begins. In most procedures it means that the wake
  // text is left out and the loader is merely awaited.
  bool restart;
  // May be null, and its callbacks may be unset; dropForReturn and awaitUsb test for both before
  // calling.
  const UsbReturn* usb;
  // Stays 0 when no pair was sent. A procedure that builds its own message must set it, because
  // runWakeExchange returns it to the caller.
  std::uint16_t pair = 0;

  RunFlags& f() { return e.flags(); }
  Link& link() { return e.link(); }
  const DeviceContract& contract() const { return e.contract(); }
  bool aborted() const { return e.aborted(); }

  // The family's wake text: the wake string (or the 15-character text with its
  // additions) followed by the ParamPair when the row sends one.
  Bytes wakeMessage(std::uint16_t ofType, std::uint16_t withPair) {
    // A pair of 0 means none: the text goes out bare and the recorded `pair` is left as it was, as
    // in requestGreeting.
    Bytes msg = bytesOf(e.contract().wakeText(ofType));
    if (withPair != 0) {
      appendPair(msg, withPair);
      pair = withPair;
    }
    return msg;
  }

  void send(const Bytes& msg, std::uint16_t split) {
    // Here each byte becomes a frame of its own with a 10 ms pause after it, and `split` is not
    // used.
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
    // In restart mode the argument is ignored and the row's restart deadline counts. A result of
    // 0, in either mode, selects the open wait instead of a timed one.
    const std::uint32_t ms = restart ? row.restartDeadlineMs : deadlineMs;
    if (ms == 0) return waitForQuestionOpen(e, kAwaitRestartedLoader);
    setDeadline(e, ms);
    return waitForQuestion(e);
  }
  // For attempts that have another one behind them: the callers take false as the cue to try the
  // next speed or text, and call fail() or question() after the last.
  bool softQuestion(std::uint32_t deadlineMs) {
    setDeadline(e, deadlineMs);
    return waitForQuestion(e, kSoftWaitEndMs);
  }
  std::uint32_t restartBaud() const { return row.restartBaud != 0 ? row.restartBaud : row.baud; }
  // Raises the flag and nothing more, so the calling procedure has to return by itself.
  // runWakeExchange later reads the flag as WakeOutcome::Failed.
  void fail() { f().AbortRequested = true; }
};

// ---- the procedures of the table ------------------------------------------------------

void serviceFunction(Wake& w) {
  // No wake text is sent in this procedure. The port is opened at the speed for the mode and the
  // question mark is awaited.
  openAt(w.e, w.restart ? w.restartBaud() : w.row.baud);
  if (!w.restart) drain(w.e, 100);
  w.question(w.row.deadlineMs);
}

// Declared ahead because wakeMessage calls it before its definition. The default arguments stand
// here and must not be repeated there.
void greeting(Wake& w, std::uint32_t baud, std::uint32_t greetingMs, bool noTimeout = false, bool keepPort = false);

// Restart mode has three forms, tested in this order: a greeting, a silent wait for the question
// mark, or the same sending as in normal mode when the row has sendInRestart.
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
  // A negative value means no drain at all, while 0 still calls drain.
  if (w.row.drainAfterMs >= 0) drain(w.e, static_cast<std::uint16_t>(w.row.drainAfterMs));
  // The loader may answer at another speed than the one the text was sent at, so the port changes
  // over after sending and before the wait.
  if (w.row.answerBaud != 0) openAt(w.e, w.row.answerBaud);
  // Here the wake text went out (in restart mode too where the row sends it): the
  // row's deadline holds.
  setDeadline(w.e, w.row.deadlineMs);
  waitForQuestion(w.e);
}

// Sends the same message at each speed of the row but listens at the single answerBaud. The first
// question mark ends the sweep; when the list runs out, the exchange fails.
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
    if (w.softQuestion(kWakeQuestionMs)) return;
    w.e.s.port.close();
  }
  w.fail();
}

void greetingAnswer(Wake& w) {
  if (w.restart) {
    openAt(w.e, w.restartBaud());
    w.question(w.row.deadlineMs);
    return;
  }
  // Set by hand, since this exchange sends its pair in the speed command and does not go through
  // wakeMessage, which would record it.
  w.pair = w.row.pair;
  openAt(w.e, w.row.baud);
  drain(w.e, 100);
  w.link().SendFrame(w.contract().type7Greeting, 0);
  setDeadline(w.e, w.row.deadlineMs);
  Bytes got;
  const std::string_view answer = w.contract().type7Answer;
  const bool answered = collectUntil(w.e, got, [&](Bytes& b) {
    // Compares the end of what has arrived, so stray bytes ahead of the answer do no harm. The
    // size test comes first because stepping back from the end needs at least that many bytes.
    return b.size() >= answer.size() && std::equal(answer.begin(), answer.end(), b.end() - static_cast<std::ptrdiff_t>(answer.size()),
                                                   [](char c, Byte x) { return static_cast<Byte>(c) == x; });
  }, 0);
  if (!answered) return;
  Bytes command = bytesOf(w.contract().type7SpeedHead);
  appendPair(command, w.row.pair);
  // The check is worked out over the head and both pair bytes, before it is appended itself, so it
  // has to be the last byte added.
  command.push_back(w.contract().type7SpeedCheck(command));
  w.link().SendFrame(command, 0);
  w.question(w.row.deadlineMs);
}

// The profile's start form decides what is sent and whether a question mark is awaited here. Forms
// with no wait of their own leave the first reply to the ready text step.
void startCommand(Wake& w) {
  const StartForm form = w.profile.start;
  // Rows without a restart form of their own start the same way in restart mode.
  const bool normal = !w.restart || w.row.sendInRestart;
  openAt(w.e, normal ? w.row.baud : w.restartBaud());
  if (form == StartForm::None) return;
  const bool questionAwaited = form == StartForm::HexPair || form == StartForm::Block;
  // In restart mode the drain is made just for the two forms that go on to await a question mark.
  if (normal || questionAwaited) drain(w.e, 100);
  if (form == StartForm::FrameThenQuestion) {
    if (!w.restart) {
      w.link().SendFrame(w.contract().type10Start, 0);
      openAt(w.e, w.row.answerBaud);
    }
    w.question(w.row.deadlineMs);
    return;
  }
  if (form == StartForm::HexPair) {
    if (!w.restart) {
      w.link().SendFrame(contract::loader::kHexTextModuleStart, 0);
      w.e.status().addLine("sent");
    }
    drain(w.e, 0);
    // std::to_string takes the character as a number, so the line shown is "recd = 63 =", 63 being
    // the code of '?'.
    if (w.question(w.row.deadlineMs)) w.e.status().addLine("recd = " + std::to_string('?') + " =");
    return;
  }
  const std::string_view start = bytesFor(w.contract().startCommands, w.type);
  if (form == StartForm::Block) {
    if (!w.restart) w.link().WriteBlock(start, 0);
    w.question(w.row.deadlineMs);
    return;
  }
  // The forms that get here await nothing, so in restart mode without sendInRestart opening the
  // port was all there was to do.
  if (!normal) return;
  w.link().SendFrame(start, 0);
  if (w.profile.startFillers) {
    // Each of the 31 rounds drains for 50 ms and then writes one 0xFF, which spreads the fillers
    // over about 1.5 seconds.
    for (int i = 0; i < 31; ++i) {
      drain(w.e, 50);
      w.e.s.port.write(std::string_view("\xFF", 1));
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
    // ATE0 turns off command echo in the AT command set. It goes out twice, each time with a 125
    // ms pause, and the drain further down comes before the break and the wake message.
    w.link().SendFrame(std::string_view("ate0\r"), 0);
    w.link().WaitMs(125, false);
  }
  drain(w.e, 1);
  SendBreak(w.e);
  w.link().SendFrame(w.wakeMessage(w.type, w.row.pair), 0);
  w.question(w.row.deadlineMs);
}

// Tries up to three texts in turn: the type's own string, the second string, then the type 9
// message. The two later ones need olderWakeFallback in the profile.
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
  // A stop also makes the wait return false, so aborted() is tested as well; otherwise the next
  // text would still be sent.
  if (w.softQuestion(kWakeQuestionMs) || w.aborted()) return;
  if (w.profile.olderWakeFallback) {
    // Keypads built before their own string existed: the second string, then the
    // wake message of type 9 keypads.
    Bytes second = bytesOf(bytesFor(w.contract().secondWakeStrings, 19));
    // Appended directly rather than through wakeMessage; `pair` already holds this value from the
    // first message.
    appendPair(second, w.row.pair);
    SendBreak(w.e);
    w.link().SendFrame(second, w.row.splitMs);
    drain(w.e, 50);
    if (w.softQuestion(kWakeQuestionMs) || w.aborted()) return;
    openAt(w.e, w.row.baud);
    drain(w.e, 100);
    SendBreak(w.e);
    w.link().SendFrame(w.wakeMessage(9, w.row.pair), w.row.splitMs);
    drain(w.e, 50);
  }
  // Restart mode returned earlier, so the argument is the deadline that counts. Without the
  // fallback texts this is a second wait for the answer to the first message.
  w.question(kWakeQuestionMs);
}

void greeting(Wake& w, std::uint32_t baud, std::uint32_t greetingMs, bool noTimeout, bool keepPort) {
  EnterGreetingLoader(w.e, baud, baud, false, noTimeout, greetingMs, keepPort);
}

// The greeting time-out of the restart form: a fixed one after an update, else none.
std::uint32_t restartGreetingMs(Wake& w) { return w.e.ps.afterUpdatePass ? kRestartGreetingAfterUpdateMs : 0; }

void requestGreeting(Wake& w) {
  if (w.restart) return greeting(w, w.restartBaud(), restartGreetingMs(w));
  openAt(w.e, w.row.baud);
  SendBreak(w.e);
  // The 0 leaves the ParamPair off, so this exchange reports 0 as its last pair.
  w.link().SendFrame(w.wakeMessage(w.type, 0), w.row.splitMs);
  drain(w.e, 100);
  greeting(w, 115200, w.row.greetingMs);
}

void encryptedStart(Wake& w) {
  if (w.restart) return greeting(w, 115200, restartGreetingMs(w));
  openAt(w.e, w.row.baud);
  drain(w.e, 125);
  SendBreak(w.e);
  w.link().SendEncrypted(w.contract().exchange.startRequest);
  const Bytes reply = w.link().ReceiveEncrypted();
  // The size is tested before the first byte is read, which covers an empty reply. Any other reply
  // is passed over and the greeting is awaited all the same.
  if (reply.size() == 5 && reply[0] == w.contract().exchange.startEcho) {
    // The application releases its loader when it hears its own token back.
    w.link().WaitMs(125, false);
    w.link().SendEncrypted(reply);
    w.link().WaitMs(125, false);
  }
  if (w.aborted()) return;
  greeting(w, 115200, w.row.greetingMs);
}

void frameGreeting(Wake& w) {
  // A profile with restartGreetingUntimed gets no greeting time-out, even in the pass after an
  // update, where restartGreetingMs would give a fixed one.
  if (w.restart) return greeting(w, 115200, w.profile.restartGreetingUntimed ? 0 : restartGreetingMs(w));
  openAt(w.e, w.row.baud);
  drain(w.e, 100);
  SendBreak(w.e);
  w.link().SendFrame(bytesFor(w.contract().startCommands, w.type), 0);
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

// Goes round three start commands: try 0 sends the first at 19200, tries 1 and 2 send the other
// two at 115200, and try 3 begins again. The answer is awaited at 19200 each time.
void startCycle(Wake& w) {
  if (w.restart) {
    openAt(w.e, w.restartBaud());
    waitForQuestionOpen(w.e, kAwaitRestartedLoader);
    return;
  }
  const StartCycle* cycle = w.contract().startCycleOf(w.type);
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
      // The pause lies between sending at 115200 and reopening at 19200. Changing the speed sooner
      // could spoil a command still on its way out.
      w.link().WaitMs(125, false);
      openAt(w.e, 19200);
      drain(w.e, 60);
    }
    // The wait grows by 400 ms per full round: 1800 ms for tries 0 to 2, 2200 ms for tries 3 to 5.
    // The 60 ms pause after it is made on success too.
    const bool got = w.softQuestion(1800 + 400u * static_cast<std::uint32_t>(t / 3));
    w.link().WaitMs(60, true);
    if (got) return;
  }
  w.fail();
}

void retrySpeeds(Wake& w) {
  // A row with a speed list goes through its speeds with wake messages; one without repeats the
  // start command at a single speed.
  const bool generic = !w.row.bauds.empty();
  if (w.restart) {
    openAt(w.e, w.restartBaud());
    waitForQuestionOpen(w.e, kAwaitRestartedLoader);
    return;
  }
  for (int t = 0; t < w.row.tries && !w.aborted(); ++t) {
    bool got = false;
    if (generic) {
      // The start is shifted by firstIndex and wraps round: with three speeds and firstIndex 2 the
      // order is 2, 0, 1. `pairs` runs parallel to `bauds` and needs an entry for each speed.
      const std::size_t i = static_cast<std::size_t>(t + w.row.firstIndex) % w.row.bauds.size();
      const std::uint16_t pair = w.row.pairs[i];
      openAt(w.e, w.row.bauds[i]);
      drain(w.e, 100);
      SendBreak(w.e);
      w.link().SendFrame(w.wakeMessage(w.type, pair), 0);
      drain(w.e, 0);
      got = w.softQuestion(kWakeQuestionMs);
    } else {
      openAt(w.e, w.row.baud);
      drain(w.e, 60);
      w.link().SendFrame(bytesFor(w.contract().startCommands, w.type), 0);
      // Each try waits 600 ms longer than the one before: 1800, 2400, 3000 and so on.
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
  const bool modules = w.profile.partReadyProgress;
  if (modules) {
    w.e.status().addLine(w.e.ps.afterUpdatePass ? "Waiting for end of programming" : "Power off and next power on the device");
    openAt(w.e, w.row.baud);
  }
  Bytes last;
  int same = 0;
  int queries = 0;
  // Outside the reconnection pass the queries go on until Stop; nobody can press it
  // in an unattended run, where the power-cycle wait bounds them instead.
  const std::uint32_t start = w.e.s.clock.tickCount();
  // 0 means no limit. The unsigned subtraction in the test below stays right when the tick counter
  // wraps: from 0xFFFFFFF0 to 0x10 it gives 0x20.
  const std::uint32_t limit = openDeadline(w.e);
  while (!w.aborted()) {
    if (modules && w.e.ps.afterUpdatePass) {
      // In the pass after an update the number of queries is the bound, 150 of them, and it
      // doubles as the progress scale. The time limit is not looked at there.
      if (queries >= 150) return w.fail();
      w.e.status().setProgress(queries, 150, 0);
    } else if (limit != 0 && w.e.s.clock.tickCount() - start >= limit) {
      w.fail();
      return reportOpenWaitExpired(w.e, "three equal part-ready replies");
    }
    ++queries;
    const Bytes reply = w.link().QueryReply(Bytes{contract::loader::kVersionQuery}, false, n, static_cast<std::uint16_t>(w.row.deadlineMs), false);
    if (w.aborted()) return;
    if (reply.size() != n) {
      // `last` can stay as it is: with the count at 0, the next reply of the right length gives 1
      // whether it equals `last` or not.
      same = 0;
      if (w.profile.restartByResetRequest) {
        RestartAndReconnect(w.e, bytesOf(bytesFor(w.contract().resetRequests, 179)));
      } else if (!modules) {
        ChallengeRestart(w.e);
      }
      continue;
    }
    // Counts the current run of equal replies. A, A, B, B, B gives 1, 2, 1, 2, 3, and the
    // procedure ends at the last.
    same = reply == last ? same + 1 : 1;
    last = reply;
    if (same >= 3) return;
  }
}

void wakeStringRoutine(Wake& w) {
  w.pair = EnterByWakeString(w.e, bytesFor(w.contract().wakeStrings, w.type), w.row.multiplier);
}

void wakeList(Wake& w) {
  Bytes pairs;
  // Flattened to two bytes per pair, low byte first, in the row's order; two pairs make four
  // bytes.
  for (std::uint16_t p : w.row.pairs) appendPair(pairs, p);
  w.pair = EnterByWakeList(w.e, bytesFor(w.contract().wakeStrings, w.type), w.row.restartBaud, w.row.bauds,
                           w.row.parities, pairs);
}

void busScan(Wake& w) {
  for (const auto& p : w.contract().busProbes)
    if (p.type == w.type) {
      ScanBusForLoader(w.e, p.request, p.reply, p.altRequest, p.altReply, w.row.baud, w.restartBaud());
      return;
    }
}

void fixedSpeed(Wake& w) { w.pair = EnterFixedSpeedLoader(w.e, bytesFor(w.contract().wakeStrings, w.type)); }

void converter(Wake& w) {
  openAt(w.e, w.row.baud);
  drain(w.e, 100);
  // No reply is awaited here, and in restart mode nothing is sent either.
  if (!w.restart) w.link().SendFrame(bytesFor(w.contract().startCommands, w.type), 0);
}

// ---- USB families ------------------------------------------------------------------

// The device leaves the bus about 100 ms after its ready text: it is dropped and its
// return awaited at once, before any pause, or its departure would count as the
// cable pulled out and stop the run.
void dropForReturn(Wake& w) {
  // The HID link is detached before the owner is told that the device is leaving, so nothing more
  // is sent to it through that link.
  w.link().attachHid(nullptr);
  if (w.usb != nullptr && w.usb->deviceLeaving) w.usb->deviceLeaving();
}

bool awaitUsb(Wake& w, std::uint32_t ms) {
  // False also when there is nobody to ask. The callers do not look at the result: the version
  // query that follows shows whether the device is back.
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
    w.link().stuffHidBlocks(false);
    w.link().WriteBlock(w.contract().versionWindowRequest, 0);
    w.link().WaitMs(125, false);
    if (ReadVersion(w.e, 0, 1, 1, reply)) return;
    // Together with the 125 ms above, this puts the requests at least 3 seconds apart. It is left
    // out after the last one, where no further request follows.
    if (q + 1 < w.row.tries) w.link().WaitMs(3000 - 125, false);
  }
  w.e.status().setStatus("not found", 4, kAttrPlain);
  w.fail();
}

void usbJump(Wake& w) {
  VersionReply reply;
  const std::string_view jump = bytesFor(w.contract().jumpCommands, w.type);
  for (int q = 0; q < w.row.tries && !w.aborted(); ++q) {
    // Asked before the jump command, so a device already in its loader is not told to jump again.
    if (ReadVersion(w.e, 0, 1, 1, reply)) return;
    w.link().WriteBlock(jump, 0);
    collectText(w, 600, contract::loader::kUsbReady);
    // A missing ready text must not end the rounds, so the flag is taken back. That would also
    // wipe out a user's stop, hence the test of Cancelled straight after, where fail() raises the
    // flag again.
    w.f().AbortRequested = false;
    if (w.e.flags().Cancelled) return w.fail();
    dropForReturn(w);
    w.link().WaitMs(500, false);
    awaitUsb(w, 14700);
    w.link().WaitMs(500, false);
  }
  // The last jump has had no version query after it yet; this one decides the outcome.
  if (!ReadVersion(w.e, 0, 1, 1, reply)) w.fail();
}

// Works in two stages: up to four rounds get the application to jump or find the loader's text,
// then version queries confirm it. A ready text alone does not count as success; a version reply
// does.
void hidRounds(Wake& w) {
  w.link().WaitMs(500, false);
  const std::string_view jump = bytesFor(w.contract().jumpCommands, w.type);
  for (int round = 0; round < 4 && !w.aborted(); ++round) {
    w.e.status().setProgress(round, 20, 0);
    w.link().WriteBlock(Bytes{}, 0);
    if (collectText(w, 600, "ISP")) break;
    // Drops an abort left by a wait that ran out but keeps a stop by the user. Setting it plainly
    // to false would lose that stop.
    w.f().AbortRequested = w.f().Cancelled;
    w.link().WriteBlock(jump, 0);
    if (collectText(w, 600, contract::loader::kUsbReady)) {
      dropForReturn(w);
      awaitUsb(w, 12200);
      break;
    }
    w.f().AbortRequested = w.f().Cancelled;
  }
  if (w.aborted()) return;
  w.link().WaitMs(1300, false);
  VersionReply reply;
  for (int q = 0; q < w.row.tries && !w.aborted(); ++q) {
    // Goes on from the four rounds above on the same scale of 20, so the first query stands at 4.
    w.e.status().setProgress(4 + q, 20, 0);
    if (ReadVersion(w.e, 0, 1, 1, reply)) return;
    const int inFour = q % 4;
    const std::uint32_t extra = q >= 8 ? 2000 : 0;
    w.link().WriteBlock(std::string_view("\xA0", 1), 0);
    // In each group of four queries the last two wait 3 seconds longer, and from the ninth on 2
    // more are added: q = 0 gives 2400 ms, q = 2 gives 5400, q = 8 gives 4400 and q = 10 gives
    // 7400. The ready text wait below grows in the same steps.
    setDeadline(w.e, (inFour >= 2 ? 5400 : 2400) + extra);
    waitForQuestion(w.e, 200);
    w.link().WriteBlock(contract::loader::kStartIspMode, 0);
    collectText(w, (inFour >= 2 ? 7200 : 4200) + extra, contract::loader::kUsbReady);
    w.f().AbortRequested = w.f().Cancelled;
  }
  w.fail();
}

// ---- bus keypads -----------------------------------------------------------------------

void sendFf(Wake& w) { w.e.s.port.write(std::string_view("\xFF", 1)); }

// The application is asked to start its loader.
void busStart(Wake& w) {
  const BusKeypadEntry& k = w.profile.bus;
  Engine& e = w.e;
  const std::string_view start = bytesFor(w.contract().startCommands, w.type);
  switch (k.start) {
    case BusStart::None: return;
    case BusStart::LongFiller:
      openAt(e, k.startBaud);
      // The keypad's line sampler locks on after a long run of 0xFF; the pauses near
      // the end let its application give the line up.
      for (int i = 1; i <= 256; ++i) {
        sendFf(w);
        // The first 241 bytes go out without a pause. Then come 13 pauses of 50 ms and two of 200
        // ms, a little over a second in all.
        if (i >= 242 && i <= 254) drain(e, 50);
        if (i >= 255) drain(e, 200);
      }
      w.link().SendFrame(start, 50);
      drain(e, 2);
      drain(e, 2);
      return;
    case BusStart::ShortFiller:
    case BusStart::StartText:
      // A speed of 0 leaves the port as the prelude or an earlier step opened it.
      if (k.startBaud != 0) openAt(e, k.startBaud);
      for (int i = 0; i < 2; ++i) {
        sendFf(w);
        drain(e, 60);
      }
      w.link().SendFrame(k.start == BusStart::StartText ? k.startText : start, 200);
      drain(e, 60);
      return;
    case BusStart::WakeString:
      // wakeAttempts is raised by enterBootLoader after a failed exchange, so this branch belongs
      // to later tries: with a value of 2 it is taken once two failures have been counted. 0
      // switches it off.
      if (k.alternativeStartAfter != 0 && e.ps.wakeAttempts >= k.alternativeStartAfter) {
        openAt(e, 115200);
        drain(e, 520);
        w.link().SendFrame(bytesFor(w.contract().alternativeStartCommands, w.type), 0);
        return;
      }
      openAt(e, k.firstStartBaud != 0 && e.ps.wakeAttempts == 0 ? k.firstStartBaud : k.startBaud);
      SendBreak(e);
      w.link().SendFrame(bytesFor(w.contract().wakeStrings, w.type), 200);
      drain(e, 40);
      return;
  }
}

void challengeGreeting(Wake& w);

// Runs in three steps: an optional prelude, the start request unless the device is restarting,
// then the greeting in the form the profile names.
void busKeypad(Wake& w) {
  const BusKeypadEntry& k = w.profile.bus;
  Engine& e = w.e;
  const bool fullAuto = e.ctx.options.fullAutoMode;
  if (k.prelude) {
    openAt(e, 115200);
    const std::string_view prelude = bytesFor(w.contract().preludeCommands, w.type);
    // Kept so that the session setting can be put back right after the frame; left changed, it
    // would affect every later frame of the session.
    const bool direct = w.link().session.directConnection;
    if (k.rawPrelude) w.link().session.directConnection = true;  // this one frame goes out raw
    w.link().SendFrame(prelude, 0);
    w.link().session.directConnection = direct;
    w.link().WaitMs(125, false);
  }
  if (!w.restart) busStart(w);
  // Greeting: the deadlines of the automatic runs and of a user who restarts the
  // device (no limit) differ.
  const bool patient = w.restart && !fullAuto;
  switch (k.greeting) {
    case BusGreeting::Attended: return greeting(w, k.greetingBaud, fullAuto ? k.greetingMs : 0, !fullAuto);
    case BusGreeting::Plain:
      return EnterPlainGreetingLoader(e, k.greetingBaud, k.greetingBaud, false, !fullAuto, fullAuto ? k.greetingMs : 0,
                                      false);
    case BusGreeting::PowerCycle:
      openAt(e, k.greetingBaud);
      // The port was opened just above, and the last argument asks the greeting routine to keep
      // it.
      return greeting(w, k.greetingBaud, 0, false, true);
    case BusGreeting::Challenge:
      // In restart mode no challenge is answered; the case leaves the switch and the standard
      // greeting below is used.
      if (!w.restart) return challengeGreeting(w);
      break;
    case BusGreeting::Filler:
    case BusGreeting::Standard: break;
  }
  greeting(w, k.greetingBaud, patient ? 0 : k.greetingMs, patient, k.greetingKeepsPort);
}

// The challenge keypads: "ISP" + eight challenge bytes + CR, answered by the
// family's transformation, then "?".
void challengeGreeting(Wake& w) {
  Engine& e = w.e;
  openAt(e, 115200);
  drain(e, 100);
  const bool tagged = w.profile.tagged;
  const std::uint32_t challengeMs = tagged ? 25000 : openDeadline(e);
  setDeadline(e, challengeMs);
  Bytes text;
  const bool got = collectUntil(e, text, [](Bytes& b) {
    constexpr std::string_view kIsp = contract::loader::kStartChallenge;
    const auto startsRight = [&] {
      for (std::size_t i = 0; i < std::min(b.size(), kIsp.size()); ++i)
        if (b[i] != static_cast<Byte>(kIsp[i])) return false;
      // Drops bytes from the front until what is left agrees with "ISP" as far as it goes. "xIS"
      // becomes "IS", which stays and waits for more.
      return true;
    };
    while (!b.empty() && !startsRight()) b.erase(b.begin());
    // Twelve bytes are three of "ISP", eight of challenge and the CR. If the twelfth is not a CR,
    // the match was a chance one and collecting starts afresh.
    if (b.size() == 12 && b[11] != '\r') b.clear();
    return b.size() == 12;
  }, 200);
  if (!got) {
    w.fail();
    return reportWaitExpired(e, "\"ISP\" challenge from the keypad's loader", challengeMs);
  }
  std::array<Byte, 8> challenge{};
  // Takes bytes 3 to 10, between the "ISP" and the CR. The collected text is known to have twelve
  // bytes here.
  std::copy(text.begin() + 3, text.begin() + 11, challenge.begin());
  const auto answer = w.contract().challenges.answerStart(challenge);
  if (tagged) {
    // Tagged keypads get the answer one byte per frame, with 60 ms after each; the others get it
    // as one frame.
    for (Byte b : answer) {
      w.link().SendFrame(Bytes{b}, 0);
      w.link().WaitMs(60, false);
    }
  } else {
    w.link().SendFrame(Bytes(answer.begin(), answer.end()), 0);
  }
  // busKeypad comes here only outside restart mode, so the greeting deadline passed here is the
  // one that question() uses.
  w.question(kGreetingQuestionMs);
}

// ---- after the exchange ----------------------------------------------------------------

// What every ready text has in common.
constexpr std::string_view kAnyReadyText = "SP";

std::string_view readyTextFor(std::optional<SizeKind> k) {
  if (!k) return "ISP ready";
  // The kind's place in the enumeration, with SK1 as 1, which relies on the kinds being declared
  // in unbroken order. SK30 gives 30 and the one text that lacks the leading I.
  const int n = static_cast<int>(*k) - static_cast<int>(SizeKind::SK1) + 1;
  if (n == 30) return "SP-Ready";
  if ((n >= 2 && n <= 9) || n == 11 || (n >= 14 && n <= 19)) return "ISP-Ready";
  if ((n >= 21 && n <= 29) || n == 31 || n == 32) return "ISP READY";
  return "ISP ready";
}

std::string_view restartAnnouncement(RestartLine line, bool firstWake) {
  // Tested before the profile's line, so a Silent device is still announced as restarting on later
  // wakes.
  if (!firstWake) return "Restarting";
  switch (line) {
    case RestartLine::PowerCycle: return "Power off and next power on the device";
    case RestartLine::Starting: return "Starting ISP mode";
    case RestartLine::Silent: return {};
    case RestartLine::Waiting: break;
  }
  return "Waiting for ISP mode";
}

bool readyTextWanted(const DeviceProfile& profile, bool usesHid, bool restartMode) {
  if (usesHid || profile.readyText == ReadyText::None) return false;
  return !(restartMode && profile.readyText == ReadyText::NotInRestart);
}

void endSession(Engine& e) {
  e.flags().AbortRequested = true;
  // In a fully automatic run the window is asked to close as well, as the run ends here.
  if (e.ctx.options.fullAutoMode) e.s.window.requestTerminate();
}

bool readyText(Engine& e, const DeviceProfile& profile) {
  const std::optional<SizeKind> kind = e.image().sizeKind;
  const std::string_view want = readyTextFor(kind);
  // "SP-Ready" has eight characters while nine are kept, so an extra byte may stand beside it and
  // equality would fail. The nine-character texts are compared whole.
  const bool contains = kind == SizeKind::SK30;
  // In restart mode the ready text is the first reply of the rows whose exchange
  // awaits none, and a first reply there has no deadline: the user is to switch the
  // device off and on. The exchange and "Start ISP mode" go out again after each
  // silent 1,400 ms, since a device that was off heard neither. Unattended, the
  // power-cycle wait bounds this.
  const bool firstReply = e.ps.RestartMode && !profile.wake.awaitsReply;
  const std::uint32_t limit = firstReply ? openDeadline(e) : 0;
  const std::uint32_t start = e.s.clock.tickCount();
  Bytes got;
  bool ready = false;
  for (bool again = false;; again = true) {
    // The result is not needed, because a failure shows in the abort flag tested next. No USB
    // callbacks are passed, which fits, since HID links do not use the ready text.
    if (again) runWakeExchange(e);
    if (e.aborted()) break;
    if (profile.sendsStartIspMode) e.link().SendFrame(contract::loader::kStartIspMode, 0);
    setDeadline(e, kReadyTextMs);
    got.clear();
    ready = collectUntil(e, got, [&](Bytes& b) {
      // Nine is the length of the longest ready text. Keeping just the last nine bytes lets
      // earlier noise slide out of the comparison.
      if (b.size() > 9) b.erase(b.begin(), b.end() - 9);
      const std::string s(b.begin(), b.end());
      return contains ? s.find(want) != std::string::npos : s == want;
    });
    // A loader that is up but announces another kind's ready text is not waiting
    // for a power cycle: that ends at once, saying what came.
    const bool otherReadyText = std::search(got.begin(), got.end(), kAnyReadyText.begin(), kAnyReadyText.end(),
                                            [](Byte b, char c) { return b == static_cast<Byte>(c); }) != got.end();
    // Another round is made only for a first reply in restart mode, and only while neither a stop
    // nor another ready text has come.
    if (ready || !firstReply || e.aborted() || otherReadyText) break;
    if (limit != 0 && e.s.clock.tickCount() - start >= limit) {
      endSession(e);
      reportOpenWaitExpired(e, "ready text '" + std::string(want) + "' after a power cycle");
      return false;
    }
  }
  if (!ready) {
    // A stop by the user is no error, so nothing is reported for it; the session is ended either
    // way.
    if (!e.flags().Cancelled) {
      // Say what was expected: a loader that answers with another text was most
      // likely given an image of a kind it does not take.
      std::string line = "No ready text '" + std::string(want) + "' within " + durationText(kReadyTextMs);
      std::string seen;
      for (Byte b : got)
        if (b >= 0x20 && b < 0x7F) seen.push_back(static_cast<char>(b));
      if (!seen.empty()) line += " (received '" + seen + "')";
      e.status().addLine(line);
      e.status().setStatus("ERROR", 4, kAttrError);
    }
    endSession(e);
    return false;
  }
  if (profile.showsBusAddress && !e.ps.RestartMode)
    e.status().setStatus("ok #" + std::to_string(e.ps.TargetAddress), 4, kAttrPlain);
  else
    e.status().setStatus("ok", 4, kAttrPlain);
  return true;
}

// Waits for the serial port to vanish and come back after the device has re-enumerated. Both
// phases share one 58 second deadline, set once, and the loops end early through AbortRequested.
bool reenumerate(Engine& e, const DeviceProfile& profile) {
  SerialLink& port = e.s.port;
  RunFlags& f = e.flags();
  for (int i = 0; i < 3; ++i) port.close();
  setDeadline(e, 58000);
  const bool tells = profile.tellsToReplug;
  if (tells) e.status().addLine("Unplug the USB cable");
  int absent = 0;
  while (absent < 4 && !f.AbortRequested) {
    pauseFor(e, 125);
    // Four absences in a row are needed, about half a second; a single sighting starts the count
    // again.
    absent = port.PortExists(port.SelectedPort) ? 0 : absent + 1;
  }
  if (f.AbortRequested) return false;
  if (tells) {
    e.status().setStatus("ok", 4, kAttrPlain);
    e.status().addLine("Plug the USB cable");
  }
  int present = 0, opened = 0;
  while (opened < 6 && !f.AbortRequested) {
    pauseFor(e, 125);
    if (!port.PortExists(port.SelectedPort)) {
      present = opened = 0;
      continue;
    }
    // The first three sightings are only counted. From the fourth on the port is opened each time,
    // and six openings in a row are needed, so this phase takes at least nine checks, about 1.1
    // seconds.
    if (++present <= 3) continue;
    port.close();
    // A failed opening resets the run of openings but not the sightings, whereas a vanished port
    // resets both.
    opened = port.configure(115200, 'N') ? opened + 1 : 0;
  }
  if (f.AbortRequested) return false;
  if (tells) e.status().setStatus("ok", 4, kAttrPlain);
  return true;
}

bool workingSpeed(Engine& e, std::uint16_t mapped, const WorkingSpeed& speed) {
  if (slowMode(e) || speed.baud == 0) return true;
  e.status().addLine(std::string(speed.line));
  // The command has to go out at the old speed, which the device still listens at; the port
  // changes over afterwards.
  e.link().SendCommand(bytesFor(e.contract().speedCommands, mapped), false, 0);
  if (e.aborted()) return false;
  openAt(e, speed.baud);
  drain(e, speed.drainMs);
  e.status().setStatus("ok", 4, kAttrPlain);
  return true;
}

}  // namespace

void announceIspEntry(Engine& e) {
  const DeviceProfile& profile = e.link().profile();
  if (e.ps.RestartMode) {
    // An empty line stands for a silent restart and is not shown.
    const std::string_view line = restartAnnouncement(profile.restartLine, e.ps.firstWake);
    if (!line.empty()) e.status().addLine(std::string(line));
    return;
  }
  if (!profile.serviceInstruction.empty()) e.status().addLine(std::string(profile.serviceInstruction));
  e.status().addLine(std::string(profile.startingLine));
}

// Runs the profile's procedure once. It reads the mode and the mapped type afresh on each call, so
// readyText and enterBootLoader can repeat it.
WakeResult runWakeExchange(Engine& e, const UsbReturn* usb) {
  const DeviceProfile& profile = e.link().profile();
  Wake w{e, profile, profile.wake, e.link().mappedType(), e.ps.RestartMode, usb};
  switch (profile.wake.procedure) {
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
    case WakeProcedure::ExpanderSession:
      // Over USB the module is its own device, already in its loader: nothing is sent.
      if (e.link().usesHid()) break;
      // Returned directly, with no look at the abort flag. enterBootLoader hands this outcome back
      // without completing the entry.
      return {WakeOutcome::ExpanderSession, 0};
    case WakeProcedure::PartReady: partReady(w); break;
    case WakeProcedure::BusKeypad: busKeypad(w); break;
    case WakeProcedure::RetrySpeeds: retrySpeeds(w); break;
  }
  return {e.aborted() ? WakeOutcome::Failed : WakeOutcome::Reached, w.pair};
}

// The steps run in a fixed order, and false from any of them means the entry failed. The USB
// return is awaited outside restart mode only.
bool completeIspEntry(Engine& e) {
  const DeviceProfile& profile = e.link().profile();
  if (readyTextWanted(profile, e.link().usesHid(), e.ps.RestartMode) && !readyText(e, profile)) return false;
  if (profile.reenumerates && !e.ps.RestartMode && !reenumerate(e, profile)) return false;
  e.link().ResyncScrambler();
  if (e.aborted()) return false;
  // Set before the working speed is tried, so the device counts as reached even if that last step
  // fails.
  e.ctx.deviceReached = true;
  return workingSpeed(e, e.link().mappedType(), profile.workingSpeed);
}

WakeResult enterBootLoader(Engine& e, const UsbReturn* usb) {
  announceIspEntry(e);
  WakeResult r = runWakeExchange(e, usb);
  // Only the direct RS-485 panel type is tried again, and not after a user's stop. Counting from
  // 0, the first failure makes it 1, the second 2 and the third 3, which ends the loop after three
  // exchanges.
  while (r.outcome == WakeOutcome::Failed && !e.flags().Cancelled && e.link().mappedType() == kDirectRs485PanelType) {
    if (++e.ps.wakeAttempts >= 3) break;
    // Must be cleared before the next exchange, or its procedures would see the old abort and give
    // up at once.
    e.flags().AbortRequested = false;
    r = runWakeExchange(e, usb);
  }
  if (r.outcome != WakeOutcome::Reached) return r;
  if (!completeIspEntry(e)) r.outcome = WakeOutcome::Failed;
  return r;
}

SpeedRaise raiseLinkSpeed(Engine& e, std::uint16_t lastParamPair) {
  const SpeedTarget& target = e.link().profile().speedTarget;
  // The version is compared as text, which gives the numeric order for three-digit versions such
  // as "105" and "106". A pair equal to the last one sent means that the link already runs as
  // wanted.
  if (slowMode(e) || e.ps.ispModuleVersion < "106" || target.pair == 0 || target.pair == lastParamPair)
    return SpeedRaise::NotNeeded;
  e.status().addLine("Increase RS speed");
  Bytes command{contract::loader::kLinkSpeed};
  appendPair(command, target.pair);
  bool acknowledged = false;
  for (int i = 0; i < 4 && !acknowledged && !e.aborted(); ++i) {
    // Tries 1 and 2 go out at the current speed, 3 and 4 at the target speed. That covers a device
    // that has already changed over but whose '+' was not received.
    if (i == 2) openAt(e, target.baud);
    e.link().WriteBlock(command, 0);
    setDeadline(e, 1200);
    Bytes got;
    // Any first byte ends the wait, and only '+' counts as agreement. The empty test below comes
    // before got[0] because silence leaves nothing to read.
    collectUntil(e, got, [](Bytes& b) { return !b.empty(); });
    acknowledged = !got.empty() && got[0] == '+';
    if (!acknowledged && !e.aborted()) e.link().WaitMs(750, true);
  }
  if (!acknowledged) return SpeedRaise::Refused;
  // The port stays closed for 750 ms before it opens at the new speed, and the 500 ms drain then
  // clears what arrives around the change.
  e.s.port.close();
  e.link().WaitMs(750, false);
  openAt(e, target.baud);
  drain(e, 500);
  e.status().setStatus("ok", 4, kAttrPlain);
  return SpeedRaise::Raised;
}

}  // namespace isp
