/*
 * Turns the program's arguments into a CommandLine: options are taken out wherever they stand, and
 * the remaining words keep their order as port, mode and further arguments. parseCommandLine walks
 * the list once with an index that the value-taking helpers advance past what they consume;
 * checkCombinations then judges the whole, so rules between options do not depend on their order.
 * Faults are gathered as sentences in problems instead of stopping the parse. infoRequestOf has to
 * be asked first, since a lone --version that reaches the parser counts as a problem. Judging a
 * port argument works on its text alone and opens no port.
 */
#include "engine/command_line.h"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <system_error>

#include "platform/program_version.h"

namespace isp {
namespace {

// Changes only a to z, whatever the locale, so the bytes of a non-ASCII word pass through
// untouched. The copy taken by value is what gets modified; callers keep their original spelling
// for messages.
std::string upperAscii(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

}  // namespace

std::optional<int> parsePortNumber(const std::string& arg) {
  if (arg.empty()) return std::nullopt;
  const char* first = arg.data();
  const char* last = arg.data() + arg.size();
  // from_chars accepts no leading plus sign, so one is skipped here: "+7" gives 7. A lone "+"
  // leaves an empty range, which from_chars reports as an error.
  if (*first == '+') ++first;
  long value = 0;
  const auto [end, ec] = std::from_chars(first, last, value);
  // The end test refuses trailing characters, as in "7x", and the error code covers both text
  // without digits and a number too large for long. Leading zeros are accepted, so "007" is port
  // 7.
  if (ec != std::errc() || end != last) return std::nullopt;
  if (value < 1 || value > 256) return std::nullopt;
  return static_cast<int>(value);
}

// These are the words for which applyAutoWord sets fullAutoMode; a word added there has to be
// added here too, or the two disagree about which runs are unattended.
bool isFullAutoWord(const std::string& word) {
  const std::string w = upperAscii(word);
  return w == "FULLAUTO" || w == "FULLAUTODEFAULT" || w == "CHECK";
}

// Flags are only ever set here, never cleared, so options should arrive with its defaults. For
// example "FullAutoDefault" sets autoMode, defaultsMode and fullAutoMode, while an unrecognised
// word sets autoMode alone.
void applyAutoWord(const std::string& word, SessionOptions& options) {
  const std::string w = upperAscii(word);
  options.autoMode = true;
  if (w == "AUTODEFAULT" || w == "FULLAUTODEFAULT") options.defaultsMode = true;
  if (w == "FULLAUTO" || w == "FULLAUTODEFAULT") options.fullAutoMode = true;
  // A check is for a station: nobody answers, and it ends whatever it found.
  if (w == "CHECK") options.fullAutoMode = options.checkOnly = true;
}

// Does no range check of its own; portArgumentName passes only numbers that parsePortNumber has
// accepted. Going through the number also drops zeros: "007" becomes "COM7".
std::string portNameOf(int portNumber) { return "COM" + std::to_string(portNumber); }

bool looksLikePortName(const std::string& arg) {
  // The plus sign is excluded because parsePortNumber would accept it, and "COM+7" is no port
  // name. The prefix is compared with its case, so "com7" does not match here and counts as a port
  // only if the port list holds it.
  if (arg.rfind("COM", 0) == 0 && arg.size() > 3 && arg[3] != '+') return parsePortNumber(arg.substr(3)).has_value();
  // A bare "tty" names no particular port. The characters allowed after the prefix leave out "/",
  // so a path never passes as a kernel name.
  if (arg.rfind("tty", 0) != 0 || arg.size() == 3) return false;
  return std::all_of(arg.begin() + 3, arg.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '.';
  });
}

namespace {

// A name the port list could show: it begins with a letter (a number out of 1..256
// is no port) and is no path.
bool plainName(const std::string& arg) {
  // The emptiness test has to come first, because the letter test reads arg[0].
  return !arg.empty() && ((arg[0] >= 'A' && arg[0] <= 'Z') || (arg[0] >= 'a' && arg[0] <= 'z')) &&
         arg.find('/') == std::string::npos;
}

}  // namespace

// The order of the tests decides the reading: a number first ("7" gives "COM7"), then a plain
// name, then a path. A plain name is accepted without knowing whether such a port exists, so
// CommandLine::startsRun is true for any word that begins with a letter, except OVERWRITE;
// checkCombinations compares the word with the port list.
std::optional<std::string> portArgumentName(const std::string& arg) {
  if (const auto n = parsePortNumber(arg)) return portNameOf(*n);
  if (arg.find('/') == std::string::npos) {
    if (plainName(arg) && upperAscii(arg) != "OVERWRITE") return arg;
    return std::nullopt;
  }
  // The argument holds a "/" at this point, so it is not empty and front() is valid.
  if (arg.front() == '/') return arg;
  std::error_code ec;
  // A relative path is resolved against the current directory, so the name still fits if that
  // directory changes later. lexically_normal then removes "." and ".." by text alone, without
  // following links: from /dev, "./serial/../ttyS0" becomes "/dev/ttyS0".
  const std::filesystem::path absolute = std::filesystem::absolute(arg, ec);
  if (ec) return std::nullopt;
  return absolute.lexically_normal().string();
}

namespace {

// The value of "--name=VALUE" or of "--name VALUE" (taking the next argument); nothing
// when `a` is not that option.
std::optional<std::string> optionValue(const std::vector<std::string>& args, std::size_t& i, const std::string& name,
                                       std::vector<std::string>& problems) {
  const std::string& a = args[i];
  // The "=" is part of the comparison, so "--log-format=json" is not mistaken for a value of
  // "--log".
  if (a.rfind(name + "=", 0) == 0) return a.substr(name.size() + 1);
  if (a != name) return std::nullopt;
  if (i + 1 >= args.size()) {
    // An empty string is returned rather than nothing, because the option was recognised; nothing
    // would send the caller on to report it as unknown as well.
    problems.push_back(name + " needs a value");
    return std::string();
  }
  // Advancing the caller's index keeps the value from being read again as an argument. The value
  // is taken as it stands, even when it begins with "-".
  return args[++i];
}

}  // namespace

// ---- --serve-files [FOLDER] ----------------------------------------------------------
namespace {

// The folder is the argument right after the option when it is not a port number or
// another option; "--serve-files=FOLDER" names it in any position.
constexpr char kServeFiles[] = "--serve-files";

// Returns true when the argument was this option, with the index moved on if a folder was taken
// too.
bool takeServeFiles(const std::vector<std::string>& args, std::size_t& i, CommandLine& line) {
  const std::string& a = args[i];
  const std::string withValue = std::string(kServeFiles) + "=";
  if (a.rfind(withValue, 0) == 0) {
    line.serveFiles = true;
    line.serveFolder = a.substr(withValue.size());
    return true;
  }
  if (a != kServeFiles) return false;
  line.serveFiles = true;
  // In "--serve-files 3" the 3 stays behind as the port, so a folder with such a name needs the
  // "=" form. A device path or port name right after the option is taken as the folder; such a
  // port goes before it, as in "/dev/ttyUSB0 --serve-files fw".
  if (i + 1 < args.size() && !args[i + 1].empty() && args[i + 1][0] != '-' && !parsePortNumber(args[i + 1]))
    line.serveFolder = args[++i];
  return true;
}

}  // namespace
// ----------------------------------------------------------------------------------------

namespace {

// Lets checkCombinations tell a real mode in second place, which may contradict --check, from
// another word such as "REG=...", which only has to move along.
bool isModeWord(const std::string& word) {
  const std::string w = upperAscii(word);
  return w == "AUTO" || w == "FULLAUTO" || w == "AUTODEFAULT" || w == "FULLAUTODEFAULT" || w == "CHECK";
}

// What the options ask for together, once all are read.
void checkCombinations(CommandLine& line, const std::vector<std::string>& portNames, bool quiet, bool verbose,
                       bool version) {
  auto& problems = line.problems;
  if (quiet && verbose) problems.push_back("-q and -v exclude each other");
  const bool alone = line.arguments.empty() && !line.restart && !line.serveFiles && !line.check && !quiet &&
                     !verbose && line.logFile.empty() && line.logFormat == LogFormat::Text;
  // A lone --version is answered through infoRequestOf, so here the option is taken to have
  // company.
  if (version) problems.push_back("--version takes no other arguments");
  if (line.listPorts && !alone) problems.push_back("--list-ports takes no other arguments");
  if (!line.arguments.empty()) {
    const std::string& first = line.arguments[0];
    // The name must match the port list exactly, case included. With the default empty list only
    // numbers, paths and the forms looksLikePortName knows are accepted.
    const bool named = std::find(portNames.begin(), portNames.end(), first) != portNames.end();
    const bool plain = parsePortNumber(first) || first.find('/') != std::string::npos;
    if (!plain && !named && !looksLikePortName(first) && upperAscii(first) != "OVERWRITE")
      problems.push_back("'" + first +
                         "' is not a port number 1..256, a port name --list-ports shows, nor a device path");
  }
  if (line.serveFiles && !line.startsRun()) problems.push_back("--serve-files needs a port");
  if (line.check) {
    // startsRun is tested first because it is false for an empty list, which keeps arguments[0]
    // from being read when there is none.
    if (!line.startsRun() || upperAscii(line.arguments[0]) == "OVERWRITE") {
      problems.push_back("--check needs a port");
    } else if (line.arguments.size() >= 2 && isModeWord(line.arguments[1])) {
      if (upperAscii(line.arguments[1]) != "CHECK")
        problems.push_back("--check and the mode " + line.arguments[1] + " exclude each other");
    } else {
      // Index 1 is the mode's place, so "3 REG=... --check" becomes "3 CHECK REG=..." and the
      // sessions see the same words as for the mode CHECK. startsRun has shown that at least one
      // argument exists.
      line.arguments.insert(line.arguments.begin() + 1, "CHECK");
    }
  }
}

}  // namespace

CommandLine parseCommandLine(const std::vector<std::string>& args, const std::vector<std::string>& portNames) {
  CommandLine line;
  // detail can hold only the last of -q and -v, so each is also remembered separately for the test
  // that they exclude each other.
  bool quiet = false;
  bool verbose = false;
  bool version = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (takeServeFiles(args, i, line)) {
      continue;
    } else if (a == "--restart") {
      line.restart = true;
    } else if (a == "--check") {
      line.check = true;
    } else if (a == "--list-ports") {
      line.listPorts = true;
    } else if (a == "--version") {
      version = true;
    } else if (a == "-q" || a == "--quiet") {
      line.detail = LogDetail::Quiet;
      quiet = true;
    } else if (a == "-v" || a == "--verbose") {
      line.detail = LogDetail::Verbose;
      verbose = true;
    } else if (const auto format = optionValue(args, i, "--log-format", line.problems)) {
      if (*format == "json")
        line.logFormat = LogFormat::Json;
      else if (*format == "text")
        line.logFormat = LogFormat::Text;
      else if (!format->empty())
        line.problems.push_back("--log-format is text or json, not '" + *format + "'");
    } else if (const auto contract = optionValue(args, i, "--contract", line.problems)) {
      // A missing value was already reported by optionValue, so the sentence is added only while
      // there are no problems. After an earlier problem an empty value gets no sentence of its
      // own, but the command line is refused anyway.
      if (contract->empty() && line.problems.empty()) line.problems.push_back("--contract needs a file name");
      line.contractFile = *contract;
    } else if (const auto file = optionValue(args, i, "--log", line.problems)) {
      if (file->empty() && line.problems.empty()) line.problems.push_back("--log needs a file name");
      line.logFile = *file;
    } else if (a.size() > 1 && a[0] == '-' && !parsePortNumber(a)) {
      line.problems.push_back("unknown option '" + a + "'");
    } else {
      line.arguments.push_back(a);
    }
  }
  checkCombinations(line, portNames, quiet, verbose, version);
  return line;
}

std::vector<std::string> unattendedProblems(const CommandLine& line) {
  std::vector<std::string> problems = line.problems;
  // The hint about a missing port is given only when nothing else is wrong, so it does not blur
  // the actual complaint. Listing the ports needs no run.
  if (!line.startsRun() && !line.listPorts && problems.empty())
    problems.push_back("without a display a port number 1..256 (or a device path) is needed to start a run");
  return problems;
}

// Help wins wherever it stands, even where the parser would take it as an option's value. "3
// --version" gives None, and parseCommandLine then reports it.
InfoRequest infoRequestOf(const std::vector<std::string>& args) {
  for (const std::string& a : args)
    if (a == "--help" || a == "-h") return InfoRequest::Help;
  if (args.size() == 1 && args[0] == "--version") return InfoRequest::Version;
  return InfoRequest::None;
}

std::string versionText() { return programVersionText("isp"); }

// The literals join into one string, so each line needs its own newline. The text restates what
// the parser accepts (range, mode words, options) and has to change with it. In its example, 22278
// is 87 * 256 + 6: the character code of 'W' above result 6.
std::string helpText() {
  return "Usage: isp [PORT [MODE]] [REG=...] [SetSN | SetSN=NUMBER] [--restart] [options]\n"
         "       isp PORT CHECK | isp PORT --check\n"
         "       isp OVERWRITE\n"
         "       isp PORT --serve-files [FOLDER]\n"
         "       isp --list-ports\n"
         "       isp --help | --version\n"
         "\n"
         "Updates the firmware of a device with the firmware this program carries.\n"
         "\n"
         "  PORT   serial port number 1..256: the port named COM<PORT>, which is the\n"
         "         alias COM<PORT> of the settings file's [ports] section if there is\n"
         "         one, else /dev/ttyS<PORT-1>; a name --list-ports shows (COM7,\n"
         "         ttyUSB0, an alias); or a device path such as /dev/ttyUSB0 or\n"
         "         /dev/serial/by-id/... (stable across replugging). Programming\n"
         "         starts at once.\n"
         "  MODE   AUTO             no questions; the program ends after a finished run\n"
         "         FULLAUTO         as AUTO, and also ends when the run fails\n"
         "         AUTODEFAULT      as AUTO, and restores default settings unasked\n"
         "         FULLAUTODEFAULT  both (letter case does not matter; any other word\n"
         "                          acts as AUTO)\n"
         "         CHECK            only compare: wake the device, read its versions,\n"
         "                          compare, write nothing, restart it; unattended\n"
         "                          as FULLAUTO; ends with 5 (holds this firmware)\n"
         "                          or 7 (differs)\n"
         "\n"
         "Exit code: 0 no run, 1 no firmware or device type (or an entry of the\n"
         "firmware is damaged, in an automatic run), 2 the port could not be opened, 3\n"
         "the device did not answer or the firmware is not for it (versions conflict),\n"
         "4 refused or failed, 5 the device already holds this firmware, 6 written and\n"
         "verified, 7 CHECK found the device different (nothing written); 64 the\n"
         "command line cannot be used (see below); 74 the record could not be written:\n"
         "the --log file cannot be opened (no run then), or standard output or the\n"
         "--log file failed during the run (standard error then gives the run's own\n"
         "exit code). The last line on standard output gives the code, what it means\n"
         "and how long the run took, for 5 and 6 with the device's option-register\n"
         "class, e.g. \"exit code 22278 (result 6 written and verified, option kind\n"
         "'W') after 28.9 s\".\n"
         "\n"
         "An update takes from a few seconds (a small keypad) to about four minutes\n"
         "(a 1.3 MB module) at typical device timings; README.md lists each family\n"
         "under \"How long an update takes\".\n"
         "\n"
         "  --check    the same as the mode CHECK\n"
         "  --restart  the device is reached by restarting it into its boot loader\n"
         "             (the connection dialog's Restart box), for a device left in\n"
         "             its loader by an interrupted write or a power cut (devices\n"
         "             the dialog offers no Restart box for are reached as always)\n"
         "  --serve-files [FOLDER]\n"
         "             instead of updating a device, serve a second-generation\n"
         "             panel the firmware files of its expanders over PORT (115200\n"
         "             baud) until SIGINT/SIGTERM or Stop, then end with 6 and a\n"
         "             line of what was served. Files come only from FOLDER (default:\n"
         "             the settings' [file_server] folder, else this program's own\n"
         "             folder): plain files named without a path, at most 16 MiB;\n"
         "             every other name is answered \"not found\" and logged once\n"
         "  --list-ports  the serial ports with their paths, by-id links and the\n"
         "             adapter's vendor, product and serial number\n"
         "  --log-format=text|json  the record on standard output as text lines\n"
         "             (default) or one JSON object per line\n"
         "  --log FILE  append the record to FILE as well\n"
         "  --contract FILE  the device contract (TOML; \"isp-pack contract --print\"\n"
         "             writes the built-in one) instead of [contract] file in the\n"
         "             settings or the built-in values; a bad file ends with 1\n"
         "  -q         only the result line (not with -v)\n"
         "  -v         also the link's retries and time-outs, and the toolkit's\n"
         "             own warnings on standard error (not with -q)\n"
         "  -h, --help  this text\n"
         "  --version  program version (alone)\n"
         "\n"
         "A command line the program cannot use (an unknown option, a value that\n"
         "does not parse, -q with -v, words beside --list-ports or --version, a\n"
         "first argument that is no port) ends it at once with exit status 64 and\n"
         "one line on standard error, \"isp: WHAT; see isp --help\", with or\n"
         "without a display. Without a display (offscreen) the program ends after\n"
         "its run with the result, so a run must be asked for: no port ends with\n"
         "64 too; with a display, no port opens the window. A port that cannot be\n"
         "opened (missing, busy, not permitted) is also said on standard error.\n"
         "\n"
         "SIGINT, SIGTERM, SIGHUP: the run stops as with the Stop command (while\n"
         "erasing or writing, after the block in flight, with result 4); the\n"
         "program then ends with the run's result. A second signal ends the program\n"
         "at once, with the result the run had so far, after closing the port.\n"
         "\n"
         "Settings: $ISP_CONFIG, else ~/.config/isp/isp.ini.\n"
         "  [session] power_cycle_wait_s  how long an automatic run waits for a\n"
         "             device's power cycle before it ends with 3 (default 120)\n"
         "  [session] hold_wake_latency  1: processors wake quickly while a session\n"
         "             exchanges with a device, where permitted (default); 0: off\n"
         "  [file_server] folder  the folder --serve-files and the MERIDAN 2\n"
         "             expanders' file server hand files out of\n";
}

}  // namespace isp
