#!/usr/bin/python3
"""What a screen reader sees of a running program, through the accessibility bus (AT-SPI): run with the
system Python, which python3-pyatspi binds to, in the session of the program (DISPLAY,
DBUS_SESSION_BUS_ADDRESS).

    atspi_client.py tree APP            the application's accessible tree as JSON
    atspi_client.py press APP ROLE NAME activates the first object of that role and name (its first
                                        action); answers at once even when that opens a modal window
    atspi_client.py follow APP WINDOW   stays on the bus and reads the window of that name every 50 ms:
                                        prints a JSON line {"t": CLOCK_MONOTONIC seconds, "lists": [[name,
                                        description] of each combo box], "labels": [names of the labels
                                        showing]} each time that changes, until it is ended

Each node: {"role", "name", "description", "states", "text" (of objects whose text the user cannot
edit: labels, read-only fields), "children"}. Fields the user types into are never read.
"""
import json
import sys

import pyatspi
from gi.repository import GLib


def find_app(name):
    desktop = pyatspi.Registry.getDesktop(0)
    for i in range(desktop.childCount):
        app = desktop.getChildAtIndex(i)
        if app is not None and app.name == name:
            return app
    return None


def node(acc):
    role = acc.getRoleName()
    states = acc.getState()
    item = {
        "role": role,
        "name": acc.name,
        "description": acc.description,
        "states": sorted(pyatspi.stateToString(s) for s in states.getStates()),
        "children": [],
    }
    # Only what the program shows and the user cannot type: never an edited field's text (a response, a
    # code), so a failing test cannot print one.
    if role != "password text" and (states.contains(pyatspi.STATE_READ_ONLY)
                                    or not states.contains(pyatspi.STATE_EDITABLE)):
        try:
            text = acc.queryText()
            item["text"] = text.getText(0, text.characterCount)
        except NotImplementedError:
            pass
    for i in range(acc.childCount):
        child = acc.getChildAtIndex(i)
        if child is not None:
            item["children"].append(node(child))
    return item


def walk(acc):
    yield acc
    for i in range(acc.childCount):
        child = acc.getChildAtIndex(i)
        if child is not None:
            yield from walk(child)


def follow(name, window_name):
    """What a screen reader following the window would read of its lists and labels, as it changes."""
    import time
    pyatspi.setTimeout(1000, 1000)
    last = None
    while True:
        seen = None
        try:
            app = find_app(name)
            window = next((app.getChildAtIndex(i) for i in range(app.childCount)
                           if app.getChildAtIndex(i).name == window_name), None) if app else None
            if window is not None:
                lists, labels = [], []
                for acc in walk(window):
                    role = acc.getRoleName()
                    if role == "combo box":
                        lists.append([acc.name, acc.description])
                    elif role == "label" and acc.getState().contains(pyatspi.STATE_SHOWING):
                        labels.append(acc.name)
                seen = {"lists": lists, "labels": labels}
        except GLib.GError:
            seen = None
        if seen is not None and seen != last:
            last = seen
            print(json.dumps(dict(seen, t=time.monotonic()), ensure_ascii=False), flush=True)
        time.sleep(0.05)


def main(argv):
    if argv[1] == "follow":
        follow(argv[2], argv[3])
        return 0
    app = find_app(argv[2])
    if app is None:
        print(json.dumps(None))
        return 0
    if argv[1] == "tree":
        print(json.dumps(node(app), ensure_ascii=False))
        return 0
    if argv[1] == "press":
        role, name = argv[3], argv[4]
        for acc in walk(app):
            if acc.getRoleName() == role and acc.name == name:
                # A button that opens a modal window answers only when the window closes: do not wait.
                pyatspi.setTimeout(500, 500)
                try:
                    acc.queryAction().doAction(0)
                except GLib.GError:
                    pass
                print(json.dumps(True))
                return 0
        print(json.dumps(False))
        return 0
    raise SystemExit(f"unknown command {argv[1]!r}")


if __name__ == "__main__":
    sys.exit(main(sys.argv))
