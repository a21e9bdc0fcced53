#pragma once
// A simulated device's memory kept in files, so that a later simulator starts with
// what an earlier one held: program memory of every processor (FILE, FILE.1, ...)
// and the option registers (FILE.options, a short text).
#include <string>

#include "platform/result.h"
#include "sim/boot_loader_model.h"

namespace isp::sim {

Status writeMemoryFiles(const BootLoaderModel& model, const std::string& path);

// FILE is an image written by "isp-pack image" or a memory file written above;
// further processors take FILE.N where present and the option registers
// FILE.options where present (otherwise the chip's as delivered).
Status readMemoryFiles(BootLoaderModel& model, const std::string& path);

// The option registers as text and back ("protection AA", "stm32-words D9 02 ...").
std::string optionRegistersText(const OptionRegisters& options);
bool parseOptionRegisters(const std::string& text, OptionRegisters& options);

}  // namespace isp::sim
