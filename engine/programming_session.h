#pragma once
// The state of one programming session: what the session driver and its phases
// share between the steps of a run. One object per updater (inside Engine).
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "link/channel.h"
#include "platform/bytes.h"

namespace isp {

struct ProgrammingSession {
  // What the link frames with is the link's own: the session names the same values,
  // so neither side can hold a copy the other has moved on from.
  explicit ProgrammingSession(Link& link)
      : TargetAddress(link.session.TargetAddress),
        ProcessorIndex(link.processor()),
        reportedType(link.session.reportedType) {}
  ProgrammingSession(const ProgrammingSession&) = delete;
  ProgrammingSession& operator=(const ProgrammingSession&) = delete;

  // ---- Session driver ------------------------------------------------------------
  // The session driver resets each flag in one place: at the session's start, at the
  // start of each image (the expander loop, a communicator's follow-on image) or at
  // the start of each pass (a reconnection, a module update).
  bool RestartMode = false;       // the loader is entered by restarting the device
  bool firstWake = true;          // per image: "Restarting" line or the family's message
  bool afterUpdatePass = false;   // per image: reconnection pass after a successful write
  bool reconnectWanted = false;   // per pass: device programs itself from a memory image
  bool ispModuleUpdateNeeded = false;  // per pass
  bool ispModuleUpdated = false;       // per image
  std::uint8_t wakeAttempts = 0;  // type 30199: at most 3
  std::uint16_t expanderIndex = 65535;  // 65535 = no expander session
  std::uint16_t cardAddress = 255;      // 255 = "auto"
  std::uint16_t& TargetAddress;         // the link's bus address
  std::uint32_t sessionId = 0;
  std::uint32_t waitLimit = 0;  // ms: full scale of the current long wait
  // The link's processor of a record image; Link::selectProcessor moves it.
  const std::uint8_t& ProcessorIndex;
  std::uint8_t ProcessorCount = 1;
  std::uint8_t programAttempt = 0;
  bool verifyFailed = false;
  // A verified write: `succeeded` since the current image was taken up (the result of
  // its pass depends on it), `writeSucceededThisSession` since the session started
  // (a communicator's follow-on image asks no second question). Both are set by the
  // write loop and nowhere else.
  bool succeeded = false;
  bool writeSucceededThisSession = false;
  std::uint8_t answerMemo = 0;  // 0 not asked, 'Y', 'N'
  bool pendingFirstLoad = true;
  bool hidFramingSource = false;  // given to Link::stuffHidBlocks at every pass start
  bool serialNumberMessagePending = false;
  bool writeStartedThisPass = false;  // per pass
  // Inside the write attempts (erase, blank check, write, verify): a stop waits for the
  // command in flight there, and nowhere else.
  bool writing = false;
  std::uint8_t optionRestarts = 0;  // restarts after an option-word write, this session
  std::uint8_t reconnections = 0;   // reconnection passes after a write, this session

  // ---- Versions and rules --------------------------------------------------------
  std::uint16_t& reportedType;       // type the boot-loader module reported (the link's)
  std::uint16_t hardwareType = 0;    // from the device's version record
  std::uint16_t fileRecordType = 0;  // from the image's version record
  std::string ispModuleVersion = "000";
  ShortString hardwareVersionText;
  ShortString fileVersionText;
  std::uint8_t hardwareLanguage = 255;
  bool downgrade = false;
  bool crossType = false;
  bool conflict = false;
  std::array<Byte, 8> identityBytes{};  // panel boards 44/110
  bool languageConflict = false;  // negotiable with the language server (CheckLanguage)
  std::uint16_t reportedAs = 0;   // the type the loader reported when read as another; 0 = as reported
  // Bus modules chosen in the expander list: more than one asks the many-module forms.
  std::uint16_t busModulesChosen = 1;
  // The command line without the program name ("REG=...", "SetSN", "SetSN=n").
  std::vector<std::string> arguments;
  // Folder of ISS.txt; empty: the folder of the running executable.
  std::string programDirectory;
  // The keypad's region-write challenge as its last answer gave it (0 before any).
  std::uint32_t regionChallenge = 0;

  // ---- Comparison ----------------------------------------------------------------
  // The device's version block: the 64 bytes of its "W" reply. A record image of
  // several processors is compared with it before any identity request.
  Bytes versionBlock;

  // ---- Option registers ----------------------------------------------------------
  bool UnlockedThisSession = false;
  ShortString regionText;
  ShortString optionText;
};

}  // namespace isp
