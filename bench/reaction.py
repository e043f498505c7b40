"""Reaction to a token inserted into and removed from the selected reader, over 20 insertions: from the
simulated card's connection to the virtual reader (socket connect / close) to the main window's display
change, beside pcsc_scan's report of the same events on the same rig, measured side by side in one run.

    python3 bench/reaction.py [--build build] [--rounds 20]
"""
import random
import time

from benchrig import READERS, Lines, Rig, fmt, parse_args, program, stats, tokens

NO_CARD = "<носитель не подключен>"


def main():
    a = parse_args(__doc__, rounds=(int, 20, "insertions"))
    probe_path = program(a.build, "bench_window_probe")
    with Rig("bench reaction") as rig:
        probe = Lines([probe_path])
        scan = Lines(["pcsc_scan", "-n"], pty=True)
        try:
            probe.wait(lambda l: l.startswith("STATUS ") and NO_CARD in l)
            scan.wait(lambda l: "Card state" in l)
            time.sleep(1.0)
            rnd = random.Random(7)
            card = tokens.Tx742()
            ins_type, ins_full, ins_scan, rem_disp, rem_scan = [], [], [], [], []
            for i in range(a.rounds):
                probe.drain()
                scan.drain()
                slot_card = rig.insert(card, 0, wait=False)
                t0 = rig.slot(0).connected_at
                _, l1 = probe.wait(lambda l: l.startswith("STATUS ") and l.split(" ", 2)[2].startswith("TX-742"))
                _, l2 = probe.wait(lambda l: l.startswith("STATUS ") and "..." not in l and "TX-742" in l)
                ts, _ = scan.wait(lambda l: "Card inserted" in l)
                ins_type.append(int(l1.split(" ")[1]) / 1e9 - t0)
                ins_full.append(int(l2.split(" ")[1]) / 1e9 - t0)
                ins_scan.append(ts - t0)
                rig.wait_present(0)
                time.sleep(rnd.uniform(0.3, 1.3))  # a random phase against both polls
                probe.drain()
                scan.drain()
                rig.remove(0, wait=False)
                t1 = rig.slots[0].removed_at if rig.slots[0] else None
                t1 = t1 or time.monotonic()
                _, l3 = probe.wait(lambda l: l.startswith("STATUS ") and NO_CARD in l)
                ts, _ = scan.wait(lambda l: "Card removed" in l)
                rem_disp.append(int(l3.split(" ")[1]) / 1e9 - t1)
                rem_scan.append(ts - t1)
                rig.wait_absent(0)
                time.sleep(rnd.uniform(0.3, 1.3))
                del slot_card
        finally:
            probe.stop()
            scan.stop()
    rows = [("insert: type shown", ins_type), ("insert: counters shown", ins_full),
            ("insert: pcsc_scan", ins_scan), ("remove: display", rem_disp), ("remove: pcsc_scan", rem_scan)]
    for name, v in rows:
        print(f"{name:24} {fmt(stats(v))}")
    m = {name: stats(v)["median"] for name, v in rows}
    print(f"ratio insert (type shown / pcsc_scan)      {m['insert: type shown'] / m['insert: pcsc_scan']:.2f}")
    print(f"ratio insert (counters shown / pcsc_scan)  {m['insert: counters shown'] / m['insert: pcsc_scan']:.2f}")
    print(f"ratio remove (display / pcsc_scan)         {m['remove: display'] / m['remove: pcsc_scan']:.2f}")


if __name__ == "__main__":
    main()
