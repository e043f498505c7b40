#!/usr/bin/env bash
# Sets everything up, builds the utility and starts it (arguments go to the utility).
# Without a real reader attached (none, or only the virtual ones) it first starts the demo tokens: pcscd
# with the virtual readers, a simulated TX-742 in the first and a Keybox V2 in the second. The demo is
# stopped again when the utility exits.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$top/build}

"$top/scripts/setup.sh"
# Keep an existing build tree's settings (it may be the test build); a fresh one gets no tests.
if [ -f "$build/CMakeCache.txt" ]; then
  cmake -S "$top" -B "$build" >/dev/null
else
  cmake -S "$top" -B "$build" -G Ninja -DWITH_TESTS=OFF >/dev/null
fi
cmake --build "$build" --target tokarix-pin-tool --parallel "$(nproc)"
app="$build/src/tokarix-pin-tool"

# Readers other than the virtual ones; 0 when the PC/SC service is not running at all.
real_readers() {
  PYTHONPATH="$top/tests/sim" python3 - <<'EOF'
import pcsc
try:
    with pcsc.Context() as ctx:
        names = ctx.readers()
except Exception:
    names = []
print(sum(1 for n in names if not n.startswith("Virtual PCD ")))
EOF
}

help_only=false
for arg in "$@"; do
  case "$arg" in -\?|/\?) help_only=true ;; esac
done

demo_pid=""
ready=""
stop_demo() {
  if [ -n "$demo_pid" ] && kill -0 "$demo_pid" 2>/dev/null; then
    kill -TERM "$demo_pid" 2>/dev/null || true
    # It takes the cards out and stops its pcscd at once; while it still waits for the virtual readers
    # it holds nothing and may not notice, so it is killed after a while.
    for _ in $(seq 50); do
      kill -0 "$demo_pid" 2>/dev/null || break
      sleep 0.2
    done
    kill -KILL "$demo_pid" 2>/dev/null || true
    wait "$demo_pid" 2>/dev/null || true
  fi
  demo_pid=""
  [ -z "$ready" ] || rm -f "$ready"
}

if ! $help_only && [ "$(real_readers)" = 0 ]; then
  echo "run: считыватели смарт-карт не подключены; запускаются демонстрационные носители (tests/sim/demo.py)."
  ready=$(mktemp -u "${TMPDIR:-/tmp}/tarvik-demo.XXXXXX")
  python3 "$top/tests/sim/demo.py" --ready-file "$ready" &
  demo_pid=$!
  trap stop_demo EXIT
  trap 'exit 130' INT TERM
  while [ ! -f "$ready" ]; do
    if ! kill -0 "$demo_pid" 2>/dev/null; then
      wait "$demo_pid" || true
      demo_pid=""
      echo "run: демонстрационные носители не запустились; программа запускается без них." >&2
      break
    fi
    sleep 0.2
  done
  if [ -n "$demo_pid" ]; then
    echo "run: отклик администратора на вызов носителя печатает команда"
    echo "       python3 $top/tests/sim/admin_response.py \"<вызов: 8 пар шестнадцатеричных цифр>\""
    echo "run: демонстрационные носители будут остановлены при выходе из программы."
  fi
fi

status=0
"$app" "$@" || status=$?
stop_demo
exit "$status"
