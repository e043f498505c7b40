#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (ASan + UBSan) into ${BUILD_DIR:-build-fuzz} and runs every one
# on a copy of its corpus (fuzz/corpus/<name>). The targets share ${1:-120} seconds of wall time: as many
# run at once as there are cores (at most 4), each for an equal part. Exits non-zero when any target
# finds a crash, a leak, a slow input (over 10 s) or runs out of memory; the input that did it is kept
# in the build folder's fuzz-artifacts/.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-120}
build=${BUILD_DIR:-$top/build-fuzz}
CC=clang-14 CXX=clang++-14 cmake -S "$top" -B "$build" -G Ninja -DWITH_FUZZ=ON -DWITH_TESTS=OFF \
  -DWITH_ASAN=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --parallel "$(nproc)" --target fuzzers

targets=()
for exe in "$build"/fuzz/fuzz_*; do
  [ -x "$exe" ] && targets+=("${exe##*/fuzz_}")
done
[ "${#targets[@]}" -gt 0 ] || { echo "fuzz: no targets built" >&2; exit 1; }
jobs=$(nproc)
[ "$jobs" -gt 4 ] && jobs=4
[ "$jobs" -gt "${#targets[@]}" ] && jobs=${#targets[@]}
rounds=$(( (${#targets[@]} + jobs - 1) / jobs ))
each=$(( seconds / rounds ))
[ "$each" -ge 5 ] || each=5
echo "fuzz: ${#targets[@]} targets, $jobs at a time, ${each}s each"

artifacts="$build/fuzz-artifacts"
mkdir -p "$artifacts"
logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT

run() {
  local name=$1 work
  work=$(mktemp -d)
  [ -d "$top/fuzz/corpus/$name" ] && cp -r "$top/fuzz/corpus/$name/." "$work/"
  local rc=0
  (cd "$build" && ASAN_OPTIONS=detect_leaks=1 LSAN_OPTIONS=suppressions="$top/scripts/lsan.supp" \
    "$build/fuzz/fuzz_$name" -max_total_time="$each" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$artifacts/$name-" "$work") >"$logs/$name.log" 2>&1 || rc=$?
  rm -rf "$work"
  echo "$rc" >"$logs/$name.rc"
}

report() {
  local name=$1 rc
  rc=$(cat "$logs/$name.rc")
  echo "fuzz: $name (${each}s): $( [ "$rc" = 0 ] && echo passed || echo "FAILED, exit $rc")"
  if [ "$rc" = 0 ]; then
    grep -E '^(stat::number_of_executed_units|stat::new_units_added|Done )' "$logs/$name.log" || true
  else
    tail -n 40 "$logs/$name.log"
  fi
}

status=0
running=()
# Reports the targets that have finished, in the order they were started.
reap() {
  local still=() r
  for r in "${running[@]}"; do
    if [ -f "$logs/$r.rc" ]; then
      report "$r"
      [ "$(cat "$logs/$r.rc")" = 0 ] || status=1
    else
      still+=("$r")
    fi
  done
  running=("${still[@]}")
}
for name in "${targets[@]}"; do
  run "$name" &
  running+=("$name")
  while [ "${#running[@]}" -ge "$jobs" ]; do
    wait -n || true
    reap
  done
done
wait
reap
exit $status
