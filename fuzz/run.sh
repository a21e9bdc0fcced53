#!/usr/bin/env bash
# Builds the libFuzzer harnesses with clang into build-fuzz/ and runs each for
# SECONDS (default 30). New inputs go to build-fuzz/corpus/<harness>/; the checked-in
# seeds in fuzz/corpus/<harness>/ are only read. A crash leaves its input in
# build-fuzz/artifacts/ and makes the script end with 1 after all harnesses ran.
#   fuzz/run.sh [SECONDS [HARNESS...]]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-30}"
shift || true

launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
flags="-g -O1 -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"
cmake -S . -B build-fuzz -G Ninja -DISP_FUZZ=ON -DCMAKE_BUILD_TYPE=Debug "${launcher[@]}" \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_C_FLAGS_DEBUG="$flags" -DCMAKE_CXX_FLAGS_DEBUG="$flags" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" >/dev/null
cmake --build build-fuzz -j"$(nproc)" --target fuzz_harnesses

if (($#)); then harnesses=("$@"); else
  mapfile -t harnesses < <(cd fuzz && ls fuzz_*.cpp | sed 's/\.cpp$//')
fi
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
failed=()
summary=()
for h in "${harnesses[@]}"; do
  corpus=build-fuzz/corpus/$h
  mkdir -p "$corpus" build-fuzz/artifacts
  seeds=()
  [[ -d fuzz/corpus/$h ]] && seeds=("fuzz/corpus/$h")
  log=build-fuzz/$h.log
  echo "fuzz: $h for ${seconds} s"
  if build-fuzz/bin/"$h" -max_total_time="$seconds" -timeout=10 -print_final_stats=1 \
       -artifact_prefix="build-fuzz/artifacts/$h-" "$corpus" "${seeds[@]}" >"$log" 2>&1; then
    verdict=clean
  else
    verdict=FAILED
    failed+=("$h")
    tail -40 "$log"
  fi
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  summary+=("$(printf '%-26s %12s executions  %s' "$h" "${runs:-?}" "$verdict")")
done
printf '%s\n' "${summary[@]}"
((${#failed[@]} == 0))
