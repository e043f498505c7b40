#!/usr/bin/env bash
# Sets everything up, builds, and runs every test: unit, window and integration (pcscd + virtual readers).
# Arguments go to cmake's configure step; those after "--" go to ctest (e.g. -- -R integration_test_faults).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
configure=()
while [ $# -gt 0 ] && [ "$1" != "--" ]; do
  configure+=("$1")
  shift
done
[ $# -gt 0 ] && shift
"$top/scripts/setup.sh"
"$top/scripts/build.sh" "${configure[@]}"
build=${BUILD_DIR:-$top/build}
cd "$build"
# As many busy tests as cores (the "cores" resource of tests/CMakeLists.txt); the waiting integration tests
# fill up to 8 jobs beside them on a small machine. The option that hands ctest the resource file is taken
# from its own help: a ctest without one (before 3.16) runs one test per core, as it would otherwise run
# the busy tests unbounded.
cores=$(nproc)
jobs=$cores
resources=()
option=$(ctest --help | grep -o -e '--resource-[a-z]*-file' | head -n 1 || true)
if [ -n "$option" ]; then
  jobs=$(( cores < 8 ? 8 : cores ))
  printf '{"version": {"major": 1, "minor": 0}, "local": [{"cores": [{"id": "0", "slots": %d}]}]}\n' "$cores" \
    >"$build/cores.json"
  resources=("$option" "$build/cores.json")
fi
ctest --output-on-failure --no-tests=error --parallel "$jobs" "${resources[@]}" --timeout 900 "$@"
