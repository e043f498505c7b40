"""Start-up to the first status shown: from starting the utility's windows (bench_window_probe, built as
the program builds them) with a token in the first reader to the display showing the token's type and
counters, beside a minimal Qt Widgets program that shows one window (bench_window_minimal), alternating
runs in one session. Also the utility's first paint of its window, and where the utility's start-up time
goes: the probe with --split, which builds the windows one by one and time-stamps each step.

    python3 bench/startup.py [--build build] [--runs 15]
    xvfb-run -a -s '-screen 0 1280x1024x24' python3 bench/startup.py --platform xcb   # on an X server
"""
import os
import statistics
import time

from benchrig import Lines, Rig, fmt, parse_args, program, stats, tokens


def main():
    a = parse_args(__doc__, runs=(int, 15, "runs of each program"),
                   platform=(str, "offscreen", "Qt platform of both programs (offscreen, or xcb on a display)"))
    os.environ["QT_QPA_PLATFORM"] = a.platform
    probe = program(a.build, "bench_window_probe")
    minimal = program(a.build, "bench_window_minimal")
    paint, status, floor = [], [], []
    splits = {}
    with Rig("bench startup") as rig:
        rig.insert(tokens.Tx742(), 0)
        for i in range(a.runs + 1):
            t0 = time.monotonic()
            p = Lines([probe, "--exit-on-status"])
            _, l1 = p.wait(lambda l: l.startswith("PAINT "))
            _, l2 = p.wait(lambda l: l.startswith("STATUS ") and "TX-742" in l and "..." not in l)
            p.proc.wait(30)
            t1 = time.monotonic()
            m = Lines([minimal])
            _, l3 = m.wait(lambda l: l.startswith("PAINT "))
            m.proc.wait(30)
            if i == 0:
                continue  # the first run fills the caches
            paint.append(int(l1.split()[1]) / 1e9 - t0)
            status.append(int(l2.split()[1]) / 1e9 - t0)
            floor.append(int(l3.split()[1]) / 1e9 - t1)
        for i in range(a.runs + 1):
            t0 = time.monotonic()
            p = Lines([probe, "--exit-on-status", "--split"])
            steps = [("process started", t0)]
            while True:
                _, line = p.wait(lambda l: l.startswith(("SPLIT ", "STATUS ")))
                t = int(line.split()[1]) / 1e9
                if line.startswith("SPLIT "):
                    steps.append((line.split(" ", 2)[2], t))
                elif "TX-742" in line and "..." not in line:
                    steps.append(("first status painted", t))
                    break
            p.proc.wait(30)
            if i == 0:
                continue
            for (_, before), (step, at) in zip(steps, steps[1:]):
                splits.setdefault(step, []).append(at - before)
    print(f"Qt platform {a.platform}")
    print(f"{'utility: window painted':34} {fmt(stats(paint))}")
    print(f"{'utility: first status shown':34} {fmt(stats(status))}")
    print(f"{'minimal Qt Widgets window':34} {fmt(stats(floor))}")
    print(f"ratio first status / minimal window  {stats(status)['median'] / stats(floor)['median']:.2f}")
    print(f"ratio window painted / minimal window  {stats(paint)['median'] / stats(floor)['median']:.2f}")
    print("where the utility's start goes (medians of the split runs, each step from the one before):")
    for step, values in splits.items():
        print(f"  {step:70} {statistics.median(values) * 1000:6.1f} ms")


if __name__ == "__main__":
    main()
