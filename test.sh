#!/usr/bin/env bash
# Runs the whole test suite on the build that setup.sh made.
set -euo pipefail
cd "$(dirname "$0")"
# An include against the layering fails the run before any test starts.
tools/check_layers.sh
export QT_QPA_PLATFORM=offscreen
ctest --test-dir build --output-on-failure -j"$(nproc)" --timeout 300
# The Debian package: built, unpacked into a scratch root, its programs run from there.
tools/check_package.sh build
