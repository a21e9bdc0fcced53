/*
 * Supplies the waiting and reading steps of the wake-up exchange on top of the session's port,
 * link and clock. The waits share one Deadline in the run flags: it is set first, then the loops
 * that call Tick watch it along with AbortRequested. The open variants take their limit from the
 * settings and report it when it runs out.
 */
#include "engine/wake_waits.h"

#include <algorithm>

#include "engine/engine.h"

namespace isp {

bool openAt(Engine& e, std::uint32_t baud, char parity) { return e.s.port.configure(baud, parity); }

void drain(Engine& e, std::uint16_t ms) { e.s.port.discardInput(ms); }

void discardFor(Engine& e, std::uint32_t ms) {
  if (e.link().usesHid() || !e.s.port.isOpen()) {
    e.link().WaitMs(ms, true);
  } else {
    e.s.port.discardInput(static_cast<std::uint16_t>(ms));
  }
  // What arrived before and still waits to be read belongs to an earlier request: a
  // late reply left there would shift the next one for ever.
  e.link().discardReceived();
}

void setDeadline(Engine& e, std::uint32_t ms) { e.flags().Deadline = ms; }

void pauseFor(Engine& e, std::uint32_t ms) {
  const std::uint32_t start = e.s.clock.tickCount();
  while (e.s.clock.tickCount() - start < ms && !e.aborted()) e.link().TickUntil(start + ms);
}

bool waitForQuestion(Engine& e, std::uint32_t softBelowMs) {
  RunFlags& f = e.flags();
  while (!f.AbortRequested) {
    e.link().Tick();
    Byte b = 0;
    if (e.link().ReceiveByte(b) && b == '?') return true;
    // A Deadline of 0 means none is set, so it must not count as below the limit; with a limit of
    // 200, 199 ends the wait and 200 does not.
    if (softBelowMs > 0 && f.Deadline != 0 && f.Deadline < softBelowMs) return false;
  }
  return false;
}

bool collectUntil(Engine& e, Bytes& got, const std::function<bool(Bytes&)>& done, std::uint32_t softBelowMs) {
  RunFlags& f = e.flags();
  while (!f.AbortRequested) {
    e.link().Tick();
    Byte b = 0;
    while (e.link().ReceiveByte(b)) {
      got.push_back(b);
      // The test runs after each byte, so bytes behind the one that completes the reply stay
      // unread for the next step.
      if (done(got)) return true;
    }
    if (softBelowMs > 0 && f.Deadline != 0 && f.Deadline < softBelowMs) return false;
  }
  return false;
}

bool unattended(const Engine& e) {
  const SessionOptions& o = e.ctx.options;
  return o.autoMode || o.fullAutoMode || o.headless;
}

bool serialPortVanished(const Engine& e) {
  const SerialLink& port = e.s.port;
  if (e.s.link.usesHid() || port.SelectedPort.empty() || port.SelectedPort == port.ExtraEntry) return false;
  return !port.PortExists(port.SelectedPort);
}

std::uint32_t openDeadline(const Engine& e) {
  // At least a millisecond: 0 would mean no deadline at all.
  return unattended(e) ? std::max<std::uint32_t>(e.ctx.options.powerCycleWaitMs, 1) : 0;
}

void setOpenDeadline(Engine& e) { setDeadline(e, openDeadline(e)); }

std::string durationText(std::uint32_t ms) {
  const bool seconds = ms >= 10000 && ms % 1000 == 0;
  std::string digits = std::to_string(seconds ? ms / 1000 : ms);
  // Commas go in from the right, so the positions still to come do not shift: 1400 gets one at
  // index 1 and reads 1,400. 12500 is no whole number of seconds and stays 12,500 ms.
  for (int i = static_cast<int>(digits.size()) - 3; i > 0; i -= 3) digits.insert(static_cast<std::size_t>(i), ",");
  return digits + (seconds ? " s" : " ms");
}

void reportWaitExpired(Engine& e, std::string_view what, std::uint32_t ms) {
  const RunFlags& f = e.flags();
  if (!f.AbortRequested || f.Cancelled || !unattended(e)) return;
  e.status().addLine("No " + std::string(what) + " within " + durationText(ms));
  e.status().setStatus("ERROR", 4, kAttrError);
}

void reportOpenWaitExpired(Engine& e, std::string_view what) { reportWaitExpired(e, what, openDeadline(e)); }

bool waitForQuestionOpen(Engine& e, std::string_view what) {
  setOpenDeadline(e);
  if (waitForQuestion(e)) return true;
  reportOpenWaitExpired(e, what);
  return false;
}

std::uint32_t pauseJitter(Engine& e, std::uint32_t n) {
  const std::uint32_t t = e.s.clock.tickCount();
  // The product wraps at 32 bits and its upper half is reduced modulo n: tick 1 gives 40503, so n
  // = 10 yields 3. The test for 0 avoids a division by zero.
  return n == 0 ? 0 : (t * 2654435761u >> 16) % n;
}

}  // namespace isp
