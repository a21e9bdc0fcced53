#pragma once
#include <optional>
#include <string>
#include <vector>

#include "engine/session_options.h"

namespace isp {

// The first argument as a port number: a whole decimal number in 1..256, else nothing.
std::optional<int> parsePortNumber(const std::string& arg);

// The second argument, upper-cased: "AUTODEFAULT"/"FULLAUTODEFAULT" set defaultsMode,
// "FULLAUTO"/"FULLAUTODEFAULT" set fullAutoMode; any word sets autoMode.
void applyAutoWord(const std::string& word, SessionOptions& options);
bool isFullAutoWord(const std::string& word);

// "COM" + the number without leading zeros.
std::string portNameOf(int portNumber);

enum class InfoRequest { None, Help, Version };
// --help / -h / --version: answered on standard output, nothing else happens.
InfoRequest infoRequestOf(const std::vector<std::string>& args);
std::string helpText();
std::string versionText();

}  // namespace isp
