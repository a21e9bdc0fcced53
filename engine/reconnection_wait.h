#pragma once
// The reconnection pass after a device programmed itself from its memory image:
// wait until it reports that it is back ("?", "rdy", "run", or its port reappearing).

namespace isp {

class Engine;

// "Waiting for end of programming" with a progress bar over the family's wait.
// False when Stop or the wait's expiry ended it (the session then ends).
bool WaitEndOfProgramming(Engine& e);

}  // namespace isp
