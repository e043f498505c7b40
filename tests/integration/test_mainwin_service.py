"""The program's main window while the rig's own pcscd is stopped (TERM, or KILL as in a crash) and started
again, and while a service refuses the program: read the way a screen reader reads it (AT-SPI, on a
virtual X display), the reader chosen with X key events."""
import json
import os
import random
import signal
import socket
import subprocess
import threading
import time

import namespaces
import pcscd_ctl
import tokens
from rig import READERS
from test_atspi import CLIENT, SYSTEM_PYTHON, NO_CARD, ScreenReaderCase, nodes, window

WINDOW = "Управление ПИН-кодом"
INFO = "Информация о носителе"
NOT_RUNNING = "Служба смарт-карт (pcscd) не запущена"
REFUSED = "Служба смарт-карт (pcscd) отказала в доступе (polkit)"
# What each reader holds: its type as the window shows it.
TYPES = ("TX-742", "Keybox V2")


class Follower:
    """A screen reader following the main window: what it reads of the reader list and the labels,
    with the time each reading was made."""

    def __init__(self, desktop, app_threads=lambda: ""):
        self.app_threads = app_threads
        self.proc = subprocess.Popen([SYSTEM_PYTHON, str(CLIENT), "follow", "tokarix-pin-tool", WINDOW],
                                     env=desktop.env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.cond = threading.Condition()
        self.readings = []
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            with self.cond:
                self.readings.append(json.loads(line))
                self.cond.notify_all()

    def stop(self):
        self.proc.terminate()
        self.proc.wait(10)
        self.proc.stdout.close()

    def wait(self, check, what, timeout=10.0, since=0.0):
        """The first reading made after `since` for which check(reading) holds (waiting for it)."""
        end = time.monotonic() + timeout
        with self.cond:
            while True:
                for r in self.readings:
                    if r["t"] >= since and check(r):
                        return r
                left = end - time.monotonic()
                if left <= 0:
                    last = self.readings[-1] if self.readings else None
                    after = sum(1 for r in self.readings if r["t"] >= since)
                    age = f", made {time.monotonic() - last['t']:.1f} s ago" if last else ""
                    raise AssertionError(f"a screen reader never read {what}; last read: {last}{age}; {after} "
                                         f"readings in the time waited; the follower "
                                         f"{'runs' if self.proc.poll() is None else 'has ended'}" + self.app_threads())
                self.cond.wait(left)


def reads_token(reader):
    """The reader list reads that reader, and the labels its token."""
    i = READERS.index(reader)

    def check(r):
        return ([reader, ""] in r["lists"] and f"Тип носителя: {TYPES[i]}" in r["labels"]
                and "ПИН-код: 3 попытки" in r["labels"])
    return check


def reads_notice(notice):
    def check(r):
        return [notice, notice] in r["lists"] and f"Тип носителя: {NO_CARD}" in r["labels"]
    return check


class RefusingService:
    """A service at pcscd's socket that closes every connection unanswered, as pcscd does for a client
    that polkit does not authorise (inside the rig's namespaces only, with the rig's pcscd stopped)."""

    def __init__(self):
        os.makedirs(os.path.dirname(pcscd_ctl.SOCKET_PATH), exist_ok=True)
        if os.path.exists(pcscd_ctl.SOCKET_PATH):
            os.unlink(pcscd_ctl.SOCKET_PATH)  # left by our own pcscd
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.bind(pcscd_ctl.SOCKET_PATH)
        self.sock.listen(16)
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            conn.close()

    def close(self):
        self.sock.shutdown(socket.SHUT_RDWR)
        self.sock.close()
        os.unlink(pcscd_ctl.SOCKET_PATH)


class TestServiceOutages(ScreenReaderCase):
    def start_following(self):
        follower = Follower(self.desktop, self.app_threads)
        self.addCleanup(follower.stop)
        return follower

    def choose(self, follower, reader, current):
        """Chooses the reader with the arrow keys of the focused list, as a user does."""
        steps = READERS.index(reader) - READERS.index(current)
        if steps:
            # Without a window manager nothing gives the window the keyboard by itself.
            self.desktop.keys("search", "--name", WINDOW, "windowfocus", "--sync")
        for _ in range(abs(steps)):
            self.desktop.keys("key", "Down" if steps > 0 else "Up")
        return follower.wait(reads_token(reader), f"the token of {reader}")

    # Catches: a window left blank for good after the service stopped (TERM, or KILL as in a crash) and
    # started while a token was shown, the reader chosen before the stop not chosen again (the first one
    # instead, or none), a token not read again by itself within 2 s of the service's return, and a stopped
    # service that a screen reader cannot tell from an empty reader.
    def test_chosen_reader_comes_back_after_each_restart(self):
        self.rig.require_own_pcscd()
        for i, card in enumerate((tokens.Tx742(), tokens.Keybox(2))):
            self.rig.insert(card, reader=i)
        self.start()
        follower = self.start_following()
        follower.wait(reads_token(READERS[0]), "the first reader's token")
        rnd = random.Random(29)
        current = READERS[0]
        delays = []
        for i in range(10):
            reader = READERS[rnd.randrange(2)]
            sig = (signal.SIGTERM, signal.SIGKILL)[i % 2]
            down = rnd.uniform(0.3, 3.0)
            self.choose(follower, reader, current)
            current = reader
            stopped = time.monotonic()
            self.rig.stop_pcscd(sig)
            follower.wait(reads_notice(NOT_RUNNING), f"the stopped service ({sig.name})", since=stopped)
            time.sleep(max(0.0, down - (time.monotonic() - stopped)))
            # From the start on: the window may read the token again before the rig has seen pcscd ready
            # (the follower prints a reading only when it changes, so a reading from before the start
            # returned is the only one there is).
            starting = time.monotonic()
            self.rig.start_pcscd()
            up = time.monotonic()
            shown = follower.wait(reads_token(reader), f"{reader} again after {down:.1f} s down ({sig.name})",
                                  since=starting)
            delays.append(max(0.0, shown["t"] - up))
            self.assertLess(delays[-1], 2.0, f"{reader} after {down:.1f} s down ({sig.name})")
        print(f"token read again after pcscd's return, s: {' '.join(f'{d:.2f}' for d in delays)}")

    # Catches: a refusal by the service (polkit) shown as an empty reader or as a stopped service, or a
    # notice that stays once the service answers.
    def test_refusing_service_is_said(self):
        self.rig.require_own_pcscd()
        if not namespaces.isolated():
            self.skipTest("pcscd's socket is the machine's here")
        self.rig.insert(tokens.Tx742(), reader=0)
        self.start()
        follower = self.start_following()
        follower.wait(reads_token(READERS[0]), "the token")
        self.rig.stop_pcscd()
        refusing = RefusingService()
        try:
            follower.wait(reads_notice(REFUSED), "the refusal")
        finally:
            refusing.close()
        starting = time.monotonic()
        self.rig.start_pcscd()
        follower.wait(reads_token(READERS[0]), "the token once the service answers", since=starting)

    # Catches: an information window opened while the service is stopped that reports a token error for
    # the token the window no longer shows ("Ошибка работы к носителем", "Invalid handle."), as if the
    # holder's token were broken, instead of no token.
    def test_information_window_while_the_service_is_stopped(self):
        self.rig.require_own_pcscd()
        self.rig.insert(tokens.Tx742(), reader=0)
        self.start()
        follower = self.start_following()
        follower.wait(reads_token(READERS[0]), "the token")
        stopping = time.monotonic()  # the window may show the notice before the stop returns
        self.rig.stop_pcscd()
        follower.wait(reads_notice(NOT_RUNNING), "the stopped service", since=stopping)
        try:
            self.desktop.press("menu item", INFO)
            report = self.wait_tree(lambda t: (w := window(t, INFO)) and next(
                (n["text"] for n in nodes(w) if n["role"] == "text" and "OS Info" in n.get("text", "")), None),
                "the report")
            self.assertEqual(report.splitlines()[0], "Носитель не подключен", report[:200])
        finally:
            self.rig.start_pcscd()


if __name__ == "__main__":
    import unittest

    unittest.main()
