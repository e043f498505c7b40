"""Idle CPU per minute of the utility with a token present in the selected reader (its 500 ms presence
poll), beside pcsc_scan idle on the same rig, measured side by side over the same minute; then each alone
to see what each costs pcscd.

    python3 bench/idle_cpu.py [--build build] [--seconds 60]
    python3 bench/idle_cpu.py --build A --against B [--seconds 60] [--runs 3]
"""
import os
import statistics
import subprocess
import time

from benchrig import Lines, Rig, builds, label, parse_args, program, tokens

TICK = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid, threads_live=True):
    """CPU time of a process. Long-lived threads: the sum of their scheduler run times (ns); a process
    whose threads come and go (pcscd: one per client): utime + stime in clock ticks (10 ms steps)."""
    if threads_live:
        total = 0
        for t in os.listdir(f"/proc/{pid}/task"):
            try:
                with open(f"/proc/{pid}/task/{t}/schedstat") as f:
                    total += int(f.read().split()[0])
            except OSError:
                pass
        return total / 1e9
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK


def pcscd_pid(rig):
    if rig.service.proc is not None:
        return rig.service.proc.pid
    r = subprocess.run(["pgrep", "-x", "pcscd"], capture_output=True, text=True)
    return int(r.stdout.split()[0]) if r.stdout.split() else None


def measure(pids, seconds):
    before = {k: cpu_seconds(p, k != "pcscd") for k, p in pids.items() if p}
    time.sleep(seconds)
    return {k: (cpu_seconds(pids[k], k != "pcscd") - v) * 60.0 / seconds for k, v in before.items()}


def phase_cpu(tool, with_scan, daemon, seconds):
    """CPU per minute of the program (if any), pcsc_scan (if asked) and pcscd over one idle phase."""
    tool_p = Lines([tool]) if tool else None
    scan_p = Lines(["pcsc_scan", "-n"], pty=True) if with_scan else None
    try:
        time.sleep(5.0)  # start-up and the first reading are not idle
        pids = {"utility": tool_p and tool_p.proc.pid, "pcsc_scan": scan_p and scan_p.proc.pid, "pcscd": daemon}
        return measure(pids, seconds)
    finally:
        for p in (tool_p, scan_p):
            if p:
                p.stop()


def compare(a):
    """Two builds in turns, each beside pcsc_scan over the same phase: own CPU and pcscd's."""
    measured = [(tag, program(build, "tokarix-pin-tool")) for tag, build in builds(a)]
    results = {tag: [] for tag, _ in measured}
    with Rig("bench idle cpu") as rig:
        rig.insert(tokens.Tx742(), 0)
        daemon = pcscd_pid(rig)
        for _ in range(a.runs):
            for tag, tool in measured:
                results[tag].append(phase_cpu(tool, True, daemon, a.seconds))
    print(f"CPU time per minute (phases of {a.seconds:.0f} s in turns, each build beside pcsc_scan over the same "
          f"phase, token present in the selected reader; pcscd in 10 ms clock ticks)")
    med = {}
    for tag, _ in measured:
        for i, r in enumerate(results[tag]):
            print(label(f"run {i + 1}", tag) + "  " + "  ".join(f"{k} {v * 1000:7.1f} ms" for k, v in r.items())
                  + f"  own ratio {r['utility'] / max(r['pcsc_scan'], 1e-9):.2f}")
        med[tag] = {k: statistics.median(r[k] for r in results[tag]) for k in ("utility", "pcsc_scan", "pcscd")}
        own = [r["utility"] / max(r["pcsc_scan"], 1e-9) for r in results[tag]]
        print(label("median", tag) + "  " + "  ".join(f"{k} {v * 1000:7.1f} ms" for k, v in med[tag].items())
              + f"  own ratio {statistics.median(own):.2f} (runs {min(own):.2f} .. {max(own):.2f})")
    print(f"ratio B / A, utility's own CPU   {med['B']['utility'] / med['A']['utility']:.3f}")
    print(f"ratio B / A, pcscd beside it    {med['B']['pcscd'] / max(med['A']['pcscd'], 1e-9):.3f}")


def main():
    a = parse_args(__doc__, seconds=(float, 60.0, "length of each measurement"),
                   runs=(int, 3, "with --against: phases of each build, in turns (A, B, A, B ...)"))
    if a.against:
        return compare(a)
    tool = program(a.build, "tokarix-pin-tool")
    with Rig("bench idle cpu") as rig:
        rig.insert(tokens.Tx742(), 0)
        daemon = pcscd_pid(rig)
        results = {}
        for phase, (with_tool, with_scan) in {"both": (True, True), "utility alone": (True, False),
                                              "pcsc_scan alone": (False, True), "neither": (False, False)}.items():
            results[phase] = phase_cpu(tool if with_tool else None, with_scan, daemon, a.seconds)
    print(f"CPU time per minute (each phase {a.seconds:.0f} s, token present in the selected reader; "
          f"pcscd in 10 ms clock ticks)")
    for phase, r in results.items():
        print(f"{phase:16} " + "  ".join(f"{k} {v * 1000:7.1f} ms" for k, v in r.items()))
    both = results["both"]
    print(f"ratio utility / pcsc_scan (own CPU, same minute)  {both['utility'] / max(both['pcsc_scan'], 1e-9):.1f}")
    base = results["neither"]["pcscd"]
    t = results["utility alone"]["pcscd"] - base
    s = results["pcsc_scan alone"]["pcscd"] - base
    print(f"pcscd extra: for the utility {t * 1000:.1f} ms/min, for pcsc_scan {s * 1000:.1f} ms/min")
    print(f"ratio incl. pcscd (utility + its pcscd share) / (pcsc_scan + its share)  "
          f"{(results['utility alone']['utility'] + t) / max(results['pcsc_scan alone']['pcsc_scan'] + s, 1e-9):.1f}")


if __name__ == "__main__":
    main()
