/*
 * Turns command-line words into values: a port number and its name, the flags of an automatic run,
 * and requests for the help or version text. The functions keep no state, and input that does not
 * fit comes back as an empty optional or as None.
 */
#include "app/command_line.h"

#include <algorithm>
#include <charconv>

namespace isp {
namespace {

// Changes only a to z, so the result does not depend on the locale.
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
  // from_chars accepts a minus sign but no plus, so one leading plus is skipped here: "+5" gives
  // 5.
  if (*first == '+') ++first;
  long value = 0;
  const auto [end, ec] = std::from_chars(first, last, value);
  // The whole argument has to be used up: "12a" stops at the "a" and is refused, as are a leading
  // blank and a number too large for long.
  if (ec != std::errc() || end != last) return std::nullopt;
  // Also refuses negative numbers, which from_chars parses without error.
  if (value < 1 || value > 256) return std::nullopt;
  return static_cast<int>(value);
}

bool isFullAutoWord(const std::string& word) {
  const std::string w = upperAscii(word);
  return w == "FULLAUTO" || w == "FULLAUTODEFAULT";
}

// Flags are only set here and never cleared. "fullautodefault" sets all three, "auto" or an
// unknown word just autoMode.
void applyAutoWord(const std::string& word, SessionOptions& options) {
  const std::string w = upperAscii(word);
  options.autoMode = true;
  if (w == "AUTODEFAULT" || w == "FULLAUTODEFAULT") options.defaultsMode = true;
  if (w == "FULLAUTO" || w == "FULLAUTODEFAULT") options.fullAutoMode = true;
}

// Takes the parsed value, so "007" on the command line becomes COM7.
std::string portNameOf(int portNumber) { return "COM" + std::to_string(portNumber); }

InfoRequest infoRequestOf(const std::vector<std::string>& args) {
  // The first match in argument order decides: "-h --version" asks for help. Unlike the mode
  // words, these must match in letter case.
  for (const std::string& a : args) {
    if (a == "--help" || a == "-h") return InfoRequest::Help;
    if (a == "--version") return InfoRequest::Version;
  }
  return InfoRequest::None;
}

std::string versionText() { return std::string("isp ") + ISP_VERSION + " (built " + ISP_BUILD_DATE + ")\n"; }

std::string helpText() {
  return "Usage: isp [PORT [MODE]] [REG=...] [SetSN | SetSN=NUMBER]\n"
         "       isp OVERWRITE\n"
         "\n"
         "Updates the firmware of a device with the firmware this program carries.\n"
         "\n"
         "  PORT   serial port number 1..256: the port named COM<PORT>, which is the\n"
         "         alias COM<PORT> of the settings file's [ports] section if there is\n"
         "         one, else /dev/ttyS<PORT-1>. Programming starts at once.\n"
         "  MODE   AUTO             no questions; the program ends after a finished run\n"
         "         FULLAUTO         as AUTO, and also ends when the run fails\n"
         "         AUTODEFAULT      as AUTO, and restores default settings unasked\n"
         "         FULLAUTODEFAULT  both (letter case does not matter; any other word\n"
         "                          acts as AUTO)\n"
         "\n"
         "Exit code: low byte 0 no run, 1 no firmware or device type, 2 port could not\n"
         "be opened, 3 device did not answer, 4 refused or failed, 5 device already\n"
         "holds this firmware, 6 written and verified; for 5 and 6 the second byte is\n"
         "the option-register class of the device.\n"
         "\n"
         "Settings: $ISP_CONFIG, else ~/.config/isp/isp.ini.\n"
         "  --help     this text\n"
         "  --version  program version\n";
}

}  // namespace isp
