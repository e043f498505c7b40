"""Cost of the main window's tries refresh (ReadCardState) and of the whole information report on a
simulated TX-742 through pcscd + vpcd, beside a bare pcsc-lite program (bench_raw_exchange) that sends
the same APDUs, recorded from the token, in one connection and transaction: the floor, so the ratio is
our overhead over the raw exchange. Measured side by side in one run.

    python3 bench/card_cost.py [--build build] [--tries 200] [--reports 30] [--against OTHER_BUILD] [--runs 1]
"""
import statistics
import subprocess
import tempfile
from pathlib import Path

from benchrig import READERS, Rig, builds, label, parse_args, program, tokens


def run(args):
    r = subprocess.run(args, capture_output=True, text=True, timeout=900,
                       env={"QT_QPA_PLATFORM": "offscreen", "PATH": "/usr/bin:/bin"})
    if r.returncode != 0:
        raise SystemExit(f"{args[0]} failed: {r.stderr.strip()}")
    out = {}
    for line in r.stdout.splitlines():
        kind, n, med, p10, p90 = line.split()
        out[kind] = (int(n), float(med), float(p10), float(p90))
    return out


def record(rig, card, ours, reader, d, tag):
    """The APDUs one tries refresh and one report of this program send, to files for the floor."""
    files = {}
    # The window reads the token once before it measures: those commands are not the measured ones.
    mark = card.log.mark()
    run([ours, "--reader", reader])
    setup = len(card.log.commands(mark))
    for kind, flag in (("tries", "--tries"), ("report", "--report")):
        mark = card.log.mark()
        run([ours, "--reader", reader, flag, "1"])
        cmds = card.log.commands(mark)[setup:]
        files[kind] = (Path(d) / f"{kind}{tag}.apdu", len(cmds))
        files[kind][0].write_text("".join(c.hex() + "\n" for c in cmds))
    return files


def main():
    a = parse_args(__doc__, tries=(int, 200, "tries refreshes per run"), reports=(int, 30, "reports per run"),
                   runs=(int, 1, "runs of each build, in turns (A, B, A, B ...)"))
    measured = [(tag, program(build, "bench_window_card_cost"), program(build, "bench_raw_exchange"))
                for tag, build in builds(a)]
    reader = READERS[0]
    results = {tag: [] for tag, _, _ in measured}
    with Rig("bench card cost") as rig, tempfile.TemporaryDirectory() as d:
        card = rig.insert(tokens.Tx742(), 0)
        files = {tag: record(rig, card, ours, reader, d, tag) for tag, ours, _ in measured}
        for _ in range(a.runs):
            for tag, ours, raw in measured:
                f = files[tag]
                results[tag].append({
                    "mine": run([ours, "--reader", reader, "--tries", str(a.tries), "--report", str(a.reports),
                                 "--report-no-card", str(a.reports)]),
                    "tries": run([raw, reader, str(f["tries"][0]), str(a.tries)]),
                    "report": run([raw, reader, str(f["report"][0]), str(a.reports)])})

    def row(name, v):
        print(f"{name:48} median {v[1] / 1000:8.2f} ms  p10 {v[2] / 1000:8.2f}  p90 {v[3] / 1000:8.2f}  (n={v[0]})")

    ratios = {}
    for tag, _, _ in measured:
        f = files[tag]
        print(label(f"APDUs per tries refresh: {f['tries'][1]}, per report: {f['report'][1]}", tag))
        rs = {"tries": [], "report": [], "card part": []}
        for i, r in enumerate(results[tag]):
            mine, ft, fr = r["mine"], r["tries"], r["report"]
            if a.runs > 1:
                print(label(f"run {i + 1}", tag))
            row("tries refresh (ReadCardState)", mine["tries"])
            row("bare pcsc-lite, same APDUs", ft["raw"])
            row("  of which the APDUs alone", ft["transmit-only"])
            row("whole report (window shown to report filled)", mine["report"])
            row("  report without a token (system section)", mine["report-no-card"])
            row("bare pcsc-lite, the report's APDUs", fr["raw"])
            row("  of which the APDUs alone", fr["transmit-only"])
            rs["tries"].append(mine["tries"][1] / ft["raw"][1])
            rs["report"].append(mine["report"][1] / fr["raw"][1])
            rs["card part"].append((mine["report"][1] - mine["report-no-card"][1]) / fr["raw"][1])
        ratios[tag] = rs
        for k, name in (("tries", "tries refresh / bare"), ("report", "report / bare"),
                        ("card part", "report card part / bare")):
            v = rs[k]
            spread = f"  (runs {min(v):.2f} .. {max(v):.2f})" if len(v) > 1 else ""
            print(label(f"ratio {name:24}", tag), f"{statistics.median(v):.2f}{spread}")
    if len(measured) > 1:
        for k, med in (("tries", "tries"), ("report", "report"), ("report-no-card", "report-no-card")):
            b = statistics.median(r["mine"][k][1] for r in results["B"])
            a_ = statistics.median(r["mine"][k][1] for r in results["A"])
            print(f"ratio B / A, {med:16} {b / a_:.3f}  (medians of the runs' medians)")
        b = statistics.median(r["mine"]["report"][1] - r["mine"]["report-no-card"][1] for r in results["B"])
        a_ = statistics.median(r["mine"]["report"][1] - r["mine"]["report-no-card"][1] for r in results["A"])
        print(f"ratio B / A, {'report card part':16} {b / a_:.3f}")


if __name__ == "__main__":
    main()
