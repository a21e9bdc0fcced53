#pragma once
// Programowanie: one programming session against one device — link, image, wake-up,
// versions, comparison, questions, up to three write attempts, restart, reconnection,
// settings and serial number — leaving its result in ExitCode. The order of the
// phases lives here and only here; each phase's protocol lives in its own file.
#include <cstdint>
#include <vector>

namespace isp {

class Engine;

void Programowanie(Engine& e);

// The device types whose images the delivered set holds (for the RS-485 offer).
std::vector<std::uint16_t> deliveredTypes(const Engine& e);

// Part of every pass: the link reads these from the session.
void syncLinkSession(Engine& e);

}  // namespace isp
