#!/usr/bin/env bash
# Runs the whole suite (scripts/test.sh) again and again on a few cores kept busy by CPU hogs of our own,
# to bring out the tests that depend on what runs beside them. Keeps the output of every failed run and
# prints how often each test failed.
#
#   scripts/soak-tests.sh [-n RUNS] [-a RUNS] [-c CPUS] [-k HOGS] [-o DIR] [-l] [-- CTEST ARGUMENTS]
#
#   -n RUNS   runs of the suite (default 10)
#   -a RUNS   runs of the sanitizer suite (build-asan) after those (default 0)
#   -c CPUS   the cores everything is pinned to, as taskset takes them (default 0,1: CI's two cores)
#   -k HOGS   busy loops beside each run (default one per core of -c)
#   -o DIR    where the logs and the table go (default /tmp/soak-<time>)
#   -l        every pcscd of the integration tests logs at debug level (no APDUs); kept for failed runs
#   after --  arguments for ctest, e.g. -- -R integration_test_faults to hunt in one test
#
# Each run's log is DIR/<suite>-<n>.log, kept only when the run failed (with ctest's LastTest.log beside
# it, and with -l the pcscd logs in DIR/<suite>-<n>.pcscd); DIR/runs.tsv has every run's exit code and wall
# time; DIR/table.txt the failures per test.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
runs=10
asan_runs=0
cpus=0,1
hogs=
out=/tmp/soak-$(date +%Y%m%d-%H%M%S)
pcscd_logs=
while getopts "n:a:c:k:o:lh" opt; do
  case $opt in
    n) runs=$OPTARG ;;
    a) asan_runs=$OPTARG ;;
    c) cpus=$OPTARG ;;
    k) hogs=$OPTARG ;;
    o) out=$OPTARG ;;
    l) pcscd_logs=yes ;;
    *) sed -n '2,17p' "$0" | sed 's/^# \{0,1\}//'; exit 2 ;;
  esac
done
shift $((OPTIND - 1))
[ "${1:-}" = "--" ] && shift
ctest_args=("$@")
[ -n "$hogs" ] || hogs=$(taskset -c "$cpus" nproc)
mkdir -p "$out"
printf 'suite\trun\texit\tseconds\n' >"$out/runs.tsv"

hog_pids=()
stop_hogs() {
  for pid in "${hog_pids[@]}"; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  hog_pids=()
}
trap stop_hogs EXIT

# suite name, build folder, configure arguments...
soak() {
  local suite=$1 build=$2 count=$3
  shift 3
  [ "$count" -gt 0 ] || return 0
  # Built once beforehand without the hogs, so that the first run times the same as the others.
  echo "soak: building $suite in $build"
  BUILD_DIR=$build taskset -c "$cpus" "$top/scripts/build.sh" "$@" >"$out/$suite-build.log" 2>&1 ||
    { cat "$out/$suite-build.log"; exit 1; }
  local i start rc seconds log
  for ((i = 1; i <= count; i++)); do
    for ((h = 0; h < hogs; h++)); do
      taskset -c "$cpus" bash -c 'while :; do :; done' &
      hog_pids+=($!)
    done
    log=$out/$suite-$i.log
    logs=()
    [ -z "$pcscd_logs" ] || logs=("TARVIK_PCSCD_LOG_DIR=$out/$suite-$i.pcscd")
    start=$(date +%s%N)
    rc=0
    env "${logs[@]}" BUILD_DIR="$build" taskset -c "$cpus" "$top/scripts/test.sh" "$@" -- "${ctest_args[@]}" \
      >"$log" 2>&1 || rc=$?
    seconds=$((($(date +%s%N) - start + 500000000) / 1000000000))
    stop_hogs
    printf '%s\t%d\t%d\t%d\n' "$suite" "$i" "$rc" "$seconds" >>"$out/runs.tsv"
    if [ "$rc" -eq 0 ]; then
      rm -rf "$log" "$out/$suite-$i.pcscd"
      echo "soak: $suite run $i/$count passed in $seconds s"
    else
      cp "$build/Testing/Temporary/LastTest.log" "$out/$suite-$i.LastTest.log" 2>/dev/null || true
      echo "soak: $suite run $i/$count FAILED (exit $rc) in $seconds s: $log"
    fi
  done
}

soak suite "${BUILD_DIR:-$top/build}" "$runs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 LSAN_OPTIONS=suppressions=$top/scripts/lsan.supp \
  soak asan "$top/build-asan" "$asan_runs" -DWITH_ASAN=ON -DCMAKE_BUILD_TYPE=Debug -DWITH_BENCH=OFF

# The table: per suite, the ctest tests that failed and, under each, the failing cases their output names
# (unittest's FAIL/ERROR lines, GoogleTest's [  FAILED  ], QtTest's FAIL!).
python3 - "$out" <<'EOF' | tee "$out/table.txt"
import collections, csv, re, sys
from pathlib import Path

out = Path(sys.argv[1])
status = re.compile(r"^\s*\d+/\d+ Test\s+#\d+: (\S+) \.+\s*(\**[^\d]+?)\s+[\d.]+ sec")
cases = [re.compile(r"^(?:FAIL|ERROR): (test\w*) \(([\w.]+)\)(.*)$"),
         re.compile(r"^\[  FAILED  \] ([\w/.]+)(?: \(\d+ ms\))?$"),
         re.compile(r"^FAIL!  : ([\w:]+\([^)]*\))")]
rows = list(csv.DictReader((out / "runs.tsv").open(), delimiter="\t"))
for suite in dict.fromkeys(r["suite"] for r in rows):
    done = [r for r in rows if r["suite"] == suite]
    secs = sorted(int(r["seconds"]) for r in done)
    failed = [r for r in done if r["exit"] != "0"]
    print(f"{suite}: {len(done)} runs, {len(failed)} failed; wall time {secs[0]}-{secs[-1]} s, "
          f"median {secs[len(secs) // 2]} s")
    tests = collections.Counter()
    inner = collections.defaultdict(collections.Counter)
    for r in failed:
        log = out / f"{suite}-{r['run']}.log"
        seen, current = set(), None
        for line in log.read_text(errors="replace").splitlines():
            m = status.match(line)
            if m:
                current = m.group(1) if m.group(2).startswith("*") else None
                if current:
                    seen.add((current, None))
                continue
            for c in cases:
                m = c.match(line)
                if m and current:
                    name = m.group(1)
                    if c is cases[0]:  # "test_x (module.Class.test_x) [sub-test]", or without the name
                        where = m.group(2) if m.group(2).endswith("." + name) else f"{m.group(2)}.{name}"
                        name = where + m.group(3)
                    seen.add((current, name.strip()))
        if not seen:
            seen.add((f"(no test failed: exit {r['exit']}, see {log.name})", None))
        for test, case in seen:
            (tests.update([test]) if case is None else inner[test].update([case]))
    for test, n in tests.most_common():
        print(f"  {n:3d}  {test}")
        for case, k in inner[test].most_common():
            print(f"  {k:3d}      {case}")
EOF
