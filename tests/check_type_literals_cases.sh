#!/usr/bin/env bash
# Runs tools/check_type_literals.sh over one-file source trees, one per case, and
# checks it rejects exactly the type-number decisions made outside the device
# profile. Usage: check_type_literals_cases.sh CHECKER
set -uo pipefail
source "$(dirname "$0")/check_cases.sh"

# file, the line it holds, whether the checker must accept it
cases=(
  "link/channel_timing.cpp|bool isSecondGen(std::uint16_t type) { return type >= 166 && type <= 168; }|reject"
  "link/timing.cpp|  if (in.deviceType >= 210 && in.deviceType <= 214) t = kQuickMs;|reject"
  "link/device_contract.cpp|  if (type == 46) return text;|reject"
  "engine/version_rules.cpp|  if (ps.hardwareType == 131 && ps.reportedAs != 0) conflict = true;|reject"
  "engine/version_rules.cpp|  if (44 == ps.fileRecordType) conflict = true;|reject"
  "engine/session_link.cpp|  for (std::uint16_t t = 1; t <= 262; ++t)|reject"
  "firmware/memory_blocks.cpp|bool startsAtBlock24(std::uint16_t type) { return type == 28; }|reject"
  "engine/usb_attach.cpp|constexpr std::uint16_t kSelfDownTypes[] = {159, 189};|reject"
  "engine/x.cpp|constexpr TypeRange kSomeTypes[] = {{26, 26}, {28, 28}};|reject"
  "firmware/x.cpp|constexpr DeviceType kPair[] = {174, 175};|reject"
  "sim/simulated_types.cpp|constexpr std::uint16_t kFullAutoRestart[] = {34, 53, 54};|reject"
  "engine/x.cpp|  if (typeIn(e.type(), {159, 189})) return;|reject"
  "firmware/discovery.cpp|  return p.present(174) != p.present(175);|reject"
  "engine/run_control.cpp|  if (services_.hasImageForType(199)) return false;|reject"
  "engine/x.cpp|  const DeviceProfile& p = profileOf(156);|reject"
  "engine/x.cpp|    {{22, 23}, \"1.03\"},   {{114, 115}, \"1.03\"},|reject"
  "link/device_profile.cpp|constexpr std::uint16_t kT46[] = {46};|accept"
  "link/device_profile.h|  return mappedType >= 134 ? a : b;|accept"
  "tests/test_x.cpp|  EXPECT_TRUE(type == 166);|accept"
  "tools/isp_x.cpp|  if (type == 30199) return;|accept"
  "sim/boot_loader_model.cpp|  if (t == 67) starts.push_back(text);|reject"
  "engine/x.cpp|  if (type == kRs485PanelType) return;|accept"
  "engine/x.cpp|  for (std::uint16_t t = 1; t <= kHighestDeviceType; ++t)|accept"
  "engine/x.cpp|  if (quiet >= 150) break;|accept"
  "engine/x.cpp|  if (got.size() > 64) break;|accept"
  "engine/x.cpp|  // type == 46 was the dialer, now a profile column|accept"
  "link/x.cpp|constexpr std::uint16_t kPairs[] = {0xFFD9, 0xFFB2};|accept"
  "link/x.cpp|constexpr std::uint32_t kBauds[] = {19200, 9600};|accept"
)

run_cases

# A list declared over two lines is found as well.
rm -rf "${tree:?}"/*
mkdir -p "$tree/engine"
printf 'constexpr TypeRange kMore[] = {\n    {4, 4}, {11, 12}};\n' >"$tree/engine/x.cpp"
if "$checker" "$tree" >/dev/null 2>&1; then
  echo "FAIL: a list of types over two lines is accepted"
  failures=$((failures + 1))
fi

expect_report link/timing.cpp '#include "link/timing.h"\n  if (in.deviceType >= 166) t = 1;\n' \
  "link/timing.cpp:2: type number compared with a literal"

echo "$((${#cases[@]} + 2)) cases, $failures failed"
((failures == 0))
