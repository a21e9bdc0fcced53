#include "app/app_services.h"

namespace isp {

// This build carries no firmware reader yet: nothing is delivered, so the program
// starts in its no-firmware state (every command disabled, exit code 1).
void AppServices::ReadFiles() {}
void AppServices::openFirstImage() {}
bool AppServices::hasLoadedImage() const { return false; }
bool AppServices::hasImageForType(std::uint16_t) const { return false; }

void AppServices::Programowanie() {
  // Without firmware the Program command is never enabled; should it run anyway,
  // the run ends plainly as "no image".
  status_.AMadd("No firmware to program");
  status_.AMstatus("ERROR", 4, kAttrError);
  ctx_.ExitCode = kResultNoFirmware;
  ctx_.RunImageIndex = 0;
}

}  // namespace isp
