#!/usr/bin/env bash
# Runs the whole test suite on the build that setup.sh made.
#   ./test.sh                 the suite on build/, screenshots of the windows (build/screenshots),
#                             the Debian package check, a subset of
#                             the suite under the sanitizers and every fuzzing harness
#                             for 15 seconds (what CI runs)
#   ./test.sh --quick         only the suite on build/, the screenshots and the package check
#   ./test.sh --long          only the family table, every serial family against a device
#                             in real time: at its largest image, against the slowest
#                             device the updater's time-outs allow, and against one of
#                             random lawful pace (about three hours on two cores)
#   ./test.sh --sanitize [TEST_PROGRAM...]
#       builds into build-asan/ with AddressSanitizer, UndefinedBehaviorSanitizer and
#       LeakSanitizer and runs the suite there; given test programs (test_frame_codec ...),
#       builds and runs only those
set -euo pipefail
cd "$(dirname "$0")"
# The sanitized and fuzzing builds reuse what a clone built before (see setup.sh).
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$PWD}" CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-1}"
# An include against the layering fails the run before any test starts.
tools/check_layers.sh
# So does a decision by a device-type number outside the device profile.
tools/check_type_literals.sh
export QT_QPA_PLATFORM=offscreen

sanitized() {
  local programs=("$@") launcher=() only=()
  command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
  local sanitize="-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"
  # -O1 keeps the build short and the stacks readable; asserts stay on.
  cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug "${launcher[@]}" \
    -DCMAKE_CXX_FLAGS_DEBUG="-g -O1" -DCMAKE_C_FLAGS_DEBUG="-g -O1" \
    -DCMAKE_CXX_FLAGS="$sanitize" -DCMAKE_C_FLAGS="$sanitize" \
    -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" >/dev/null
  if ((${#programs[@]})); then
    # The programs end-to-end tests start come along.
    cmake --build build-asan -j"$(nproc)" --target isp isp-devsim isp-pack isp-permd "${programs[@]}"
    only=(-R "^($(IFS='|'; echo "${programs[*]}"))\\.")
  else
    cmake --build build-asan -j"$(nproc)"
  fi
  ASAN_OPTIONS="detect_leaks=1:halt_on_error=1:strict_string_checks=1" \
  UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
  LSAN_OPTIONS="suppressions=$PWD/tests/sanitizer/leaks.supp:print_suppressions=0" \
    ctest --test-dir build-asan --output-on-failure -j"$(nproc)" --timeout 600 "${only[@]}"
}

mode="${1:-}"
if [[ "$mode" == "--long" ]]; then
  # The rows depend on ISP_E2E_LONG when the table is listed, which ctest does only once
  # per build: the programs run here directly, the table in shards side by side.
  export ISP_E2E_LONG=1
  export ISP_E2E_TRACE_DIR="${ISP_E2E_TRACE_DIR:-$PWD/build/e2e-traces}"
  mkdir -p "$ISP_E2E_TRACE_DIR"
  # The rows mostly wait for their devices in real time: three per core keep the
  # processors far from busy (ISP_LONG_SHARDS sets another number).
  shards=${ISP_LONG_SHARDS:-$((3 * $(nproc)))} pids=() failed=0
  for ((i = 0; i < shards; ++i)); do
    GTEST_TOTAL_SHARDS=$shards GTEST_SHARD_INDEX=$i build/bin/test_e2e_families --gtest_filter='Serial/*' \
      >"build/long-families-$i.log" 2>&1 &
    pids+=($!)
  done
  build/bin/test_e2e_pace || failed=1
  for p in "${pids[@]}"; do wait "$p" || failed=1; done
  grep -h '^matrix:\|FAILED' build/long-families-*.log || true
  exit "$failed"
fi
if [[ "$mode" == "--sanitize" ]]; then
  shift
  sanitized "$@"
  exit
fi

# A failing end-to-end test leaves its simulated devices' traces here (CI keeps them).
export ISP_E2E_TRACE_DIR="${ISP_E2E_TRACE_DIR:-$PWD/build/e2e-traces}"
mkdir -p "$ISP_E2E_TRACE_DIR"
# How long each stage took, so the run's length can be kept in check from its log.
took() { echo "test.sh: $1 took $((SECONDS - stage_start)) s"; stage_start=$SECONDS; }
stage_start=$SECONDS
ctest --test-dir build --output-on-failure -j"$(nproc)" --timeout 300
took "the suite"
# The windows as a technician sees them, kept for a look by eye (about 20 seconds). Taking
# away a port's permission needs root; without a display server the screenshots are skipped.
if [[ $(id -u) == 0 ]] && command -v Xvfb xdotool xwd xwdtopnm pnmtopng >/dev/null; then
  tools/screenshots.sh build/screenshots || echo "test.sh: the screenshots could not all be taken" >&2
fi
# The Debian package: built, unpacked into a scratch root, its programs run from there.
tools/check_package.sh build
took "the screenshots and the package check"
[[ "$mode" == "--quick" ]] && exit

# The whole suite under the sanitizers takes longer to build than everything else here
# on two cores; this subset has tests of every layer and end-to-end runs of the real
# programs.
sanitized test_platform test_scrambler test_frame_codec test_container_reader \
  test_permission_server test_version_rules test_sim_faults test_app_main_window \
  test_e2e_devsim test_e2e_session
took "the sanitized subset"
fuzz/run.sh 15
took "the fuzzing harnesses"
