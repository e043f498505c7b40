"""Reaction to a token inserted into and removed from the selected reader, over 20 insertions: from the
simulated card's connection to the virtual reader (socket connect / close) to the main window's display
change, beside pcsc_scan's report of the same events on the same rig, measured side by side in one run.

    python3 bench/reaction.py [--build build] [--rounds 20] [--against OTHER_BUILD [--block 5]]
"""
import random
import statistics
import time

from benchrig import Lines, Rig, builds, fmt, label, parse_args, program, stats, tokens

NO_CARD = "<носитель не подключен>"


def main():
    a = parse_args(__doc__, rounds=(int, 20, "insertions (of each build)"),
                   block=(int, 5, "insertions in a row of one build, with --against"))
    measured = [(tag, program(build, "bench_window_probe")) for tag, build in builds(a)]
    per_block = a.block if len(measured) > 1 else a.rounds
    rows = {tag: {k: [] for k in ("type", "full", "scan_in", "rem", "scan_out")} for tag, _ in measured}
    with Rig("bench reaction") as rig:
        scan = Lines(["pcsc_scan", "-n"], pty=True)
        try:
            scan.wait(lambda l: "Card state" in l)
            rnd = random.Random(7)
            card = tokens.Tx742()
            done = 0
            while done < a.rounds:
                n = min(per_block, a.rounds - done)
                # The builds take turns in blocks; each block starts its probe afresh.
                for tag, probe_path in measured:
                    probe = Lines([probe_path])
                    try:
                        probe.wait(lambda l: l.startswith("STATUS ") and NO_CARD in l)
                        time.sleep(1.0)
                        for _ in range(n):
                            insert_once(rig, card, probe, scan, rnd, rows[tag])
                    finally:
                        probe.stop()
                done += n
        finally:
            scan.stop()
    for tag, _ in measured:
        r = rows[tag]
        table = [("insert: type shown", r["type"]), ("insert: counters shown", r["full"]),
                 ("insert: pcsc_scan", r["scan_in"]), ("remove: display", r["rem"]),
                 ("remove: pcsc_scan", r["scan_out"])]
        for name, v in table:
            print(f"{label(name, tag):28} {fmt(stats(v))}")
        m = {name: stats(v)["median"] for name, v in table}
        print(label("ratio insert (type shown / pcsc_scan)     ", tag),
              f"{m['insert: type shown'] / m['insert: pcsc_scan']:.2f}")
        print(label("ratio insert (counters shown / pcsc_scan) ", tag),
              f"{m['insert: counters shown'] / m['insert: pcsc_scan']:.2f}")
        print(label("ratio remove (display / pcsc_scan)        ", tag),
              f"{m['remove: display'] / m['remove: pcsc_scan']:.2f}")
    if len(measured) > 1:
        # pcscd's poll of the virtual reader sets most of each time and differs between insertions: the
        # builds compare best by what each adds to pcsc_scan's time of the same insertion.
        for k, ref, name in (("type", "scan_in", "insert: type shown"), ("full", "scan_in", "insert: counters shown"),
                             ("rem", "scan_out", "remove: display")):
            extra = {tag: statistics.median(x - y for x, y in zip(rows[tag][k], rows[tag][ref])) for tag, _ in measured}
            print(f"after pcsc_scan, {name:24} A {extra['A'] * 1000:6.2f} ms  B {extra['B'] * 1000:6.2f} ms  "
                  f"(medians)")
            med = {tag: stats(rows[tag][k])["median"] / stats(rows[tag][ref])["median"] for tag, _ in measured}
            print(f"ratio B / A of the ratios to pcsc_scan, {name:24} {med['B'] / med['A']:.3f}")

def insert_once(rig, card, probe, scan, rnd, out):
    """One insertion and removal, each timed from the card's connection (or its close) to the virtual
    reader: until the probe's display changes, and until pcsc_scan's line of it."""
    probe.drain()
    scan.drain()
    slot_card = rig.insert(card, 0, wait=False)
    t0 = rig.slot(0).connected_at
    _, l1 = probe.wait(lambda l: l.startswith("STATUS ") and l.split(" ", 2)[2].startswith("TX-742"))
    _, l2 = probe.wait(lambda l: l.startswith("STATUS ") and "..." not in l and "TX-742" in l)
    ts, _ = scan.wait(lambda l: "Card inserted" in l)
    out["type"].append(int(l1.split(" ")[1]) / 1e9 - t0)
    out["full"].append(int(l2.split(" ")[1]) / 1e9 - t0)
    out["scan_in"].append(ts - t0)
    rig.wait_present(0)
    time.sleep(rnd.uniform(0.3, 1.3))  # a random phase against both polls
    probe.drain()
    scan.drain()
    rig.remove(0, wait=False)
    t1 = rig.slots[0].removed_at if rig.slots[0] else None
    t1 = t1 or time.monotonic()
    _, l3 = probe.wait(lambda l: l.startswith("STATUS ") and NO_CARD in l)
    ts, _ = scan.wait(lambda l: "Card removed" in l)
    out["rem"].append(int(l3.split(" ")[1]) / 1e9 - t1)
    out["scan_out"].append(ts - t1)
    rig.wait_absent(0)
    time.sleep(rnd.uniform(0.3, 1.3))
    del slot_card


if __name__ == "__main__":
    main()
