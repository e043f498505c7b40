#!/usr/bin/env python3
"""A long random run of the main window against the rig: tokens inserted, pulled and swapped, held by
another program (in a transaction or exclusively), reset by another program, the reader chosen with the
arrow keys, and the rig's own pcscd stopped (TERM, or KILL as in a crash) and started again, with tokens
pulled while it is down. After every step the window must show, by itself, what the chosen reader holds
as the simulated tokens know it. Not part of CI: it runs for as long as it is told.

    python3 tests/chaos/mainwin_chaos.py [--minutes 30] [--seed N] [--log FILE] [--build DIR]

Every step goes to the log as one JSON line (its action, what was expected, what was shown, how long the
display took); the end prints a summary: steps, the display's convergence (median, p99, max, by kind of
step), the displays that stayed wrong, and the window's resources (RSS, descriptors, threads) at the start
and at the end. The same seed gives the same steps. Exit code 1 when a display stayed wrong.
"""
import argparse
import json
import os
import queue
import random
import signal
import statistics
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path[:0] = [str(HERE.parent / "integration"), str(HERE.parent / "sim")]

ARGS = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
ARGS.add_argument("--minutes", type=float, default=30.0)
ARGS.add_argument("--seed", type=int, default=None)
ARGS.add_argument("--log", default=None, help="the steps as JSON lines (default: chaos-SEED.jsonl in /tmp)")
ARGS.add_argument("--build", default=None, help="the build folder (default: TARVIK_BUILD_DIR or ./build)")
ARGS.add_argument("--settle", type=float, default=20.0, help="seconds the display may take after a step")
OPTS = ARGS.parse_args()
if OPTS.build:
    os.environ["TARVIK_BUILD_DIR"] = str(Path(OPTS.build).resolve())
if OPTS.seed is None:
    # Chosen once, before the rig re-runs this script in its namespaces, so that both runs agree.
    os.environ.setdefault("TARVIK_CHAOS_SEED", str(random.SystemRandom().randrange(1 << 31)))
    OPTS.seed = int(os.environ["TARVIK_CHAOS_SEED"])

import tokens  # noqa: E402
from rig import READERS, Rig  # noqa: E402
from test_mainwin import NO_CARD, Window  # noqa: E402

UNRECOGNISED = "<носитель не опознан>"


def tries_text(value):
    """The display's words for a tries counter."""
    if value is None or value < 0:
        return "-"
    if value == 0:
        return "не активен"
    if value == 255:
        return "без ограничений"
    n, m = value & 0x0F, value >> 4
    if n == 0:
        return "заблокирован"
    text = f"{n} " + ("попытка" if n == 1 else "попытки" if n <= 4 else "попыток")
    if n != m:
        text += " осталась" if n == 1 else " осталось"
    return text


def expected_status(card):
    """(type, PIN, unblock code) as the window must show the token, from the token's own state."""
    if card is None:
        return NO_CARD, "-", "-"
    if isinstance(card, tokens.Unrecognised):
        return UNRECOGNISED, "-", "-"
    if card.name == "Keybox V4":
        return card.name, "-", "-"
    cr = card.tries(card.cr_ref)
    return card.name, tries_text(card.tries(0x05)), "административный" if cr else tries_text(card.tries(0x06))


def new_token(rnd):
    kind = rnd.choice(["tx742", "tx742", "keybox2", "tx615", "keybox4", "unrecognised"])
    tries = rnd.choice([None, 1, 2])
    if kind == "tx742":
        return tokens.Tx742(pin_tries=tries)
    if kind == "keybox2":
        return tokens.Keybox(2, pin_tries=tries)
    if kind == "tx615":
        return tokens.Tx615(pin_tries=tries)
    if kind == "keybox4":
        return tokens.Keybox(4)
    return tokens.Unrecognised()


def resources(pid):
    """RSS (kB), open descriptors and threads of a process."""
    status = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            key, _, value = line.partition(":")
            status[key] = value.strip()
    return {"rss_kb": int(status["VmRSS"].split()[0]), "fds": len(os.listdir(f"/proc/{pid}/fd")),
            "threads": int(status["Threads"])}


def percentile(values, p):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, max(0, round(p / 100.0 * len(ordered) + 0.5) - 1))]


class Chaos:
    def __init__(self, rig, window, rnd, log):
        self.rig = rig
        self.w = window
        self.rnd = rnd
        self.log = log
        self.chosen = 0
        self.results = []  # (kind, seconds or None, whether the step changed what the display must show)
        self.wrong = []
        self.shown_before = self.expected()

    def expected(self):
        return (READERS[self.chosen], *expected_status(self.rig.card(self.chosen)))

    def drain(self):
        """Takes in every state line the window wrote so far: the check starts from what it shows now."""
        while True:
            try:
                item = self.w.lines.get_nowait()
            except queue.Empty:
                return
            if len(item) == 5:
                self.w.last = item

    def check(self, kind, since, extra=None):
        """Waits for the display to show the chosen reader as its token is; records how long it took."""
        self.drain()
        want = self.expected()
        changed = want != self.shown_before
        self.shown_before = want
        entry = {"step": len(self.results), "kind": kind, "expected": want, "changed": changed, **(extra or {})}
        try:
            t, *shown = self.w.wait_for(lambda *s: tuple(s) == want, timeout=OPTS.settle)
            entry["seconds"] = round(max(0.0, t - since), 3)
        except AssertionError:
            entry["seconds"] = None
            entry["shown"] = self.w.last[1:] if self.w.last else None
            # Wrong for longer than a display may take: does it ever come right by itself?
            try:
                t, *_ = self.w.wait_for(lambda *s: tuple(s) == want, timeout=60.0)
                entry["recovered_after"] = round(t - since, 3)
            except AssertionError:
                entry["recovered_after"] = None
            self.wrong.append(entry)
            print(f"WRONG: {json.dumps(entry, ensure_ascii=False)}", flush=True)
        self.results.append((kind, entry["seconds"], changed))
        self.log.write(json.dumps(entry, ensure_ascii=False) + "\n")
        self.log.flush()
        if entry["seconds"] is None and entry.get("recovered_after") is None:
            self.resync()

    def resync(self):
        """After a display that stayed wrong: choose the reader again by hand, as a user would."""
        other = 1 - self.chosen
        self.w.key("Down" if other > self.chosen else "Up")
        self.w.key("Down" if self.chosen > other else "Up")

    # --- steps ---

    def step_insert(self, i):
        card = new_token(self.rnd)
        self.rig.insert(card, reader=i, wait=False)
        self.check("insert", self.rig.slot(i).connected_at, {"reader": i, "token": card.name})

    def step_remove(self, i):
        self.rig.remove(i, wait=False)
        self.check("remove", time.monotonic(), {"reader": i})

    def step_swap(self, i):
        # Only once pcscd saw the token leave: the virtual reader's driver does not notice a token
        # replaced between two of pcscd's presence checks, and pcscd then reports the old ATR.
        self.rig.remove(i)
        card = new_token(self.rnd)
        self.rig.insert(card, reader=i, wait=False)
        self.check("swap", self.rig.slot(i).connected_at, {"reader": i, "token": card.name})

    def step_choose(self):
        other = 1 - self.chosen
        self.w.key("Down" if other > self.chosen else "Up")
        self.chosen = other
        self.check("choose", time.monotonic(), {"reader": other})

    def step_hold(self, i):
        seconds = round(self.rnd.uniform(0.5, 3.0), 2)
        transaction = self.rnd.random() < 0.5
        try:
            holder = self.rig.hold_in_other_process(i, seconds, transaction=transaction)
        except RuntimeError:
            return  # the window held the token at that moment: another step
        if i != self.chosen and self.rnd.random() < 0.6:
            self.w.key("Down" if i > self.chosen else "Up")  # read while it is held
            self.chosen = i
        holder.wait(30)
        for stream in (holder.stdout, holder.stderr):
            stream.close()
        self.check("hold", time.monotonic(), {"reader": i, "seconds": seconds, "transaction": transaction})

    def step_reset(self, i):
        try:
            self.rig.reset_card_from_other_process(i)
        except RuntimeError:
            return  # held by the window's reading at that moment
        self.check("reset", time.monotonic(), {"reader": i})

    def step_restart(self):
        sig = self.rnd.choice([signal.SIGTERM, signal.SIGKILL])
        down = round(self.rnd.uniform(0.3, 4.0), 2)
        pulled = [i for i in range(2) if self.rig.card(i) is not None and self.rnd.random() < 0.25]
        stopped = time.monotonic()
        self.rig.stop_pcscd(sig)
        for i in pulled:
            self.rig.remove(i, wait=False)
        time.sleep(max(0.0, down - (time.monotonic() - stopped)))
        # From pcscd's start: its own start-up (until it lists the readers) is counted in.
        started = time.monotonic()
        self.rig.start_pcscd()
        self.check("restart", started, {"signal": sig.name, "down": down, "pulled": pulled})

    def run(self, until):
        while time.monotonic() < until:
            i = self.rnd.randrange(2)
            full = self.rig.card(i) is not None
            kind = self.rnd.choices(["slot", "choose", "hold", "reset", "restart"], [10, 3, 3, 2, 2])[0]
            if kind == "slot":
                if not full:
                    self.step_insert(i)
                elif self.rnd.random() < 0.5:
                    self.step_remove(i)
                else:
                    self.step_swap(i)
            elif kind == "choose":
                self.step_choose()
            elif kind == "hold" and full:
                self.step_hold(i)
            elif kind == "reset" and full:
                self.step_reset(i)
            elif kind == "restart":
                self.step_restart()
            time.sleep(self.rnd.uniform(0.0, 1.5))


def summary(results, wrong, start_res, end_res, seed, minutes):
    lines = [f"seed {seed}, {minutes:.1f} min, {len(results)} steps checked"]
    by_kind = {}
    for kind, s, _ in results:
        by_kind.setdefault(kind, []).append(s)
    changes = [s for _, s, changed in results if changed]
    for kind, values in [("all", [s for _, s, _ in results]), ("changes", changes)] + sorted(by_kind.items()):
        ok = [v for v in values if v is not None]
        if ok:
            lines.append(f"  {kind:8} n={len(values):4}  median {statistics.median(ok):.3f} s  "
                         f"p99 {percentile(ok, 99):.3f} s  max {max(ok):.3f} s  wrong {len(values) - len(ok)}")
    lines.append(f"displays that stayed wrong past {OPTS.settle:.0f} s: {len(wrong)}")
    for w in wrong:
        lines.append("  " + json.dumps(w, ensure_ascii=False))
    lines.append(f"window at start: {start_res}")
    lines.append(f"window at end:   {end_res}")
    return "\n".join(lines)


def main():
    rnd = random.Random(OPTS.seed)
    log_path = OPTS.log or f"/tmp/chaos-{OPTS.seed}.jsonl"
    os.environ.setdefault("QT_QPA_PLATFORM", "offscreen")
    began = time.monotonic()
    with open(log_path, "w") as log, Rig(f"chaos run (seed {OPTS.seed})") as rig:
        rig.require_own_pcscd()
        w = Window(rig)
        try:
            w.wait_for(lambda r, t, p, k: r == READERS[0] and t == NO_CARD)
            start_res = resources(w.proc.pid)
            chaos = Chaos(rig, w, rnd, log)
            chaos.run(began + OPTS.minutes * 60.0)
            rig.remove_all()
            chaos.check("end", time.monotonic())
            # The card work's threads that ended their jobs go after 30 s without another.
            time.sleep(35.0)
            end_res = resources(w.proc.pid)
        finally:
            w.close()
    text = summary(chaos.results, chaos.wrong, start_res, end_res, OPTS.seed, (time.monotonic() - began) / 60)
    print(text)
    print(f"log: {log_path}")
    return 1 if chaos.wrong else 0


if __name__ == "__main__":
    sys.exit(main())
