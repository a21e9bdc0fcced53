#pragma once
// Erase, blank check, write and verify of the working image: one attempt, and the
// driver's loop of at most three attempts.
#include <functional>

namespace isp {

class Engine;

// How one attempt ended.
enum class AttemptResult {
  Succeeded,  // written (and verified where the type verifies)
  Retry,      // blank check refused or silent, or verification differed: try again
  Aborted,    // AbortRequested: the session ends
  Interrupted,  // InterruptRequested: the step in flight completed, the write stops
};

// One erase / blank check / write / verify attempt of the working image for the
// current processor.
AttemptResult WriteAttempt(Engine& e);

// How the loop of attempts ended.
enum class WriteLoopResult {
  Succeeded,  // an attempt succeeded: succeeded and reconnectWanted are set
  Failed,     // three attempts failed: result code 4 is in ExitCode
  Aborted,    // AbortRequested (result code 4 stays in ExitCode)
  Interrupted,  // a signal asked the write to stop: result code 4, "interrupted" shown
  Left,       // the hook before an attempt asked to leave the loop
};

// Runs attempts until one succeeds, at most three. A signal that arrived meanwhile
// (InterruptRequested) ends the loop at the next safe point, also after an attempt
// that succeeded: the run stops there, before the restart. `beforeAttempt` (may be empty)
// runs before each: the driver's locking, option-register pre-check and scrambler
// resynchronisation; returning false leaves the loop (result Left).
WriteLoopResult runWriteAttempts(Engine& e, const std::function<bool()>& beforeAttempt = {});

}  // namespace isp
