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

// The command line split into what the sessions read and the program's own options.
struct CommandLine {
  // The arguments in their positions, options taken out: port, mode, "REG=...",
  // "SetSN" last. Start-up and the sessions read only these.
  std::vector<std::string> arguments;
  bool restart = false;  // --restart: the connection dialog's "&Restart" box, ticked
  // --serve-files [FOLDER]: the run is the expanders' file server (SessionOptions).
  bool serveFiles = false;
  std::string serveFolder;
  // What the program cannot use, one sentence each (an unknown option, a first
  // argument that is neither a port number nor "OVERWRITE").
  std::vector<std::string> problems;
  // The first argument is a usable port number: an automatic or attended run starts.
  bool startsRun() const { return !arguments.empty() && parsePortNumber(arguments[0]).has_value(); }
};
CommandLine parseCommandLine(const std::vector<std::string>& args);

// Without a display nobody can pick a port or press Program: a run must be asked for on
// the command line. What to tell the user when it is not, or empty when all is well.
std::vector<std::string> unattendedProblems(const CommandLine& line);

// One line for standard error after a problem.
std::string usageLine();
// Exit status for arguments a run without a display cannot use (EX_USAGE).
constexpr int kExitUsage = 64;

}  // namespace isp
