"""The main window through pcscd + vpcd with simulated tokens: the "-a" switch, the status display and
the presence poll, driven by the integ_mainwin driver."""
import os
import queue
import subprocess
import threading
import time

import tokens
from rig import READERS, RigTestCase

NO_CARD = "<носитель не подключен>"


class Window:
    """The running driver: its state lines arrive on a queue as (time, reader, type, pin, puk)."""

    def __init__(self, rig, *args):
        env = dict(os.environ)
        env.setdefault("QT_QPA_PLATFORM", "offscreen")
        self.proc = subprocess.Popen([str(rig.driver_path("mainwin")), *args], env=env, stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.lines = queue.Queue()
        self.last = None
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            parts = line.rstrip("\n").split("\t")
            if parts[0] == "state" and len(parts) == 5:
                self.lines.put((time.monotonic(), *parts[1:]))
            elif parts[0] == "shot":
                self.lines.put((time.monotonic(), "shot"))
            elif parts[0] in ("readers", "focus", "queued"):
                self.lines.put((time.monotonic(), parts[0], parts[1:]))

    def wait_for(self, check, timeout=10.0):
        """Waits for a shown state that satisfies check(reader, type, pin, puk); returns (time, state)."""
        if self.last is not None and check(*self.last[1:]):
            return self.last
        end = time.monotonic() + timeout
        while True:
            left = end - time.monotonic()
            if left <= 0:
                raise AssertionError(f"the window never showed the expected state; last: {self.last}")
            try:
                item = self.lines.get(timeout=left)
            except queue.Empty:
                continue
            if len(item) == 5:
                self.last = item
                if check(*item[1:]):
                    return item

    def send(self, command):
        self.proc.stdin.write(command + "\n")
        self.proc.stdin.flush()

    def wait_readers(self, check, timeout=10.0):
        """Asks for the listed readers until check(names) holds."""
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            self.send("readers")
            try:
                item = self.lines.get(timeout=0.5)
            except queue.Empty:
                continue
            if len(item) == 5:
                self.last = item
            elif item[1] == "readers" and check(item[2]):
                return item[2]
        raise AssertionError("the window never listed the expected readers")

    def ask(self, command, answer, timeout=10.0):
        """Sends a command and returns the fields of its answer line."""
        self.send(command)
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            try:
                item = self.lines.get(timeout=max(0.0, end - time.monotonic()))
            except queue.Empty:
                break
            if len(item) == 5:
                self.last = item
            elif item[1] == answer:
                return item[2]
        raise AssertionError(f"no answer to {command.split()[0]!r}")

    def key(self, name):
        self.ask(f"key {name}", "queued")

    def type(self, text):
        self.ask(f"type {text}", "queued")

    def focus(self, timeout=10.0):
        """(focused widget's name, its class, the modal window's class or "-")."""
        return tuple(self.ask("focus", "focus", timeout))

    def wait_focus(self, check, timeout=10.0):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            f = self.focus()
            if check(*f):
                return f
            time.sleep(0.05)
        raise AssertionError(f"focus never reached the expected place; last: {f}")

    def shot(self, path, timeout=10.0):
        """Saves a picture of the window to path."""
        self.proc.stdin.write(f"shot {path}\n")
        self.proc.stdin.flush()
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            try:
                item = self.lines.get(timeout=max(0.0, end - time.monotonic()))
            except queue.Empty:
                break
            if len(item) == 5:
                self.last = item
            elif item[1] == "shot":
                return
        raise AssertionError("the window did not save its picture")

    def close(self):
        """Quits through the window (which must end promptly, hotplug watcher included)."""
        try:
            if self.proc.poll() is None:
                self.proc.stdin.write("quit\n")
                self.proc.stdin.flush()
                self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait(10)
            raise AssertionError("the window did not end within 10 s of being closed")
        finally:
            self.proc.stdin.close()
            self.proc.stdout.close()


class TestMainWindow(RigTestCase):
    def start_window(self, *args):
        w = Window(self.rig, *args)
        self.addCleanup(w.close)
        return w

    # Catches: "-a" that selects the first reader instead of the first with a token, a token whose type
    # or counters are not read through the real stack, or a presence poll that misses removal and
    # re-insertion (or takes longer than a second to show it).
    def test_auto_switch_shows_the_token_and_follows_it(self):
        card = self.rig.insert(tokens.Tx742(), reader=1)
        w = self.start_window("-a")
        w.wait_for(lambda r, t, p, k: r == READERS[1] and t == "TX-742" and p == "3 попытки"
                   and k == "административный")
        self.assertIsNotNone(card)

        delays = []
        for _ in range(3):
            self.rig.remove(1, wait=False)
            t0 = time.monotonic()
            t1, *_ = w.wait_for(lambda r, t, p, k: t == NO_CARD and p == "-" and k == "-")
            delays.append(t1 - t0)
            self.rig.insert(tokens.Tx742(), reader=1, wait=False)
            t0 = time.monotonic()
            t1, *_ = w.wait_for(lambda r, t, p, k: t == "TX-742" and p == "3 попытки")
            delays.append(t1 - t0)
        print(f"display reaction to removal/insertion, s: {' '.join(f'{d:.3f}' for d in delays)}")
        for d in delays:
            self.assertLess(d, 1.0)

    # Catches: a watcher that does not wait on the selected reader through pcsc-lite (its state bits or
    # event count read wrongly), so that without the presence poll the display never follows the token.
    def test_token_followed_without_the_poll(self):
        w = self.start_window("--no-poll")
        w.wait_for(lambda r, t, p, k: r == READERS[0] and t == NO_CARD)
        delays = []
        for _ in range(3):
            self.rig.insert(tokens.Tx742(), reader=0, wait=False)
            t0 = time.monotonic()
            t1, *_ = w.wait_for(lambda r, t, p, k: t == "TX-742" and p == "3 попытки")
            delays.append(t1 - t0)
            self.rig.remove(0, wait=False)
            t0 = time.monotonic()
            t1, *_ = w.wait_for(lambda r, t, p, k: t == NO_CARD and p == "-")
            delays.append(t1 - t0)
        print(f"display reaction through the watcher alone, s: {' '.join(f'{d:.3f}' for d in delays)}")

    # Catches: a hotplug watcher that dies with pcscd (the list never comes back), or a window that keeps
    # showing a token of a service that is gone.
    def test_reader_list_follows_pcscd_stopping_and_starting(self):
        self.rig.require_own_pcscd()
        self.rig.insert(tokens.Tx742(), reader=0)
        w = self.start_window()
        w.wait_for(lambda r, t, p, k: r == READERS[0] and t == "TX-742")
        self.rig.stop_pcscd()
        w.wait_for(lambda r, t, p, k: r == "" and t == NO_CARD and p == "-")
        self.rig.start_pcscd()
        self.rig.wait_present(0, timeout=20)
        w.wait_readers(lambda names: READERS[0] in names and READERS[1] in names, timeout=20)

    # Catches: a main window that cannot be worked without a mouse: the PIN change reached with Tab and
    # Space, the dialog filled and confirmed with keys, the result box closed with Enter, and the new
    # counters shown afterwards; checked against the token's own state.
    def test_pin_change_with_the_keyboard_alone(self):
        card = self.rig.insert(tokens.Tx742(pin_tries=2), reader=0)
        w = self.start_window()
        w.wait_for(lambda r, t, p, k: t == "TX-742" and p == "2 попытки осталось")
        w.wait_focus(lambda name, cls, modal: name == "CbDev")
        w.key("Tab")
        w.wait_focus(lambda name, cls, modal: name == "BtChangePin")
        w.key("Space")
        w.wait_focus(lambda name, cls, modal: modal == "TPinChangeDlg" and name == "EdOldPin")
        w.type(tokens.DEMO_PIN)
        w.key("Tab")
        w.type("8642")
        w.key("Tab")
        w.type("8642")
        w.key("Return")
        w.wait_focus(lambda name, cls, modal: modal == "QMessageBox")
        w.key("Return")
        w.wait_for(lambda r, t, p, k: t == "TX-742" and p == "3 попытки")
        self.assertEqual(w.focus()[2], "-")
        self.assertTrue(card.pin_is("8642"))

    # Catches: an unrecognised token shown as recognised, or its counters read.
    def test_unrecognised_token(self):
        self.rig.insert(tokens.Unrecognised(), reader=0)
        w = self.start_window()
        w.wait_for(lambda r, t, p, k: r == READERS[0] and t == "<носитель не опознан>" and p == "-" and k == "-")


if __name__ == "__main__":
    import unittest

    unittest.main()
