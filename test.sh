#!/usr/bin/env bash
# Runs the whole test suite on the build that setup.sh made.
#   ./test.sh                 the suite on build/
#   ./test.sh --sanitize [TEST_PROGRAM...]
#       builds into build-asan/ with AddressSanitizer, UndefinedBehaviorSanitizer and
#       LeakSanitizer and runs the suite there; given test programs (test_frame_codec ...),
#       builds and runs only those
set -euo pipefail
cd "$(dirname "$0")"
# An include against the layering fails the run before any test starts.
tools/check_layers.sh
export QT_QPA_PLATFORM=offscreen

if [[ "${1:-}" != "--sanitize" ]]; then
  ctest --test-dir build --output-on-failure -j"$(nproc)" --timeout 300
  exit
fi

shift
programs=("$@")
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
sanitize="-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"
# -O1 keeps the build short and the stacks readable; asserts stay on.
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug "${launcher[@]}" \
  -DCMAKE_CXX_FLAGS_DEBUG="-g -O1" -DCMAKE_C_FLAGS_DEBUG="-g -O1" \
  -DCMAKE_CXX_FLAGS="$sanitize" -DCMAKE_C_FLAGS="$sanitize" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" >/dev/null
only=()
if ((${#programs[@]})); then
  # The programs end-to-end tests start come along.
  cmake --build build-asan -j"$(nproc)" --target isp isp-devsim isp-pack isp-permd "${programs[@]}"
  only=(-R "^($(IFS='|'; echo "${programs[*]}"))\\.")
else
  cmake --build build-asan -j"$(nproc)"
fi

export ASAN_OPTIONS="detect_leaks=1:halt_on_error=1:strict_string_checks=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export LSAN_OPTIONS="suppressions=$PWD/tests/sanitizer/leaks.supp:print_suppressions=0"
ctest --test-dir build-asan --output-on-failure -j"$(nproc)" --timeout 600 "${only[@]}"
