#!/usr/bin/env bash
# Runs the whole test suite on the build that setup.sh made.
set -euo pipefail
cd "$(dirname "$0")"
export QT_QPA_PLATFORM=offscreen
ctest --test-dir build --output-on-failure -j"$(nproc)" --timeout 300
