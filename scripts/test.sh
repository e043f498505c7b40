#!/usr/bin/env bash
# Sets everything up, builds, and runs every test: unit, window and integration (pcscd + virtual readers).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/setup.sh"
"$top/scripts/build.sh" "$@"
build=${BUILD_DIR:-$top/build}
cd "$build"
ctest --output-on-failure --no-tests=error --parallel "$(nproc)" --timeout 900
