#pragma once
// Everything one running updater keeps between its phases. One object per updater,
// passed explicitly, so two updaters can live side by side in one test.
#include <array>
#include <cstdint>
#include <functional>
#include <string>

#include "engine/session_options.h"
#include "firmware/device_catalogue.h"
#include "firmware/firmware_set.h"
#include "link/run_flags.h"
#include "platform/bytes.h"

namespace isp {

// Process exit code: low byte the result code, second byte OptionKind for results 5 and 6.
enum ResultCode : std::uint8_t {
  kResultNone = 0,
  kResultNoFirmware = 1,
  kResultPortFailed = 2,
  kResultNoDevice = 3,
  kResultFailed = 4,
  kResultSame = 5,
  kResultWritten = 6,
  // A check-only run (the CHECK mode) found the device's firmware or option registers
  // differ from this program's; nothing was written. Outside the result codes 0..6 so
  // that no script reads it as one of them.
  kResultDiffers = 7,
};

struct IspContext {
  SessionOptions options;
  RunFlags flags;
  std::uint32_t ExitCode = 0;
  std::uint8_t OptionKind = 0;
  // Auto-answer counters of the questions before writing; reset by every Program command.
  std::array<std::uint8_t, 10> questionCounters{};
  ShortString SessionNonce;
  // The delivered firmware; also RunImageIndex, ChosenImageIndex and the current type.
  FirmwareSet firmware;
  DeviceCatalogue catalogue;
  bool deviceReached = false;
  // The line the phase in progress still owes the record should the program end at
  // once (a second signal): the file server's account of what it served. Unset
  // while no phase owes one.
  std::function<std::string()> closingLine;

  std::uint16_t deviceType() const { return firmware.currentType; }

  std::uint8_t resultCode() const { return static_cast<std::uint8_t>(ExitCode & 0xFF); }

  // The run's result: 5 and 6 carry the option registers' kind letter in the second
  // byte (0 while they were not read), every other result stands alone.
  void setResult(ResultCode code) {
    const bool carriesOptionKind = code == kResultSame || code == kResultWritten;
    const std::uint32_t kind = carriesOptionKind ? OptionKind : 0;
    ExitCode = kind * 256 + code;
  }
  // A 6 that no option-register read stands behind (the expanders' file server).
  void setResultWithoutOptionKind(ResultCode code) { ExitCode = code; }
};

}  // namespace isp
