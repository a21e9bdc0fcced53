#pragma once
// The one version every program of the project answers `--version` with; the number
// comes from the CMake project, so a release changes it in one place.
#include <string>

namespace isp {

inline std::string programVersionText(const std::string& program) {
  return program + " " + ISP_VERSION + " (built " + ISP_BUILD_DATE + ")\n";
}

// True when the first argument is "--version". Only the first: later on the word may
// be a value-taking option of its own (isp-pack image --version 2.14).
inline bool asksForVersion(int argc, char** argv) { return argc >= 2 && std::string(argv[1]) == "--version"; }

// The one line every program of the project writes to standard error for a command
// line it cannot use, "PROGRAM: WHAT; see PROGRAM --help", before it ends with
// kExitUsage (EX_USAGE), whatever the display.
inline std::string usageMessage(const std::string& program, const std::string& what) {
  return program + ": " + what + "; see " + program + " --help\n";
}
constexpr int kExitUsage = 64;

}  // namespace isp
