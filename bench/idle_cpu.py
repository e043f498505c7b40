"""Idle CPU per minute of the utility with a token present in the selected reader (its 500 ms presence
poll), beside pcsc_scan idle on the same rig, measured side by side over the same minute; then each alone
to see what each costs pcscd.

    python3 bench/idle_cpu.py [--build build] [--seconds 60]
"""
import os
import subprocess
import time

from benchrig import Lines, Rig, parse_args, program, tokens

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


def main():
    a = parse_args(__doc__, seconds=(float, 60.0, "length of each measurement"))
    tool = program(a.build, "tokarix-pin-tool")
    with Rig("bench idle cpu") as rig:
        rig.insert(tokens.Tx742(), 0)
        daemon = pcscd_pid(rig)
        results = {}
        for phase, (with_tool, with_scan) in {"both": (True, True), "utility alone": (True, False),
                                              "pcsc_scan alone": (False, True), "neither": (False, False)}.items():
            tool_p = Lines([tool]) if with_tool else None
            scan_p = Lines(["pcsc_scan", "-n"], pty=True) if with_scan else None
            try:
                time.sleep(5.0)  # start-up and the first reading are not idle
                pids = {"utility": tool_p and tool_p.proc.pid, "pcsc_scan": scan_p and scan_p.proc.pid,
                        "pcscd": daemon}
                results[phase] = measure(pids, a.seconds)
            finally:
                for p in (tool_p, scan_p):
                    if p:
                        p.stop()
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
