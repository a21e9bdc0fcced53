#pragma once
// runProgrammingSession: one programming session against one device — link, image, wake-up,
// versions, comparison, questions, up to three write attempts, restart, reconnection,
// settings and serial number — leaving its result in ExitCode. The order of the
// phases lives here and only here, as a loop over named steps; each phase's protocol
// lives in its own file.
namespace isp {

class Engine;

void runProgrammingSession(Engine& e);

}  // namespace isp
