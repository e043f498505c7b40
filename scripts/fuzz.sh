#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (ASan + UBSan) into ${BUILD_DIR:-build-fuzz} and runs each for
# ${1:-120} seconds on a copy of its corpus (fuzz/corpus/<name>). Exits non-zero on any crash.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-120}
build=${BUILD_DIR:-$top/build-fuzz}
CC=clang-14 CXX=clang++-14 cmake -S "$top" -B "$build" -G Ninja -DWITH_FUZZ=ON -DWITH_TESTS=OFF \
  -DWITH_ASAN=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --parallel "$(nproc)"
status=0
for exe in "$build"/fuzz/fuzz_*; do
  [ -x "$exe" ] || continue
  name=${exe##*/fuzz_}
  work=$(mktemp -d)
  [ -d "$top/fuzz/corpus/$name" ] && cp -r "$top/fuzz/corpus/$name/." "$work/"
  echo "fuzz: $name for ${seconds}s"
  if ! (cd "$build" && ASAN_OPTIONS=detect_leaks=1 LSAN_OPTIONS=suppressions="$top/scripts/lsan.supp" "$exe" -max_total_time="$seconds" -timeout=10 \
        -rss_limit_mb=2048 -print_final_stats=1 "$work" 2>&1 | tail -n 25); then
    status=1
  fi
  rm -rf "$work"
done
exit $status
