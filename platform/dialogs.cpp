/*
 * Translates the engine's numeric question kinds into an icon and a button set, and dialog results
 * into text. Dialogs::askKind runs the first translation before it calls message().
 */
#include "platform/dialogs.h"

namespace isp {

DialogStyle dialogStyleOfKind(int kind) {
  switch (kind) {
    case 1: return {DialogIcon::Confirmation, DialogButtons::YesNo};
    case 2: return {DialogIcon::Warning, DialogButtons::YesNo};
    case 3: return {DialogIcon::Confirmation, DialogButtons::YesNoYesToAll};
    case 4: return {DialogIcon::Warning, DialogButtons::YesNoYesToAll};
    // Kind 0 and unknown numbers share this plain OK box.
    default: return {DialogIcon::Information, DialogButtons::Ok};
  }
}

const char* dialogResultName(DialogResult r) {
  switch (r) {
    case DialogResult::Ok: return "OK";
    case DialogResult::Yes: return "Yes";
    case DialogResult::No: return "No";
    case DialogResult::YesToAll: return "Yes to All";
    case DialogResult::Cancel: return "Cancel";
  }
  // Reached only by a value outside the enum.
  return "?";
}

}  // namespace isp
