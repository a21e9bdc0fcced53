#pragma once
#include <optional>
#include <string>
#include <vector>

#include "engine/session_options.h"
#include "platform/program_version.h"  // usageMessage, kExitUsage

namespace isp {

// The first argument as a port number: a whole decimal number in 1..256, else nothing.
std::optional<int> parsePortNumber(const std::string& arg);

// The second argument, upper-cased: "AUTODEFAULT"/"FULLAUTODEFAULT" set defaultsMode,
// "FULLAUTO"/"FULLAUTODEFAULT" set fullAutoMode, "CHECK" sets checkOnly and runs
// unattended as FULLAUTO; any word sets autoMode.
void applyAutoWord(const std::string& word, SessionOptions& options);
bool isFullAutoWord(const std::string& word);

// "COM" + the number without leading zeros.
std::string portNameOf(int portNumber);

// The port the first argument names: "COM<n>" for a port number 1..256, a device
// path as given (any argument with a "/", e.g. /dev/ttyUSB0 or a /dev/serial/by-id
// link; a relative path is made absolute), or a port's name as --list-ports shows it
// ("COM7", "ttyUSB0", a settings alias). Nothing for anything else.
std::optional<std::string> portArgumentName(const std::string& arg);

// A name that can only be a port: "COM<n>" with n in 1..256 (an alias or
// /dev/ttyS<n-1>) or a kernel name "tty..." under /dev. Other plain names are ports
// only when the port list announces them.
bool looksLikePortName(const std::string& arg);

// How the run's record is written.
enum class LogFormat { Text, Json };
// How much of it: -q the result line only, -v also the link's retries and time-outs
// (and the toolkit's own warnings).
enum class LogDetail { Quiet, Normal, Verbose };

enum class InfoRequest { None, Help, Version };
// --help / -h anywhere, --version alone: answered on standard output, nothing else
// happens. "--version" with other words is a usage error (parseCommandLine names it).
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
  bool listPorts = false;  // --list-ports: print the serial ports and end (alone)
  bool check = false;      // --check, the same as the mode word "CHECK"
  LogFormat logFormat = LogFormat::Text;  // --log-format=text|json
  std::string logFile;                    // --log FILE: the record appended there too
  std::string contractFile;               // --contract FILE: the device contract
  LogDetail detail = LogDetail::Normal;   // -q / -v
  // What the program cannot use, one sentence each (an unknown option, a value that
  // does not parse, options that exclude each other, a first argument that is no
  // port nor "OVERWRITE"). Any of them ends the program with kExitUsage, with or
  // without a display.
  std::vector<std::string> problems;
  // The first argument names a port: an automatic or attended run starts.
  bool startsRun() const { return !arguments.empty() && portArgumentName(arguments[0]).has_value(); }
};
// `portNames`: the names the port list announces now (aliases included), so that a
// name --list-ports printed is a port on the command line too.
CommandLine parseCommandLine(const std::vector<std::string>& args, const std::vector<std::string>& portNames = {});

// Without a display nobody can pick a port or press Program: a run must be asked for on
// the command line. What to tell the user when it is not, or empty when all is well.
std::vector<std::string> unattendedProblems(const CommandLine& line);

// Exit status of a run whose record (standard output, --log FILE) could not be written
// (EX_IOERR): a station must not take a run it has no record of for a good one. Also
// for a --log FILE that cannot be opened for appending: the program then ends before
// any run.
constexpr int kExitRecordLost = 74;

}  // namespace isp
