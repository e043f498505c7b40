"""Cost of the main window's tries refresh (ReadCardState) and of the whole information report on a
simulated TX-742 through pcscd + vpcd, beside a bare pcsc-lite program (bench_raw_exchange) that sends
the same APDUs, recorded from the token, in one connection and transaction: the floor, so the ratio is
our overhead over the raw exchange. Measured side by side in one run.

    python3 bench/card_cost.py [--build build] [--tries 200] [--reports 30]
"""
import subprocess
import tempfile
from pathlib import Path

from benchrig import READERS, Rig, parse_args, program, tokens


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


def main():
    a = parse_args(__doc__, tries=(int, 200, "tries refreshes"), reports=(int, 30, "reports"))
    ours = program(a.build, "bench_window_card_cost")
    raw = program(a.build, "bench_raw_exchange")
    reader = READERS[0]
    with Rig("bench card cost") as rig, tempfile.TemporaryDirectory() as d:
        card = rig.insert(tokens.Tx742(), 0)
        files = {}
        # The window reads the token once before it measures: those commands are not the measured ones.
        mark = card.log.mark()
        run([ours, "--reader", reader])
        setup = len(card.log.commands(mark))
        for kind, flag in (("tries", "--tries"), ("report", "--report")):
            mark = card.log.mark()
            run([ours, "--reader", reader, flag, "1"])
            cmds = card.log.commands(mark)[setup:]
            files[kind] = (Path(d) / f"{kind}.apdu", len(cmds))
            files[kind][0].write_text("".join(c.hex() + "\n" for c in cmds))
        mine = run([ours, "--reader", reader, "--tries", str(a.tries), "--report", str(a.reports),
                    "--report-no-card", str(a.reports)])
        floor_tries = run([raw, reader, str(files["tries"][0]), str(a.tries)])
        floor_report = run([raw, reader, str(files["report"][0]), str(a.reports)])

    def row(name, v):
        print(f"{name:44} median {v[1] / 1000:8.2f} ms  p10 {v[2] / 1000:8.2f}  p90 {v[3] / 1000:8.2f}  (n={v[0]})")

    print(f"APDUs per tries refresh: {files['tries'][1]}, per report: {files['report'][1]}")
    row("tries refresh (ReadCardState)", mine["tries"])
    row("bare pcsc-lite, same APDUs", floor_tries["raw"])
    row("  of which the APDUs alone", floor_tries["transmit-only"])
    row("whole report (window shown to report filled)", mine["report"])
    row("  report without a token (system section)", mine["report-no-card"])
    row("bare pcsc-lite, the report's APDUs", floor_report["raw"])
    row("  of which the APDUs alone", floor_report["transmit-only"])
    print(f"ratio tries refresh / bare   {mine['tries'][1] / floor_tries['raw'][1]:.2f}")
    print(f"ratio report / bare          {mine['report'][1] / floor_report['raw'][1]:.2f}")
    print(f"ratio report card part / bare {(mine['report'][1] - mine['report-no-card'][1]) / floor_report['raw'][1]:.2f}")


if __name__ == "__main__":
    main()
