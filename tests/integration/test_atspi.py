"""What a screen reader reads of the real program: the utility runs on a virtual X display with the
accessibility bus (at-spi2-core) against simulated tokens, and the accessible tree is read the way a screen
reader reads it, over AT-SPI (atspi_client.py, python3-pyatspi). Keys are typed as X key events.

Never printed: the administrator's response and codes (the client does not read edited fields)."""
import json
import os
import shutil
import subprocess
import tempfile
import time
import unittest
from pathlib import Path

import stacks
import tokens
from rig import BUILD_DIR, RigTestCase

HERE = Path(__file__).resolve().parent
CLIENT = HERE / "atspi_client.py"
# python3-pyatspi binds to the system Python, whichever python3 runs the tests.
SYSTEM_PYTHON = "/usr/bin/python3"
BUS_LAUNCHER = "/usr/libexec/at-spi-bus-launcher"
APP = "tokarix-pin-tool"
NO_CARD = "<носитель не подключен>"


class AccessibleDesktop:
    """A virtual display, a session bus and the accessibility bus; stops only what it started."""

    def __init__(self):
        missing = [p for p in ("Xvfb", "dbus-daemon", "xdotool") if shutil.which(p) is None]
        missing += [p for p in (BUS_LAUNCHER, SYSTEM_PYTHON) if not os.access(p, os.X_OK)]
        if missing or subprocess.run([SYSTEM_PYTHON, "-c", "import pyatspi"], capture_output=True).returncode:
            raise AssertionError(f"accessibility test tools missing ({missing or 'pyatspi'}): run scripts/setup.sh")
        self.procs = []
        self.runtime = tempfile.mkdtemp(prefix="tarvik-atspi-")
        os.chmod(self.runtime, 0o700)
        try:
            self._start()
        except BaseException:
            self.stop()
            raise

    def _start(self):
        r, w = os.pipe()
        # -noreset: a server that starts afresh whenever its last client leaves (the bus launcher, xdotool)
        # drops the connections that come meanwhile, the program's too, and forgets the root window's
        # properties.
        xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-screen", "0", "1024x768x24", "-nolisten", "tcp",
                                 "-noreset"],
                                pass_fds=(w,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.procs.append(xvfb)
        os.close(w)
        with os.fdopen(r) as f:
            display = f.readline().strip()
        if not display:
            raise AssertionError("Xvfb did not start")
        self.env = dict(os.environ, DISPLAY=":" + display, XDG_RUNTIME_DIR=self.runtime)
        self.env.pop("QT_QPA_PLATFORM", None)
        bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"], stdout=subprocess.PIPE,
                               stderr=subprocess.DEVNULL, text=True, env=self.env)
        self.procs.append(bus)
        self.env["DBUS_SESSION_BUS_ADDRESS"] = bus.stdout.readline().strip()
        bus.stdout.close()
        self.procs.append(subprocess.Popen([BUS_LAUNCHER, "--launch-immediately"], env=self.env,
                                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))

    def stop(self):
        # The bus launcher ends its accessibility bus; the registry ends with the session bus.
        for p in reversed(self.procs):
            if p.poll() is None:
                p.terminate()
                try:
                    p.wait(10)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
        self.procs = []
        shutil.rmtree(self.runtime, ignore_errors=True)

    def start_app(self, *switches):
        env = dict(self.env, QT_QPA_PLATFORM="xcb", QT_ACCESSIBILITY="1", QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1")
        return subprocess.Popen([str(BUILD_DIR / "src" / APP), *switches], env=env, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)

    def client(self, *args):
        r = subprocess.run([SYSTEM_PYTHON, str(CLIENT), *args], env=self.env, capture_output=True, text=True,
                           timeout=60)
        if r.returncode != 0:
            raise AssertionError(f"AT-SPI client failed: {r.stderr[-1500:]}")
        return json.loads(r.stdout)

    def tree(self):
        return self.client("tree", APP)

    def press(self, role, name):
        if not self.client("press", APP, role, name):
            raise AssertionError(f"no {role} {name!r} to press")

    def keys(self, *args):
        """X key events to the focused window: ("type", "text") or ("key", "Tab"). A failure does not show
        the arguments: they may be a response or a code."""
        try:
            r = subprocess.run(["xdotool", *args], env=self.env, capture_output=True, timeout=30)
        except subprocess.TimeoutExpired:
            raise AssertionError(f"xdotool {args[0]} did not finish") from None
        if r.returncode != 0:
            raise AssertionError(f"xdotool {args[0]} failed with exit code {r.returncode}")


def nodes(tree):
    if tree is None:
        return
    yield tree
    for child in tree["children"]:
        yield from nodes(child)


def window(tree, name):
    """The top-level window of that name (frame, dialog or alert), or None."""
    for w in (tree or {}).get("children", []):
        if w["name"] == name:
            return w
    return None


def showing_labels(tree):
    return [n["name"] for n in nodes(tree) if n["role"] == "label" and "showing" in n["states"]]


class ScreenReaderCase(RigTestCase):
    """A rig with an accessible desktop: the program started on it and its tree read as a screen reader
    reads it. The screen-reader, hold and keypad-window tests derive from it."""

    def setUp(self):
        super().setUp()
        self.desktop = AccessibleDesktop()
        self.addCleanup(self.desktop.stop)

    def start(self, *switches):
        app = self.desktop.start_app(*switches)
        self.app = app  # the program a failed wait shows the threads of

        def close():
            app.terminate()
            try:
                app.wait(10)
            except subprocess.TimeoutExpired:
                app.kill()
                app.wait()
        self.addCleanup(close)
        return app

    def wait_tree(self, check, what, timeout=20.0):
        """Reads the tree until check(tree) gives something true; returns that."""
        end = time.monotonic() + timeout
        last = None
        while time.monotonic() < end:
            last = self.desktop.tree()
            found = check(last) if last else None
            if found:
                return found
            time.sleep(0.2)
        labels = showing_labels(last) if last else "no application on the bus"
        raise AssertionError(f"a screen reader never read {what}; labels read: {labels}{self.app_threads()}")

    def app_threads(self):
        app = getattr(self, "app", None)
        if app is None or app.poll() is not None:
            return ""
        return "\nthe program's threads:\n" + stacks.threads(app.pid)


class TestScreenReader(ScreenReaderCase):
    def main_values(self, tree):
        frame = window(tree, "Управление ПИН-кодом")
        return showing_labels(frame) if frame else []

    # Catches: status values a screen reader's review mode cannot read (the name only the caption, the
    # value elsewhere), or names left behind when the token is read or taken out.
    def test_main_window_values(self):
        self.rig.insert(tokens.Tx742(), reader=0)
        self.start("-a")
        present = ["Тип носителя: TX-742", "ПИН-код: 3 попытки", "Код разблокировки: административный"]
        self.wait_tree(lambda t: set(present) <= set(self.main_values(t)), present)
        self.rig.remove(0)
        absent = [f"Тип носителя: {NO_CARD}", "ПИН-код: -", "Код разблокировки: -"]
        labels = self.wait_tree(lambda t: set(absent) <= set(self.main_values(t)) and self.main_values(t), absent)
        # Each value once, with its caption; the captions themselves are read as they stand.
        self.assertEqual(sorted(labels), sorted(absent + ["Тип носителя:", "ПИН-код:", "Код разблокировки:",
                                                          "Устройство:"]))

    def open_challenge_response(self, card):
        self.rig.insert(card, reader=0)
        self.start("-a", "-c")
        self.wait_tree(lambda t: any(n["role"] == "push button" and n["name"] == "Разблокировать носитель"
                                     and "enabled" in n["states"] for n in nodes(t)), "the token")
        self.desktop.press("push button", "Разблокировать носитель")
        return self.wait_tree(lambda t: window(t, "Разблокировка"), "the challenge-response dialog")

    @staticmethod
    def challenge_shown(dialog):
        fields = [n for n in nodes(dialog) if n["role"] == "text" and n["name"] == "Вызов"]
        return bytes.fromhex(fields[0]["text"]) if fields and "text" in fields[0] else None

    @staticmethod
    def check_labels(dialog):
        return [n for n in showing_labels(dialog) if n.startswith("Контрольное число")]

    def submit_new_pin(self, pin):
        """From the response field: the new PIN twice, Enter, and the message box that answers."""
        for _ in range(2):
            self.desktop.keys("key", "Tab")
            self.desktop.keys("type", "--delay", "30", pin)
        self.desktop.keys("key", "Return")
        return self.wait_tree(lambda t: next((n for n in nodes(t) if n["role"] == "alert"), None), "the message")

    # Catches: check numbers shown on screen but not read (only the caption in the label's name), or read
    # stale after the response is typed or the token gives a new challenge.
    def test_challenge_response_check_numbers(self):
        card = tokens.Tx742()
        card.next_challenge = bytes.fromhex("0A1B2C3D4E5F6071")
        dialog = self.open_challenge_response(card)
        self.assertEqual(self.challenge_shown(dialog), bytes.fromhex("0A1B2C3D4E5F6071"))
        self.assertEqual(self.check_labels(dialog), [
            f"Контрольное число вызова: {tokens.check_number(bytes.fromhex('0A1B2C3D4E5F6071'))}",
            "Контрольное число отклика: 11"])

        # A response that is not the administrator's, typed as a user types it.
        typed = bytes.fromhex("0011223344556677")
        self.desktop.keys("type", "--delay", "30", typed.hex())
        expected = f"Контрольное число отклика: {tokens.check_number(typed)}"
        self.wait_tree(lambda t: expected in self.check_labels(window(t, "Разблокировка")), expected)

        alert = self.submit_new_pin("2468")
        self.assertIn("Неправильный отклик", json.dumps(alert, ensure_ascii=False))
        self.desktop.keys("key", "Return")
        fresh = self.wait_tree(lambda t: (d := window(t, "Разблокировка")) and not any(
            n["role"] == "alert" for n in nodes(t)) and self.challenge_shown(d) not in (None, typed) and d, "the dialog")
        challenge = self.challenge_shown(fresh)
        self.assertNotEqual(challenge, bytes.fromhex("0A1B2C3D4E5F6071"))
        self.assertEqual(self.check_labels(fresh), [f"Контрольное число вызова: {tokens.check_number(challenge)}",
                                                    "Контрольное число отклика: 11"])

    # Catches: a PIN information record without its tries counter that still sets the PIN with an invented
    # counter ("not active" written into the token), or a failure not announced as an alert.
    def test_short_information_record_changes_nothing(self):
        card = tokens.Tx742(info_length=6)
        dialog = self.open_challenge_response(card)
        before = card.tries(0x05)
        mark = card.log.mark()
        response = tokens.admin_response(self.challenge_shown(dialog))
        self.desktop.keys("type", "--delay", "30", response.hex())
        alert = self.submit_new_pin("2468")
        self.assertIn("Ошибка работы с картой, проблема подключения", json.dumps(alert, ensure_ascii=False))
        self.assertTrue(card.pin_is(tokens.DEMO_PIN))
        self.assertEqual(card.tries(0x05), before)
        self.assertEqual(card.log.count("80F4", mark), 0)
        self.assertEqual(card.log.count("0082", mark), 1)  # the response did reach the token


if __name__ == "__main__":
    unittest.main()
