"""What the rig benchmarks share: paths, the rig, a program whose output lines are time-stamped on
arrival, statistics. Run the benchmarks from the source tree after a build:

    python3 bench/reaction.py [--build build] [--against OTHER_BUILD]

With --against, each benchmark runs the programs of both builds in turns (A, B, A, B ...) in the one run,
so that a drift of the machine's load hits both, and prints each build's figures and their ratio.
"""
import argparse
import os
import queue
import statistics
import subprocess
import sys
import threading
import time
from pathlib import Path

SOURCE_DIR = Path(__file__).resolve().parent.parent
sys.path[:0] = [str(SOURCE_DIR / "tests" / "sim"), str(SOURCE_DIR / "tests" / "integration")]

import rig  # noqa: E402  (this process now runs in namespaces of its own, where they can be made)
import tokens  # noqa: E402,F401
import vpcd  # noqa: E402,F401
from rig import READERS  # noqa: E402,F401


def Rig(purpose, **kw):
    """The rig of a benchmark: pcscd, the readers and the tokens of its own, and the machine-wide lock
    besides, so that no other benchmark, demo or rig of the machine's pcscd runs beside it."""
    return rig.Rig(purpose, exclusive=True, **kw)


def parse_args(description, **extra):
    p = argparse.ArgumentParser(description=description)
    p.add_argument("--build", default=os.environ.get("TARVIK_BUILD_DIR", str(SOURCE_DIR / "build")),
                   help="build directory (default: build)")
    p.add_argument("--against", default=None, metavar="BUILD",
                   help="a second build directory, measured in turns with the first in the same run")
    for name, (kind, default, text) in extra.items():
        p.add_argument("--" + name.replace("_", "-"), type=kind, default=default, help=text)
    a = p.parse_args()
    os.environ["TARVIK_BUILD_DIR"] = a.build
    return a


def builds(a):
    """(label, build directory) of each build measured: the build alone, or A (--build) and B (--against)."""
    if not a.against:
        return [("", a.build)]
    return [("A", a.build), ("B", a.against)]


def label(name, tag):
    return f"{name} [{tag}]" if tag else name


def program(build, name):
    for sub in ("bench", "src", "tests", ""):
        p = Path(build) / sub / name
        if p.is_file():
            return str(p)
    raise SystemExit(f"{name} is not built under {build}")


class Lines:
    """A running program; each stdout line is kept with the CLOCK_MONOTONIC time it arrived."""

    def __init__(self, args, env=None, pty=False):
        e = dict(os.environ)
        e.setdefault("QT_QPA_PLATFORM", "offscreen")
        e.update(env or {})
        self.q = queue.Queue()
        if pty:
            # Programs that buffer their output when it is not a terminal get one.
            import pty as ptymod
            master, slave = ptymod.openpty()
            self.proc = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=slave, stderr=subprocess.DEVNULL,
                                         env=e)
            os.close(slave)
            stream = os.fdopen(master, "r", errors="replace")
        else:
            self.proc = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                         stderr=subprocess.DEVNULL, text=True, env=e)
            stream = self.proc.stdout
        threading.Thread(target=self._pump, args=(stream,), daemon=True).start()

    def _pump(self, stream):
        try:
            for line in stream:
                self.q.put((time.monotonic(), line.rstrip("\r\n")))
        except OSError:
            pass
        self.q.put((time.monotonic(), None))

    def wait(self, predicate, timeout=20.0):
        """Returns (arrival time, line) of the first line for which predicate(line) holds."""
        deadline = time.monotonic() + timeout
        while True:
            try:
                t, line = self.q.get(timeout=max(0.01, deadline - time.monotonic()))
            except queue.Empty:
                line = ""
                t = time.monotonic()
            if line is None:
                raise RuntimeError(f"{self.proc.args[0]} ended")
            if line and predicate(line):
                return t, line
            if time.monotonic() >= deadline:
                raise TimeoutError(f"no matching line from {self.proc.args[0]}")

    def drain(self):
        while not self.q.empty():
            self.q.get_nowait()

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


def stats(values):
    v = sorted(values)
    return {"n": len(v), "median": statistics.median(v), "min": v[0], "max": v[-1],
            "p90": v[min(len(v) - 1, int(0.9 * (len(v) - 1) + 0.5))]}


def fmt(s, unit="ms", scale=1000.0):
    return (f"median {s['median'] * scale:7.1f} {unit}  p90 {s['p90'] * scale:7.1f}  "
            f"min {s['min'] * scale:7.1f}  max {s['max'] * scale:7.1f}  (n={s['n']})")
