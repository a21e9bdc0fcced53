#pragma once
// The chip's option registers (read-out protection and configuration bytes):
// checked, and in write mode brought to the expected values and protected; and
// the region-register read that classifies a device with a letter (OptionKind,
// kept in IspContext; OptionText, kept in ProgrammingSession::optionText).
#include <cstdint>

namespace isp {

class Engine;

// Results of CheckOptionRegisters.
enum OptionResult : std::uint8_t {
  kOptionsNothingToCheck = 0,  // types 28, 38, 176, 161, or a chip without option registers
  kOptionsChecked = 1,         // right or set ("ok" shown), or "ERROR" shown
  kOptionsNeedUpdate = 2,      // differ in check mode, or unreadable in three attempts
  kOptionsRestartToUnprotect = 3,  // written; the chip must restart before it can be unprotected
  kOptionsRestarting = 4,      // protection set, the device restarts (RestartMode on)
};

// Checks (writeMode false) or sets (true) the option registers of the chip the
// working image's size kind names; one of the OptionResult values.
std::uint8_t CheckOptionRegisters(Engine& e, bool writeMode);

// Reads the region registers ("DD") until the same 12-byte reply came three times
// and classifies them into OptionKind and OptionText. False after eight attempts
// without agreement or on abort.
bool ReadOptionRegisterSet(Engine& e);

}  // namespace isp
