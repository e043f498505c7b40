#!/usr/bin/python3
"""How soon a running program answers a screen reader: run with the system Python, which python3-pyatspi
binds to, in the session of the program (DISPLAY, DBUS_SESSION_BUS_ADDRESS). It stays on the bus and,
every INTERVAL seconds for SECONDS, asks each of the application's windows for its extents (a call that
no cache answers: the program itself must) and times the answer.

    atspi_probe.py APP SECONDS INTERVAL

Prints JSON: [{"t": seconds since the start, "window": its name, "ms": the answer's time, or null when
none came within 1 s}].
"""
import json
import sys
import time

import pyatspi
from atspi_client import find_app
from gi.repository import GLib


def main(argv):
    name, seconds, interval = argv[1], float(argv[2]), float(argv[3])
    pyatspi.setTimeout(1000, 1000)
    app = find_app(name)
    if app is None:
        print(json.dumps(None))
        return 0
    answers = []
    start = time.monotonic()
    while time.monotonic() - start < seconds:
        asked = time.monotonic()
        try:
            windows = [app.getChildAtIndex(i) for i in range(app.childCount)]
        except GLib.GError:
            windows = []
            answers.append({"t": asked - start, "window": None, "ms": None})
        for w in windows:
            if w is None:
                continue
            t0 = time.monotonic()
            try:
                w.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
                ms = (time.monotonic() - t0) * 1000.0
            except GLib.GError:
                ms = None
            answers.append({"t": t0 - start, "window": w.name, "ms": ms})
        time.sleep(max(0.0, interval - (time.monotonic() - asked)))
    print(json.dumps(answers, ensure_ascii=False))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
