#pragma once
// The device contract as a file: TOML, one table per group of values, each value in
// the form `isp-pack contract --print` writes and documents. A file replaces only
// the values it names; the others keep their compiled-in defaults. A value of the
// wrong size or form refuses the whole file, naming the field and its rule, so a
// contract is never half applied.
#include <optional>
#include <string>
#include <string_view>

#include "link/device_contract.h"

namespace isp {

struct ContractReading {
  std::optional<DeviceContract> contract;  // set when the file was good
  std::string error;                       // "contract file F: field: rule"
  std::string warning;                     // the file is readable by others
};

// The text of a contract file over the defaults; `name` labels errors.
ContractReading parseContract(std::string_view text, const std::string& name);
// Reads and parses the file at `path`.
ContractReading readContractFile(const std::string& path);
// The contract as a documented file (every field, with its rule in a comment).
std::string printContract(const DeviceContract& contract);

}  // namespace isp
