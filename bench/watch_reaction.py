"""--watch's line for a token inserted into and removed from a reader, beside pcsc_scan's report of the
same events on the same rig, measured side by side in one run: from the simulated card's connection to the
virtual reader (socket connect / close) to the arrival of each program's line.

    python3 bench/watch_reaction.py [--build build] [--rounds 20] [--json]
"""
import random
import time

from benchrig import Lines, Rig, fmt, parse_args, program, stats, tokens


def main():
    a = parse_args(__doc__, rounds=(int, 20, "insertions"), json=(bool, False, "the --json lines (any value)"))
    args = [program(a.build, "tokarix-pin-tool"), "--watch"] + (["--json"] if a.json else [])
    rows = {k: [] for k in ("watch_in", "scan_in", "watch_out", "scan_out")}
    with Rig("bench watch reaction") as rig:
        scan = Lines(["pcsc_scan", "-n"], pty=True)
        watch = Lines(args)
        try:
            scan.wait(lambda l: "Card state" in l)
            watch.wait(lambda l: "state" in l)
            time.sleep(1.0)
            rnd = random.Random(7)
            for _ in range(a.rounds):
                insert_once(rig, tokens.Tx742(), watch, scan, rnd, rows)
        finally:
            watch.stop()
            scan.stop()
    table = [("insert: --watch", rows["watch_in"]), ("insert: pcsc_scan", rows["scan_in"]),
             ("remove: --watch", rows["watch_out"]), ("remove: pcsc_scan", rows["scan_out"])]
    for name, v in table:
        print(f"{name:20} {fmt(stats(v))}")
    m = {name: stats(v)["median"] for name, v in table}
    print(f"ratio insert (token-inserted / pcsc_scan)  {m['insert: --watch'] / m['insert: pcsc_scan']:.3f}")
    print(f"ratio remove (token-removed / pcsc_scan)   {m['remove: --watch'] / m['remove: pcsc_scan']:.3f}")


def insert_once(rig, card, watch, scan, rnd, out):
    """One insertion and removal, each timed from the card's connection (or its close) to the virtual
    reader: until --watch's line of it (the token read), and until pcsc_scan's."""
    watch.drain()
    scan.drain()
    rig.insert(card, 0, wait=False)
    t0 = rig.slot(0).connected_at
    tw, _ = watch.wait(lambda l: "token-inserted" in l)
    ts, _ = scan.wait(lambda l: "Card inserted" in l)
    out["watch_in"].append(tw - t0)
    out["scan_in"].append(ts - t0)
    rig.wait_present(0)
    time.sleep(rnd.uniform(0.3, 1.3))  # a random phase against pcscd's poll of the reader
    watch.drain()
    scan.drain()
    slot = rig.slot(0)
    rig.remove(0, wait=False)
    t1 = slot.removed_at or time.monotonic()
    tw, _ = watch.wait(lambda l: "token-removed" in l)
    ts, _ = scan.wait(lambda l: "Card removed" in l)
    out["watch_out"].append(tw - t1)
    out["scan_out"].append(ts - t1)
    rig.wait_absent(0)
    time.sleep(rnd.uniform(0.3, 1.3))


if __name__ == "__main__":
    main()
