#pragma once
// Whether the device already holds the working image, found by asking the boot
// loader for a 4-byte value per 128-byte block (or one identity value for record
// images) and comparing it with what the image says; also the verification after
// a write. And the numbered step line the phases share.
#include <cstdint>
#include <string>

#include "link/channel.h"

namespace isp {

class Engine;

// Adds the status line `stepText`; for a record image of several processors it
// appends " k/n" (the second of three processors reads "Erasing 2/3").
void numberedStepLine(Engine& e, const std::string& stepText);

// True when the device holds the image ("the same"); false when it differs ("new")
// or when AbortRequested was raised. The driver calls ("Comparing", false, true, 0)
// before writing and ("Verifying", true, false, 0) after it.
bool compareDeviceMemory(Engine& e, const std::string& stepName, bool verify, bool showResult, WriteMode writeMode);

}  // namespace isp
