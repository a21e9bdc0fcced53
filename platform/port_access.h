#pragma once
// Why a serial device cannot be opened, in words a technician can act on: the process
// that holds it (from /proc) and the group that may open it (from the device node).
#include <string>

#include "platform/result.h"

namespace isp {

// The process that has `devicePath` open, as "minicom (process 4242)"; empty when no
// process of those this user may see holds it. `procRoot` is /proc outside tests.
std::string portHolder(const std::string& devicePath, const std::string& procRoot = "/proc");

// The group that owns the device node ("dialout"), empty when it cannot be told.
std::string deviceGroup(const std::string& devicePath);

// The short reason shown beside a port that failed its opening ("busy: minicom
// (process 4242)", "no permission: join the group dialout"); empty for other failures.
std::string unavailableReason(const Status& openError, const std::string& devicePath);

}  // namespace isp
