"""Another program holding the token in a real PC/SC transaction while the utility works on it: the
utility runs on a virtual X display with the accessibility bus against pcscd and the simulated tokens, and
a separate process holds the token (tests/sim/pcsc.py hold --transaction). The windows must keep
answering the accessibility bus, show the wait note naming the holder, and then either go on once the
holder lets go or, after "Отмена", send the token nothing.

Never printed: the codes (typed as X key events, compared through the simulator)."""
import ctypes
import json
import os
import subprocess
import tempfile
import time
import unittest
from pathlib import Path

import tokens
import test_atspi
from test_atspi import APP, SYSTEM_PYTHON, nodes, window

HERE = Path(__file__).resolve().parent
PROBE = HERE / "atspi_probe.py"
MAIN = "Управление ПИН-кодом"
PIN_DIALOG = "Изменение ПИН-кода"
CR_DIALOG = "Разблокировка"
INFO = "Информация о носителе"
HOLD_S = 10.0
ANSWER_MS = 300.0
NEW_PIN = "5678"
WAIT_NOTE = "Носитель занят другой программой"
SLOW_NOTE = "Носитель выполняет операцию"


def note_label(win, text=WAIT_NOTE):
    """The wait note's label shown in that window (by the start of its text), or None."""
    return next((n for n in nodes(win) if n["role"] == "label" and n["name"].startswith(text)
                 and "showing" in n["states"]), None)


class _ClientMessage(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                ("format", ctypes.c_int), ("data", ctypes.c_long * 5), ("pad", ctypes.c_long * 12)]


def close_window(env, title):
    """Asks the window of that title to close as a window manager's close button does (WM_DELETE_WINDOW);
    the virtual display has no window manager to send it."""
    found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", f"^{title}$"], env=env,
                           capture_output=True, text=True, timeout=30).stdout.split()
    if not found:
        raise AssertionError(f"no window {title!r} on the display")
    x11 = ctypes.CDLL("libX11.so.6")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XInternAtom.restype = ctypes.c_ulong
    x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x11.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.c_void_p]
    x11.XFlush.argtypes = x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
    display = x11.XOpenDisplay(env["DISPLAY"].encode())
    if not display:
        raise AssertionError("cannot open the virtual display")
    try:
        for wid in found:
            event = _ClientMessage(type=33, window=int(wid), format=32)  # ClientMessage
            event.message_type = x11.XInternAtom(display, b"WM_PROTOCOLS", 0)
            event.data[0] = x11.XInternAtom(display, b"WM_DELETE_WINDOW", 0)
            x11.XSendEvent(display, int(wid), 0, 0, ctypes.byref(event))
        x11.XFlush(display)
    finally:
        x11.XCloseDisplay(display)


def closed(tree, name):
    """The tree, when the window of that name is gone or hidden from it."""
    return tree and ((d := window(tree, name)) is None or "showing" not in d["states"]) and tree


def alert(tree):
    return next((n for n in nodes(tree) if n["role"] == "alert"), None)


class HoldCase(test_atspi.ScreenReaderCase):
    """An accessible desktop with a holding process of another program at hand, and the probes the
    hold tests ask the windows with."""

    def setUp(self):
        super().setUp()
        self.shots = Path(os.environ.get("TARVIK_SCREENSHOT_DIR") or tempfile.mkdtemp(prefix="tarvik-hold-"))

    def hold(self):
        holder = self.rig.hold_in_other_process(0, HOLD_S, transaction=True)

        def end():
            if holder.poll() is None:
                holder.terminate()
            holder.wait(30)
        self.addCleanup(end)
        return holder

    def probe(self, seconds):
        """Every answer time of the program's windows to the accessibility bus, asked 4 times a second."""
        r = subprocess.run([SYSTEM_PYTHON, str(PROBE), APP, str(seconds), "0.25"], env=self.desktop.env,
                           capture_output=True, text=True, timeout=seconds + 60)
        if r.returncode != 0:
            raise AssertionError(f"AT-SPI probe failed: {r.stderr[-1500:]}")
        answers = json.loads(r.stdout)
        self.assertTrue(answers, "the program is not on the accessibility bus")
        return answers

    def assert_alive(self, windows, seconds=3.0):
        answers = self.probe(seconds)
        for name in windows:
            asked = [a for a in answers if a["window"] == name]
            self.assertGreaterEqual(len(asked), int(seconds * 4) - 2, f"{name} was not asked: {answers}")
            slow = [a for a in asked if a["ms"] is None or a["ms"] > ANSWER_MS]
            self.assertEqual(slow, [], f"{name} answered late or not at all")
        times = sorted(a["ms"] for a in answers if a["window"] in windows)
        print(f"\n{len(times)} answers of {', '.join(windows)} during the hold: median {times[len(times) // 2]:.1f} ms, "
              f"slowest {times[-1]:.1f} ms")
        return times[-1]

    def screenshot(self, name):
        out = self.shots / name
        subprocess.run(["import", "-window", "root", str(out)], env=self.desktop.env, check=True, timeout=60,
                       capture_output=True)
        self.assertGreater(out.stat().st_size, 0)
        return out

    def assert_note(self, win_name, holder):
        win = self.wait_tree(lambda t: (w := window(t, win_name)) and note_label(w) and w, "the wait note")
        self.assertIn(f"(PID\u00A0{holder.pid})", note_label(win)["name"])

    def start_on(self, card, *switches, button="Изменить ПИН-код"):
        """The program started on that token, once the button shows it read."""
        self.insert(card)
        app = self.start(*switches)
        self.wait_tree(lambda t: any(n["role"] == "push button" and n["name"] == button
                                     and "enabled" in n["states"] for n in nodes(t)), "the token")
        return app

    def open_pin_change(self, card):
        app = self.start_on(card, "-a")
        self.desktop.press("push button", "Изменить ПИН-код")
        self.wait_tree(lambda t: window(t, PIN_DIALOG), "the PIN change dialog")
        for i, code in enumerate((tokens.DEMO_PIN, NEW_PIN, NEW_PIN)):
            if i:
                self.desktop.keys("key", "Tab")
            self.desktop.keys("type", "--delay", "30", code)
        return app


class TestHold(HoldCase):
    # Catches: a window frozen while another program holds the token (no answers to a screen reader, no
    # repaint), a wait without the note or without the holder, and a change lost once the holder lets go.
    def test_pin_change_goes_through_after_the_hold(self):
        card = tokens.Tx742()
        self.open_pin_change(card)
        holder = self.hold()
        self.desktop.keys("key", "Return")
        self.assert_alive([MAIN, PIN_DIALOG])
        self.assert_note(PIN_DIALOG, holder)
        self.screenshot("hold-pin-change.png")
        self.assertTrue(card.pin_is(tokens.DEMO_PIN))
        holder.wait(HOLD_S + 30)
        box = self.wait_tree(alert, "the result")
        self.assertIn("ПИН-код успешно изменен", json.dumps(box, ensure_ascii=False))
        self.assertTrue(card.pin_is(NEW_PIN))

    # Catches: a cancelled wait whose change still reaches the token when the holder lets go (or any
    # other command of the action), and a dialog that does not come back to the user.
    def test_cancel_sends_nothing(self):
        card = tokens.Tx742()
        self.open_pin_change(card)
        holder = self.hold()
        mark = card.log.mark()
        self.desktop.keys("key", "Return")
        self.assert_alive([MAIN, PIN_DIALOG], seconds=2.0)
        self.assert_note(PIN_DIALOG, holder)
        self.desktop.keys("key", "Escape")
        self.wait_tree(lambda t: (d := window(t, PIN_DIALOG)) and not note_label(d) and d, "the dialog again")
        holder.wait(HOLD_S + 30)
        time.sleep(2.0)  # the given-up work has been granted the token by now
        self.assertEqual(card.log.headers(mark), [])
        self.assertTrue(card.pin_is(tokens.DEMO_PIN))
        self.assertIsNotNone(window(self.desktop.tree(), PIN_DIALOG))

    # Catches: a cancel while the token is slow to answer the selection that still sends the code command
    # once the token answers, and a note that blames another program for a token that is only slow.
    def test_cancel_while_the_token_is_slow(self):
        card = tokens.Tx742()
        self.open_pin_change(card)
        mark = card.log.mark()
        card.intercept = lambda command: time.sleep(2.5) if command[:2] == b"\x00\xa4" else None
        self.addCleanup(setattr, card, "intercept", None)
        self.desktop.keys("key", "Return")
        win = self.wait_tree(lambda t: (w := window(t, PIN_DIALOG)) and note_label(w, SLOW_NOTE) and w, "the note")
        self.assertIsNone(note_label(win), "a slow token shown as held by another program")
        self.desktop.keys("key", "Escape")
        self.wait_tree(lambda t: (d := window(t, PIN_DIALOG)) and not note_label(d, SLOW_NOTE) and d, "the dialog again")
        time.sleep(3.0)  # the token has answered the selection by now
        self.assertEqual(card.log.count("8024", mark), 0)
        self.assertTrue(card.pin_is(tokens.DEMO_PIN))

    # Catches: a token held when the window reads it that freezes the window, is shown without saying
    # who holds it, or stays unread after the holder lets go.
    def test_held_token_is_shown_held_and_recovers(self):
        self.insert(tokens.Tx742())
        holder = self.hold()
        self.start("-a")
        held = ["Тип носителя: TX-742", "ПИН-код: -"]
        self.wait_tree(lambda t: (w := window(t, MAIN)) and note_label(w)
                       and set(held) <= {n["name"] for n in nodes(w)}, held)
        self.assert_alive([MAIN], seconds=2.0)
        self.assert_note(MAIN, holder)
        self.screenshot("hold-main-window.png")
        holder.wait(HOLD_S + 30)
        read = ["Тип носителя: TX-742", "ПИН-код: 3 попытки"]
        self.wait_tree(lambda t: (w := window(t, MAIN)) and not note_label(w)
                       and set(read) <= {n["name"] for n in nodes(w)}, read)

    # Catches: the note of a held token taking the keyboard from the reader list as it comes up by itself
    # (the next arrow key then moves among the buttons instead of choosing another reader).
    def test_reader_list_keeps_the_keyboard_under_the_note(self):
        self.insert(tokens.Tx742(), reader=0)
        self.insert(tokens.Tx615(), reader=1)
        holder = self.hold()
        self.start()  # the first reader, which another program holds
        self.assert_note(MAIN, holder)
        # No window manager gives the window the keyboard: the test does, as a click into it would.
        self.desktop.keys("search", "--onlyvisible", "--name", f"^{MAIN}$", "windowfocus", "--sync")
        self.desktop.keys("key", "Down")
        read = ["Тип носителя: TX-615", "ПИН-код: 3 попытки"]
        self.wait_tree(lambda t: (w := window(t, MAIN)) and not note_label(w)
                       and set(read) <= {n["name"] for n in nodes(w)}, read, timeout=5.0)


if __name__ == "__main__":
    unittest.main()
