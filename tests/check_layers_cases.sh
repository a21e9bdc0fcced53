#!/usr/bin/env bash
# Runs tools/check_layers.sh over one-file source trees, one per case, and checks
# it passes exactly the includes the layering allows. Usage: check_layers_cases.sh CHECKER
set -uo pipefail
source "$(dirname "$0")/check_cases.sh"

# file, the line it holds, whether the checker must accept it
cases=(
  "link/timing.h|#include \"firmware/firmware_set.h\"|reject"
  "sim/device_family.h|#include \"engine/memory_blocks.h\"|reject"
  "platform/clock.h|#include \"link/serial_link.h\"|reject"
  "engine/compare.cpp|#include \"app/main_window.h\"|reject"
  "engine/engine.h|#include \"sim/line.h\"|reject"
  "app/main.cpp|#include \"sim/line.h\"|reject"
  "firmware/x.cpp|  #  include <engine/engine.h>|reject"
  "firmware/payload_cipher.h|#include \"link/device_contract.h\"|accept"
  "sim/loader_memory.h|#include \"firmware/firmware_set.h\"|accept"
  "engine/compare.cpp|#include \"firmware/memory_blocks.h\"|accept"
  "app/main.cpp|#include \"engine/isp_context.h\"|accept"
  "link/channel.h|#include \"link/image_kind.h\"|accept"
  "tools/isp_pack.cpp|#include \"engine/memory_blocks.h\"|accept"
  "tests/test_x.cpp|#include \"app/main_window.h\"|accept"
  "link/x.cpp|#include <openssl/evp.h>|accept"
  "link/x.cpp|// #include \"engine/engine.h\" would pull the updater in|accept"
  "engine/boot_entry.cpp|#include \"link/contract_defaults.h\"|reject"
  "tools/isp_pack.cpp|#include \"link/contract_defaults.h\"|reject"
  "link/device_contract.cpp|#include \"link/contract_defaults.h\"|accept"
  "tests/test_x.cpp|#include \"link/contract_defaults.h\"|accept"
)

run_cases

expect_report link/timing.h '#pragma once\n#include "firmware/firmware_set.h"\n' \
  "link/timing.h:2: link/ must not include firmware/"

echo "${#cases[@]} cases, $failures failed"
((failures == 0))
