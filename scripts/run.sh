#!/usr/bin/env bash
# Sets everything up, builds and starts the utility.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/setup.sh"
BUILD_DIR=${BUILD_DIR:-$top/build} "$top/scripts/build.sh" -DWITH_TESTS=OFF
build=${BUILD_DIR:-$top/build}
exec "$build/src/tokarix-pin-tool" "$@"
