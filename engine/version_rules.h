#pragma once
// The rules between boot-loader entry and writing: the boot-loader module's and the
// device's versions, whether the image fits the device at all, the questions before
// writing (and how the automatic modes answer them), the language server's consent
// for a language or sibling-type change, and the restart that ends every pass.
#include <cstddef>
#include <cstdint>
#include <string>

#include "firmware/permission_text.h"
#include "platform/bytes.h"

namespace isp {

class Engine;

// Where a rule step sends the session driver next.
enum class RuleJump {
  Continue,    // go on with the next step of the pass
  Restart,     // nothing is written: go to the restart (RestartDevice), then end the pass
  EndPass,     // the pass stops here and its result is stored; the device is not restarted
  EndSession,  // the session ends at once (Stop, an input cancelled)
};

// What RestartDevice did.
enum class RestartJump {
  NextProcessor,  // a further processor of a record image: go back to ReadVersions
  Restarted,      // the device left its loader (or the type needs no restart here)
};

// Auto-answer counters of the questions before writing: indices into
// IspContext::questionCounters. A "Yes" lets the next three of the same question pass
// unasked, "Yes to all" the next 130.
namespace question {
inline constexpr std::size_t kDowngradeSingle = 0;
inline constexpr std::size_t kDowngradeMany = 1;
inline constexpr std::size_t kModuleUpdate = 2;
inline constexpr std::size_t kSettingsLoss = 3;
inline constexpr std::size_t kContinueMany = 4;
inline constexpr std::size_t kContinueSingle = 5;
}  // namespace question

inline constexpr char kDowngradeQuestion[] = "Firmware version in file is older than in device.\n\nContinue ?";
inline constexpr char kModuleUpdateQuestion[] = "ISP module should be updated.  Continue ?";
inline constexpr char kSettingsLossQuestion[] = "Updating firmware will result in settings loss.  Continue ?";
inline constexpr char kContinueQuestion[] = "Continue ?";
inline constexpr char kVersionsConflict[] = "Versions conflict !!!";
inline constexpr char kLanguageConflict[] = "Language versions conflict !!!";
inline constexpr char kOverrideWarning[] = "Overriding RELIS KOVAR by RELIS bex !!!";

// Asks the permission server for its consent. The engine's own asker when it has one
// (tests, the window); otherwise a PermissionExchange over TCP made for this call,
// with the shared values and endpoint from the settings and ISS.txt from
// issFilePath(). Stop (AbortRequested) gives false.
class PermissionAsker {
 public:
  virtual ~PermissionAsker() = default;
  virtual bool AskPermission(const PermissionRequest& request, ShortString& nonce) = 0;
};
// `refusal`, when given, receives why no grant came (empty when nothing is known).
bool askPermission(Engine& e, const PermissionRequest& request, std::string* refusal = nullptr);
// ISS.txt in ps.programDirectory, or next to the running executable.
std::string issFilePath(const Engine& e);

// ---- Session steps --------------------------------------------------------------
// Boot-loader module version ("ISP module version"), the device's and the image's
// version records, both shown. EndPass when a query or the record read failed (or
// no image of a reported bus module exists); EndSession on Stop.
RuleJump ReadVersions(Engine& e);
// Type and language rules and the downgrade question. Restart on a versions conflict
// or a downgrade answered "No"; Continue: the driver raises the link speed and compares.
RuleJump CheckCompatibility(Engine& e);
// The questions before writing (none in autoMode or after a module update).
// Restart when one is answered "No".
RuleJump AskBeforeWrite(Engine& e);
// The language server's consent for a language or sibling-type conflict. Restart when
// refused, EndSession on Stop.
RuleJump CheckLanguage(Engine& e);
// Leaves the loader: the next processor of a record image, or "Restarting" and the
// restart commands of the family.
RestartJump RestartDevice(Engine& e);

// ---- Rule pieces, for the steps above and their tests -----------------------------
// The version text from character 3 (as the device and image lines show it).
std::string versionShown(const ShortString& versionText);
// Whether the image (file) is older than the device by the version rules; the neutral
// marker clears it. ispModuleVersion: the boot-loader module version digits.
// `neutralMarker`: the contract's version characters of images that go over anything.
bool isDowngrade(const ShortString& device, const ShortString& file, const std::string& ispModuleVersion,
                 std::string_view neutralMarker);
// A class-3 version text with a blank in its 5th character gets ".000" before
// position 5 (and only its first 15 characters before that).
ShortString normalisedVersion(const ShortString& versionText);

}  // namespace isp
