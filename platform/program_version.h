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

}  // namespace isp
