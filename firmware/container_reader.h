#pragma once
// OpenFile: the one way an image gets into the working image — from an entry of the
// container appended to the executable, from a slot, or from a built-in resource.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "firmware/container_index.h"
#include "firmware/device_catalogue.h"
#include "firmware/firmware_host.h"
#include "firmware/firmware_set.h"
#include "firmware/resource_images.h"
#include "firmware/service_marker.h"
#include "link/device_contract.h"

namespace isp {

struct ReaderEnvironment {
  std::string executablePath;          // the running program (the container's file)
  std::vector<std::string> arguments;  // command line, without the program name
  const ResourceImages* resources = nullptr;
  const ServiceMarker* serviceMarker = nullptr;
  DeviceContract contract;  // the container cipher's starting values
};

// Why an entry of the container could not be loaded, for the operator: which entry
// and what is wrong with it.
struct EntryDamage {
  int entry = 0;        // from 1, in the container's order
  std::string problem;  // "truncated (...)", "checksum (...)" or "format (...)"
  std::string text() const;
};

class ContainerReader {
 public:
  ContainerReader(FirmwareSet& set, DeviceCatalogue& catalogue, FirmwareHost& host, ReaderEnvironment env);

  // resourceName non-empty: that built-in image of resourceSize bytes. Otherwise the
  // slot of requestedType, or (type 0) container entry RunImageIndex. The outcome
  // shows in the firmware set; failures leave RunImageIndex 0.
  void OpenFile(const std::string& resourceName, std::int32_t resourceSize, DeviceType requestedType);

  // A fatal firmware-set error ended the program.
  bool terminated() const { return terminated_; }

  // The container entry the last load failed on, and why; empty after any other
  // outcome (a good load, the end of the container, a slot or resource load).
  const std::optional<EntryDamage>& damage() const { return damage_; }

  // Sets the version label unless KeepCaption holds.
  void setVersionLabel(const std::string& text);

 private:
  struct Load {
    bool error = false;
    bool fromSlot = false;
    bool fromResource = false;
  };
  bool loadResource(const std::string& name, std::int32_t size);
  // False when the load ended without a message.
  bool loadFromFileOrSlot(DeviceType requestedType, Load& load);
  bool readEntryPayload(const EntryLocation& where, const ProgramFile& file);
  bool checkRecordFits() const;
  void identify();
  void complete(const Load& load);
  void fatal(const std::string& message);
  ProgramFile* openProgramFile();

  FirmwareSet& set_;
  DeviceCatalogue& catalogue_;
  FirmwareHost& host_;
  ReaderEnvironment env_;
  ContainerIndex index_;
  ProgramFile file_;
  bool terminated_ = false;
  // The entry being read in this load (0: none) and what went wrong with it.
  int entryNumber_ = 0;
  std::string problem_;
  std::optional<EntryDamage> damage_;
};

}  // namespace isp
