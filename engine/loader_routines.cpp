/*
 * Wakes a device's boot loader over the serial link until it sends "?", and then asks for its
 * version. The entry routines share one pattern: open the port at a speed, send a request, set a
 * deadline and poll the link until the answer, the deadline or AbortRequested ends the wait.
 * RestartMode, kept in the session, makes the wake-string and bus routines skip their requests and
 * just wait for a loader that is starting again. ReadVersion follows an entry, on the port as that
 * entry left it, and has classifyVersionReply judge the answer after each byte.
 */
#include "engine/loader_routines.h"

#include <algorithm>
#include <array>
#include <string>

#include "engine/engine.h"
#include "engine/wake_waits.h"
#include "link/checksums.h"
#include "link/device_contract.h"
#include "link/device_profile.h"
#include "link/wake_windows.h"

namespace isp {
namespace {

Bytes bytesOf(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Low byte first: 0x9832 goes out as 32 98.
void appendPair(Bytes& b, std::uint16_t pair) {
  b.push_back(static_cast<Byte>(pair & 0xFF));
  b.push_back(static_cast<Byte>(pair >> 8));
}

bool isDigit(Byte b) { return b >= '0' && b <= '9'; }

// Length of each reply form by its first byte; 0 = not a reply.
std::size_t formLength(Byte first) {
  // Each length counts the letter, four characters such as "1.05", the form's own fields and its
  // check. "v" has just a sum (1 + 4 + 1 = 6), "W" adds a one-byte type, "Y" a two-byte type, "L"
  // a two-byte type and a language byte. "V" has a two-byte type and, instead of a sum, two bytes
  // followed by their complements (1 + 4 + 2 + 4 = 11).
  switch (first) {
    case 'v': return 6;
    case 'W': return 7;
    case 'Y': return 8;
    case 'L': return 9;
    case 'V': return 11;
    default: return 0;
  }
}

// An old module's short reply, taken as valid with its first byte replaced by "-".
constexpr std::array<Byte, 4> kLegacyReply = {0x31, 0x30, 0x33, 0x94};

// Ends the listening rather than limiting the buffer: it is tested after the waiting bytes were
// taken, so a collected reply can be longer.
constexpr std::size_t kLongestBusReply = 32;

// The session's target address is the link's: frames go there from now on.
void setTarget(Engine& e, std::uint16_t address) { e.ps.TargetAddress = address; }

}  // namespace

// Can be called again after each added byte. Incomplete means that bytes are missing for the form
// the first byte announces; digits, dot and check are tested only at full length. Invalid is final
// for these bytes, as more of them cannot help.
VersionVerdict classifyVersionReply(Bytes& r, bool singleReportHid) {
  if (r.empty()) return VersionVerdict::Incomplete;
  // Compares only as many bytes as have arrived, so 31 30 is Incomplete and 31 30 33 94 is Valid.
  // This must come before formLength, which knows no form starting with 0x31 and would reject the
  // first byte.
  if (r.size() <= kLegacyReply.size() && std::equal(r.begin(), r.end(), kLegacyReply.begin())) {
    if (r.size() < kLegacyReply.size()) return VersionVerdict::Incomplete;
    r[0] = '-';
    return VersionVerdict::Valid;
  }
  // The padding goes before the length test, which would otherwise reject a "W" reply of more than
  // 7 bytes.
  if (singleReportHid && r[0] == 'W' && r.size() > 7) r.resize(7);
  const std::size_t n = formLength(r[0]);
  if (n == 0 || r.size() > n) return VersionVerdict::Invalid;
  if (r.size() < n) return VersionVerdict::Incomplete;
  if (r[0] != 'V' && Sum8(std::span<const Byte>(r.data(), n - 1)) != r[n - 1]) return VersionVerdict::Invalid;
  // The shortest form has 6 bytes, so r[4] exists here.
  if (!isDigit(r[1]) || r[2] != '.' || !isDigit(r[3]) || !isDigit(r[4])) return VersionVerdict::Invalid;
  if (r[0] == 'V') {
    // The casts matter: ~ widens to int, so without them a byte would never equal the result. With
    // r[9] = 0x5A, r[7] must be 0xA5.
    if (r[7] != static_cast<Byte>(~r[9]) || r[8] != static_cast<Byte>(~r[10])) return VersionVerdict::Invalid;
    // Fixed values make two replies that differ only in these four bytes compare equal in
    // ReadVersion. They still complement each other, so a normalised reply would pass this check
    // again.
    r[7] = 0x00;
    r[8] = 0x00;
    r[9] = 0xFF;
    r[10] = 0xFF;
  }
  return VersionVerdict::Valid;
}

void SendBreak(Engine& e) {
  const Bytes ff(8, 0xFF);
  e.link().SendFrame(ff, 200);
}

// In restart mode this is a single pass that sends nothing and waits at 19,200 baud. Otherwise
// each attempt sends a break and the wake string, then listens; a miss moves on to the next speed.
// The result tells which pair was sent, not whether the loader answered, and stays 0 in restart
// mode and with a multiplier.
std::uint16_t EnterByWakeString(Engine& e, std::string_view wake, bool withMultiplier) {
  RunFlags& f = e.flags();
  const bool restart = e.ps.RestartMode;
  std::uint16_t lastPair = 0;
  for (int a = 0; a <= 5; ++a) {
    std::uint32_t timeout = 1200;
    if (restart) {
      openAt(e, 19200);
    } else {
      // Attempts cycle 19,200, 9,600 and 4,800 baud; the multiplier stretches the
      // loader's start-up on the second round (ms per unit: 20 split, 150 wait).
      std::uint32_t baud = 19200;
      Byte m = 0;
      std::uint16_t pair = 0x9832;
      switch (a % 3) {
        case 0: break;
        case 1: baud = 9600, m = a == 1 ? 3 : 12, pair = 0x3066; break;
        case 2: baud = 4800, m = a == 2 ? 3 : 12; break;
      }
      openAt(e, baud);
      drain(e, 60);
      SendBreak(e);
      Bytes msg = bytesOf(wake);
      if (withMultiplier) {
        msg.push_back(m);
        e.link().SendFrame(msg, static_cast<std::uint16_t>(m * 20));
        // A multiplier of 0 waits 500 ms, 3 waits 3 * 150 + 500 = 950 ms (split 60) and 12 waits
        // 2300 ms (split 240).
        timeout = m * 150u + 500u;
        // A multiplier of 0 belongs to the 19,200 baud attempts, where the port already has the
        // answer's speed.
        if (m > 0) {
          drain(e, 60);
          openAt(e, 19200);  // the loader answers at 19,200 baud
        }
      } else {
        appendPair(msg, pair);
        lastPair = pair;
        e.link().SendFrame(msg, 0);
      }
    }
    // Set after the break and the wake string, so that sending them takes nothing from the waiting
    // time.
    setDeadline(e, restart ? openDeadline(e) : timeout);
    bool got = false;
    while (!f.AbortRequested) {
      e.link().Tick();
      Byte b = 0;
      if (e.link().ReceiveByte(b) && b == '?') {
        got = true;
        break;
      }
      // Leaving with a little time in hand ends this attempt before the deadline itself expires,
      // so the next speed still gets its turn. A restart wait has no such early exit and runs
      // until "?" or an abort.
      if (!restart && f.Deadline < 100) break;
    }
    if (restart && !got) reportOpenWaitExpired(e, kAwaitRestartedLoader);
    if (got || f.AbortRequested || restart) break;
  }
  return lastPair;
}

// The list of speeds sets the number of attempts; the other two lists may be shorter, with parity
// "N" and bytes of 0 filling in. In restart mode nothing is sent and the result is 0.
std::uint16_t EnterByWakeList(Engine& e, std::string_view wake, std::uint32_t restartBaud,
                              std::span<const std::uint32_t> bauds, std::string_view parities,
                              std::span<const Byte> pairs) {
  RunFlags& f = e.flags();
  if (e.ps.RestartMode) {
    openAt(e, restartBaud);
    const std::uint32_t ms = e.ctx.options.fullAutoMode ? 5000 : openDeadline(e);
    setDeadline(e, ms);
    if (!waitForQuestion(e)) reportWaitExpired(e, kAwaitRestartedLoader, ms);
    return 0;
  }
  const bool tagged = e.link().profile().tagged;
  std::uint16_t lastPair = 0;
  bool got = false;
  for (std::size_t k = 0; k < bauds.size() && !got && !f.AbortRequested; ++k) {
    const char parity = k < parities.size() ? parities[k] : 'N';
    openAt(e, bauds[k], parity);
    drain(e, 100);
    SendBreak(e);
    if (tagged) e.link().WaitMs(125, false);
    Bytes msg = bytesOf(wake);
    const Byte lo = 2 * k < pairs.size() ? pairs[2 * k] : 0;
    const Byte hi = 2 * k + 1 < pairs.size() ? pairs[2 * k + 1] : 0;
    msg.push_back(lo);
    msg.push_back(hi);
    // The low byte is sent first, so the bytes 32 98 are reported as 0x9832.
    lastPair = static_cast<std::uint16_t>(lo | hi << 8);
    e.link().SendFrame(msg, 200);
    // The wake string goes out with parity but "?" is awaited without it. The port is closed and
    // its input thrown away before it is opened again, so that bytes received in the old framing
    // are not taken for the answer.
    if (parity != 'N') {
      drain(e, 60);
      e.s.port.close();
      e.s.port.discardInput(60);
      openAt(e, bauds[k], 'N');
    }
    setDeadline(e, 1800);
    got = waitForQuestion(e, 200);
  }
  // An empty list of speeds ends here too, with nothing sent.
  if (!got) f.AbortRequested = true;
  return lastPair;
}

// Both waits drop their result, so the returned pair says only what was sent. The bytes F3 FF are
// the pair 0xFFF3, low byte first.
std::uint16_t EnterFixedSpeedLoader(Engine& e, std::string_view wake) {
  std::uint16_t pair = 0;
  if (!e.ps.RestartMode) {
    openAt(e, 57600);
    drain(e, 100);
    SendBreak(e);
    Bytes msg = bytesOf(wake);
    msg.insert(msg.end(), {0xF3, 0xFF});
    pair = 0xFFF3;
    e.link().SendFrame(msg, 0);
  }
  openAt(e, e.ps.RestartMode ? 19200 : 57600);
  if (e.ps.RestartMode) {
    waitForQuestionOpen(e, kAwaitRestartedLoader);
  } else {
    setDeadline(e, kWakeQuestionMs);
    waitForQuestion(e);
  }
  return pair;
}

// Alternates between listening and sending, so that the bus is heard as quiet before each probe.
// Restart mode leaves out the whole bus part, keeps TargetAddress as it is and goes straight to
// waiting for the loader.
bool ScanBusForLoader(Engine& e, std::string_view request, std::string_view reply, std::string_view altRequest,
                      std::string_view altReply, std::uint32_t loaderBaud, std::uint32_t restartBaud) {
  RunFlags& f = e.flags();
  // The scan has no deadline of its own (a given address is probed until Stop); an
  // unattended run gives it the power-cycle wait.
  setOpenDeadline(e);
  const bool restart = e.ps.RestartMode;
  bool found = false;
  if (!restart) {
    openAt(e, 4800, 'E');
    drain(e, 100);
    // A given address such as 3 is probed over and over. One from 16 to 254 never enters the loop
    // and counts as not found.
    const bool scanning = e.ps.TargetAddress == 255;
    std::uint16_t a = e.ps.TargetAddress & 0xFF;
    bool advance = true, sent = false, toggle = false, mainSent = false;
    const bool hasAlt = !altRequest.empty();
    // 255 is where the scan starts: the first cycle moves it to 0.
    while ((a <= 15 || (scanning && a == 255)) && !f.AbortRequested) {
      // With an alternative request each address gets two probes, the alternative first and the
      // main one second, and mainSent holds the address until both are out. Without one, a single
      // unanswered probe moves the scan on. From 255, (255 + 1) & 0xFF gives 0.
      if (scanning && advance && (!hasAlt || a == 255 || mainSent)) {
        a = static_cast<std::uint16_t>((a + 1) & 0xFF);
        if (a > 15) break;
      }
      if (scanning) e.status().setStatus("#" + std::to_string(a), 0, kAttrPlain);
      // A reply starts with the responder's address (0..15); it is complete 150 ms
      // after its last byte. Silence ends the listening after 600 ms.
      Bytes got;
      std::uint32_t last = e.s.clock.tickCount();
      while (!f.AbortRequested) {
        // Sleeps until input or the moment the listening would end.
        e.link().TickUntil(last + (got.empty() ? 600 : 150));
        Byte b = 0;
        while (e.link().ReceiveByte(b)) {
          // Bytes above 15 cannot be an address and are skipped until one arrives. They leave
          // `last` alone, so noise does not prolong the 600 ms of silence.
          if (got.empty() && b > 15) continue;
          got.push_back(b);
          last = e.s.clock.tickCount();
        }
        const std::uint32_t quiet = e.s.clock.tickCount() - last;
        // A reply is an address and a few letters; a line that never stops is noise.
        if ((!got.empty() && quiet >= 150) || quiet >= 600 || got.size() > kLongestBusReply) break;
      }
      advance = false;
      if (f.AbortRequested) break;
      // The reply must be the probed address followed by exactly the expected letters: for address
      // 3 and two letters, three bytes starting with 03.
      const auto answers = [&](std::string_view r) {
        if (got.size() != r.size() + 1 || got[0] != a) return false;
        return std::equal(r.begin(), r.end(), got.begin() + 1, [](char c, Byte x) { return static_cast<Byte>(c) == x; });
      };
      // The test for an empty altReply is needed because an empty text would match a reply made of
      // the address alone.
      if (answers(reply) || (!altReply.empty() && answers(altReply))) {
        found = true;
        setTarget(e, a);
        break;
      }
      // `sent` keeps its value here, so after an interruption the next silence still counts as the
      // answer to the last probe.
      if (!got.empty()) {
        // Another module answered: tell it to keep quiet.
        e.link().SendFrame(Bytes{got[0], '!'}, 0);
      } else if (sent) {
        advance = true;
        sent = false;
      } else {
        Bytes probe{static_cast<Byte>(a)};
        const std::string_view r = (!hasAlt || toggle) ? request : altRequest;
        probe.insert(probe.end(), r.begin(), r.end());
        e.link().SendFrame(probe, 0);
        // `toggle` still tells which request has just gone out: true means the main one. It must
        // be copied before it is flipped.
        mainSent = toggle;
        toggle = !toggle;
        sent = true;
      }
    }
    // Reached on Stop as well as after address 15.
    if (!found) {
      reportOpenWaitExpired(e, "answer from a card on the bus");
      setDeadline(e, 1200);
      return false;
    }
  }
  openAt(e, restart ? restartBaud : loaderBaud);
  Byte pending = 0;
  // Drops at most one byte that is already waiting; its value is not looked at.
  e.link().ReceiveByte(pending);
  if (restart) {
    waitForQuestionOpen(e, kAwaitRestartedLoader);
  } else {
    setDeadline(e, 1200);
    waitForQuestion(e);
  }
  // A found card that keeps quiet is left to the next exchange to notice.
  f.AbortRequested = false;
  return true;
}

namespace {

// Shared by both greeting entries; `plain` selects what is awaited and what is answered. With
// alreadyInLoader the greeting is skipped and only the final "?" is awaited. With keepPort the
// caller must have opened the port at the right speed.
void greetingLoader(Engine& e, std::uint32_t restartBaud, std::uint32_t normalBaud, bool alreadyInLoader,
                    bool noTimeout, std::uint32_t greetingTimeoutMs, bool keepPort, bool plain) {
  RunFlags& f = e.flags();
  if (alreadyInLoader) {
    if (!keepPort) openAt(e, restartBaud);
  } else {
    if (!keepPort) openAt(e, normalBaud);
    // Without a greeting time-out the user is to power-cycle the device.
    const std::uint32_t greetingMs = greetingTimeoutMs != 0 ? greetingTimeoutMs : openDeadline(e);
    const bool powerCycle = greetingTimeoutMs == 0;
    setDeadline(e, greetingMs);
    if (plain) {
      if (!waitForQuestion(e))
        return reportWaitExpired(e, powerCycle ? kAwaitRestartedLoader : "\"?\" from the boot loader", greetingMs);
      discardFor(e, 50 + pauseJitter(e, 50));
      // Scrambling has to stop before the block is written, because the loader takes these sixteen
      // bytes as they are.
      e.link().stopScrambling();
      Bytes sixteen;
      for (Byte i = 0; i < 16; ++i) sixteen.push_back(i);
      e.link().WriteBlock(sixteen, 0);
    } else {
      Bytes last;
      // Only the last eight bytes count, so noise ahead of the greeting does no harm. The size
      // test comes first because b.end() - 8 needs eight bytes.
      const bool greeted = collectUntil(
          e, last,
          [](Bytes& b) {
            return b.size() >= 8 && std::all_of(b.end() - 8, b.end(), [](Byte x) { return x == '?'; });
          },
          0);
      if (!greeted)
        return reportWaitExpired(e, powerCycle ? kAwaitGreeting : "greeting \"????????\" from the boot loader",
                                 greetingMs);
      e.link().AgreeScramblerState();
      if (f.AbortRequested) return;
    }
  }
  Byte pending = 0;
  e.link().ReceiveByte(pending);
  if (noTimeout) {
    waitForQuestionOpen(e, kAwaitRestartedLoader);
  } else {
    setDeadline(e, kGreetingQuestionMs);
    waitForQuestion(e);
  }
}

}  // namespace

void EnterGreetingLoader(Engine& e, std::uint32_t restartBaud, std::uint32_t normalBaud, bool alreadyInLoader,
                         bool noTimeout, std::uint32_t greetingTimeoutMs, bool keepPort) {
  greetingLoader(e, restartBaud, normalBaud, alreadyInLoader, noTimeout, greetingTimeoutMs, keepPort, false);
}

void EnterPlainGreetingLoader(Engine& e, std::uint32_t restartBaud, std::uint32_t normalBaud,
                              bool alreadyInLoader, bool noTimeout, std::uint32_t greetingTimeoutMs, bool keepPort) {
  greetingLoader(e, restartBaud, normalBaud, alreadyInLoader, noTimeout, greetingTimeoutMs, keepPort, true);
}

// First finds the speed at which the module greets, then sends the command on the port as the
// successful attempt left it, up to three times.
bool RestoreDefaultsByText(Engine& e) {
  RunFlags& f = e.flags();
  // Collects one line; every "$" starts it afresh. True when `done` accepts it.
  const auto collectLine = [&](const std::function<bool(const std::string&)>& done) {
    // The test runs after each byte, so an exact comparison succeeds at the moment the last
    // character arrives. Input such as "xx$8F1" leaves "$8F1" in the line.
    std::string line;
    while (!f.AbortRequested) {
      e.link().Tick();
      Byte b = 0;
      while (e.link().ReceiveByte(b)) {
        if (b == '$') line.clear();
        line.push_back(static_cast<char>(b));
        if (done(line)) return true;
      }
      if (f.Deadline < 200) return false;
    }
    return false;
  };
  bool greeted = false;
  constexpr std::uint32_t kBauds[] = {19200, 9600, 4800};
  // 42 attempts, which is 14 rounds of the three speeds.
  for (int i = 0; i <= 41 && !greeted && !f.AbortRequested; ++i) {
    e.status().setProgress(i, 41, 0);
    openAt(e, kBauds[i % 3]);
    drain(e, 100);
    e.link().SendFrame(e.contract().defaultsRequest, 0);
    setDeadline(e, 1200);
    greeted = collectLine([&](const std::string& l) { return l == e.contract().defaultsGreeting; });
  }
  bool done = false;
  for (int i = 0; i < 3 && greeted && !done && !f.AbortRequested; ++i) {
    e.link().SendFrame(e.contract().defaultsCommand, 0);
    setDeadline(e, 12000);
    // Five characters are the shortest match, "$8F" plus CR and LF; the size test also keeps
    // l.size() - 2 from wrapping.
    done = collectLine([](const std::string& l) {
      return l.size() >= 5 && l.compare(0, 3, "$8F") == 0 && l.compare(l.size() - 2, 2, "\r\n") == 0;
    });
  }
  e.s.port.close();
  return done;
}

// On success the port is left open at 115,200 baud without parity. The eight steps needed take at
// least 8 * 700 ms = 5.6 s of the 24 s.
void RestartAndReconnect(Engine& e, std::span<const Byte> request) {
  RunFlags& f = e.flags();
  constexpr std::uint32_t kLimitMs = 24000;
  setDeadline(e, kLimitMs);
  e.link().SendFrame(request, 0);
  for (int i = 0; i < 3 && !f.AbortRequested; ++i) {
    e.link().Tick();
    e.s.clock.sleepMs(200);
  }
  // Starts the 24 s again, so that sending and the 600 ms above do not shorten the time for the
  // adapter's return.
  setDeadline(e, kLimitMs);
  // First the adapter must vanish (four failed openings in a row), then come back
  // (four good ones in a row); 350 ms between the steps.
  for (const bool wantOpen : {false, true}) {
    int inRow = 0;
    while (inRow < 4 && !f.AbortRequested) {
      // Deadline counts down, so the difference is the time used; the minimum keeps it from going
      // below zero.
      e.status().setProgress(static_cast<std::int32_t>(kLimitMs - std::min(f.Deadline, kLimitMs)), kLimitMs, 0);
      e.link().Tick();
      e.s.port.close();
      pauseFor(e, 350);
      if (f.AbortRequested) break;
      const bool opened = e.s.port.configure(115200, 'N');
      // One contrary result starts the count again: while waiting for the adapter to vanish, fail,
      // fail, open, fail leaves the count at 1.
      inRow = opened == wantOpen ? inRow + 1 : 0;
      pauseFor(e, 350);
    }
  }
}

// Without a valid 4-byte challenge this returns quietly, with no restart and AbortRequested left
// as it is. Otherwise the same request is sent a second time, by RestartAndReconnect, once the
// answer has armed it.
void ChallengeRestart(Engine& e) {
  RunFlags& f = e.flags();
  Bytes request{contract::loader::kChallengeRestart};
  const auto& guard = e.contract().challengeRestartGuard;
  request.insert(request.end(), guard.begin(), guard.end());
  e.link().setFfPrefixMode(false);
  const Bytes reply = e.link().QueryReply(request, false, 4, 500, false);
  // Switched on again before the reply is judged, so that the early return also leaves the prefix
  // mode on.
  e.link().setFfPrefixMode(true);
  if (f.AbortRequested || reply.size() != 4 || e.link().replies().lastReplyCode() != contract::loader::kChallengeRestart) return;
  Bytes answer{contract::loader::kChallengeRestart};
  // A challenge of 12 34 56 78 is answered with ED CB A9 87.
  for (Byte b : reply) answer.push_back(static_cast<Byte>(~b));
  e.link().SendFrame(answer, 0);
  e.link().WaitMs(200, true);
  RestartAndReconnect(e, request);
}

// Each valid reply is compared with the previous valid one. A silent or invalid query uses up an
// attempt but does not reset the count. `out` is cleared at the start and filled only on success.
bool ReadVersion(Engine& e, WriteMode mode, int repeats, int attempts, VersionReply& out) {
  RunFlags& f = e.flags();
  // A zero in either argument replaces both: 5 and 0 become 3 and 9.
  if (repeats == 0 || attempts == 0) {
    repeats = 3;
    attempts = 9;
  }
  out = VersionReply{};
  const bool singleReportHid = e.link().usesHid() && !e.link().usesHidChain();
  Bytes last;
  int same = 0;
  for (int attempt = 1; attempt <= attempts && !f.AbortRequested; ++attempt) {
    discardFor(e, 60);
    e.link().WriteBlock(std::string_view("Y"), mode);
    setDeadline(e, 600);
    Bytes reply;
    VersionVerdict verdict = VersionVerdict::Incomplete;
    // From 600 down to 199 leaves about 400 ms for the reply to each query.
    while (!f.AbortRequested && verdict == VersionVerdict::Incomplete && f.Deadline > 199) {
      e.link().Tick();
      Byte b = 0;
      while (verdict == VersionVerdict::Incomplete && e.link().ReceiveByte(b)) {
        reply.push_back(b);
        verdict = classifyVersionReply(reply, singleReportHid);
      }
    }
    if (f.AbortRequested) return false;
    if (verdict != VersionVerdict::Valid) {
      if (e.link().profile().panelBusModule) {
        e.link().SendFrame(Bytes{contract::bus::kEnterLoader}, 0);
        discardFor(e, 120);
      }
      continue;
    }
    if (reply == last) {
      ++same;
    } else {
      same = 1;
      last = reply;
    }
    if (same >= repeats) {
      out.text = last;
      // Type bytes come high byte first: 12 34 gives 0x1234. A "v" reply and the old module's "-"
      // carry no type and leave it 0.
      if (last[0] == 'W') out.type = last[5];
      if (last[0] == 'Y' || last[0] == 'L' || last[0] == 'V') out.type = static_cast<std::uint16_t>(last[5] << 8 | last[6]);
      if (last[0] == 'L') out.language = last[7];
      // The reported type must be saved before it is overwritten.
      if (const std::uint16_t readAs = profileOf(out.type).readAs; readAs != 0) {
        out.reportedAs = out.type;
        out.type = readAs;
      }
      return true;
    }
  }
  return false;
}

// Bytes past the end count as zero: if only AA BB remain at p, the word is 0x0000BBAA.
std::uint32_t ReadImageWord(const Engine& e, std::size_t p) {
  const Bytes& image = e.ctx.firmware.working.data;
  std::uint32_t w = 0;
  for (std::size_t i = 0; i < 4; ++i)
    if (p + i < image.size()) w |= static_cast<std::uint32_t>(image[p + i]) << (8 * i);
  return w;
}

}  // namespace isp
