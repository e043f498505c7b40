"""The code dialogs with a reader that takes the codes on its own keypad: the utility runs on a virtual X
display with the accessibility bus against the rig's pcscd, which loads our test reader
(tests/pinpad/keypad_reader.c) with a simulated token in it. The keys come from the test, through the
reader's control port; the dialog must say what to type, keep answering the accessibility bus while the
reader waits, and tell the reader's answers.

Never printed: the codes (compared through the simulator)."""
import json
import subprocess
import sys
import time
import unittest
from pathlib import Path

_here = Path(__file__).resolve().parent
if str(_here.parent / "pinpad") not in sys.path:
    sys.path.insert(0, str(_here.parent / "pinpad"))

import keypad  # noqa: E402
import test_atspi  # noqa: E402
import tokens  # noqa: E402
from rig import BUILD_DIR, SOURCE_DIR  # noqa: E402
from test_atspi import APP, SYSTEM_PYTHON, nodes, window  # noqa: E402

READERS = keypad.KeypadReaders(BUILD_DIR / "tests" / "keypad_reader.so")
PROBE = _here / "atspi_probe.py"
MAIN = "Управление ПИН-кодом"
PIN_DIALOG = "Изменение ПИН-кода"
NOTE = "Введите на клавиатуре считывателя текущий ПИН-код, затем дважды новый"
BAR = "Ожидание ввода на считывателе"
NEW_PIN = "5678"
ANSWER_MS = 300.0
HELD_NOTE = "Носитель занят другой программой"
READER_CANCELS = "нажмите «Отмена» на клавиатуре считывателя"


def alert(tree):
    return next((n for n in nodes(tree) if n["role"] == "alert"), None)


def showing(win, role, name=None):
    return next((n for n in nodes(win) if n["role"] == role and (name is None or n["name"] == name)
                 and "showing" in n["states"]), None)


class TestKeypadWindow(test_atspi.ScreenReaderCase):
    extra_readers = READERS.confs()

    def setUp(self):
        super().setUp()
        self.addCleanup(READERS.remove_all, self.rig)
        self.keypad = READERS.keypad("keypad")
        self.keypad.clear()

    def open_pin_change(self, card):
        READERS.insert(card, "keypad", self.rig)
        self.start("-a")
        self.wait_tree(lambda t: any(n["role"] == "push button" and n["name"] == "Изменить ПИН-код"
                                     and "enabled" in n["states"] for n in nodes(t)), "the token")
        self.desktop.press("push button", "Изменить ПИН-код")
        dialog = self.wait_tree(lambda t: window(t, PIN_DIALOG), "the PIN change dialog")
        # The note in place of the code fields: nothing to type the codes into.
        self.assertIsNotNone(showing(dialog, "label", NOTE))
        self.assertIsNone(showing(dialog, "password text"))
        return dialog

    def assert_alive(self, windows, seconds):
        r = subprocess.run([SYSTEM_PYTHON, str(PROBE), APP, str(seconds), "0.25"], env=self.desktop.env,
                           capture_output=True, text=True, timeout=seconds + 60)
        self.assertEqual(r.returncode, 0, r.stderr[-1500:])
        answers = json.loads(r.stdout)
        for name in windows:
            asked = [a for a in answers if a["window"] == name]
            self.assertGreaterEqual(len(asked), int(seconds * 4) - 2, f"{name} was not asked: {answers}")
            self.assertEqual([a for a in asked if a["ms"] is None or a["ms"] > ANSWER_MS], [],
                             f"{name} answered late or not at all")
        return max(a["ms"] for a in answers if a["window"] in windows)

    def hold_keypad_token(self, seconds):
        """Another process holding the keypad reader's token in a transaction; its Popen once it holds it."""
        name = READERS.name("keypad", self.rig)
        holder = subprocess.Popen([sys.executable, str(SOURCE_DIR / "tests" / "sim" / "pcsc.py"), "hold", name,
                                   str(seconds), "--transaction"], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                  text=True)
        self.addCleanup(lambda: (holder.poll() is None and holder.terminate(), holder.wait(30)))
        if holder.stdout.readline().strip() != "held":
            raise AssertionError(f"the holder failed: {holder.stderr.read()}")
        return holder

    def note(self, dialog):
        return next((n["name"] for n in nodes(dialog) if n["role"] == "label" and "showing" in n["states"]
                     and (n["name"].startswith(HELD_NOTE) or READER_CANCELS in n["name"])), None)

    def ok_again(self, tree):
        d = window(tree, PIN_DIALOG)
        return d and any(n["role"] == "push button" and n["name"] == "Изменить" and "enabled" in n["states"]
                         for n in nodes(d)) and not showing(d, "progress bar") and d

    # Catches: a window frozen while the reader waits for the holder (no answers to a screen reader), a
    # wait that does not show, a change on the keypad that does not reach the token or sends a code of ours.
    def test_pin_change_on_the_keypad(self):
        card = tokens.Tx742()
        self.open_pin_change(card)
        self.keypad.enter(("delay", 4), tokens.DEMO_PIN, NEW_PIN, NEW_PIN)
        self.desktop.keys("key", "Return")
        self.wait_tree(lambda t: (d := window(t, PIN_DIALOG)) and showing(d, "progress bar", BAR), "the wait")
        slowest = self.assert_alive([MAIN, PIN_DIALOG], seconds=2.0)
        print(f"\nslowest answer while the reader waits: {slowest:.1f} ms")
        box = self.wait_tree(alert, "the result", timeout=30)
        self.assertIn("ПИН-код успешно изменен", json.dumps(box, ensure_ascii=False))
        self.assertTrue(card.pin_is(NEW_PIN))
        # The reader had a template of pad bytes: none of the codes came from us.
        structure = self.keypad.last()
        for code in (tokens.DEMO_PIN, NEW_PIN):
            self.assertNotIn(code.encode(), structure)

    # Catches: a cancel on the reader answered with a message or closing the dialog, a time-out without
    # its message, and either leaving the token changed.
    def test_cancel_then_time_out_on_the_reader(self):
        card = tokens.Tx742()
        self.open_pin_change(card)
        self.keypad.enter("cancel")
        self.desktop.keys("key", "Return")
        self.wait_tree(lambda t: self.keypad.count() >= 1 and self.ok_again(t), "the dialog back after a cancel")
        time.sleep(1.0)
        self.assertIsNone(alert(self.desktop.tree()))
        self.assertTrue(card.pin_is(tokens.DEMO_PIN))

        self.keypad.enter("timeout")
        self.desktop.keys("key", "Return")
        box = self.wait_tree(alert, "the time-out", timeout=30)
        self.assertIn("Время ввода на клавиатуре считывателя истекло", json.dumps(box, ensure_ascii=False))
        self.assertTrue(card.pin_is(tokens.DEMO_PIN))


    # Catches: a countdown of the reader's time while the reader has not been asked (another program holds
    # the token), a wait that says nothing of the holder, and a change lost once the holder lets go.
    def test_keypad_change_under_another_programs_hold(self):
        card = tokens.Tx742()
        self.open_pin_change(card)
        asked = self.keypad.count()
        holder = self.hold_keypad_token(6)
        self.keypad.enter(tokens.DEMO_PIN, NEW_PIN, NEW_PIN)
        self.desktop.keys("key", "Return")
        dialog = self.wait_tree(lambda t: (d := window(t, PIN_DIALOG)) and self.note(d) and d, "the wait note")
        self.assertIn(f"(PID\u00A0{holder.pid})", self.note(dialog))
        self.assertIsNone(showing(dialog, "progress bar"), "the reader's time counted before it was asked")
        self.assertEqual(self.keypad.count(), asked)
        holder.wait(30)
        box = self.wait_tree(alert, "the result", timeout=30)
        self.assertIn("ПИН-код успешно изменен", json.dumps(box, ensure_ascii=False))
        self.assertTrue(card.pin_is(NEW_PIN))
        self.assertEqual(self.keypad.count(), asked + 1)

    # Catches: an Escape during the reader's wait that pretends to give it up (the dialog back to its start
    # while the reader goes on), the holder's later entry then changing the PIN unheard, the display left
    # with the old counters, and a second change queued behind the first.
    def test_escape_during_the_readers_wait_then_keys(self):
        card = tokens.Tx742(pin_tries=2)
        self.open_pin_change(card)
        asked = self.keypad.count()
        self.keypad.enter(("delay", 3), tokens.DEMO_PIN, NEW_PIN, NEW_PIN)
        self.desktop.keys("key", "Return")
        self.wait_tree(lambda t: (d := window(t, PIN_DIALOG)) and showing(d, "progress bar", BAR), "the wait")
        self.desktop.keys("key", "Escape")
        dialog = self.wait_tree(lambda t: (d := window(t, PIN_DIALOG)) and self.note(d) and d, "the note")
        self.assertIn(READER_CANCELS, self.note(dialog))
        self.assertFalse(any(n["role"] == "push button" and n["name"] == "Изменить" and "enabled" in n["states"]
                             for n in nodes(dialog)), "a second change could be started")
        box = self.wait_tree(alert, "the result", timeout=30)
        self.assertIn("ПИН-код успешно изменен", json.dumps(box, ensure_ascii=False))
        self.assertTrue(card.pin_is(NEW_PIN))
        self.desktop.keys("key", "Return")
        self.wait_tree(lambda t: (w := window(t, MAIN)) and any(n["name"] == "ПИН-код: 3 попытки" for n in nodes(w)),
                       "the counters read again")
        self.assertEqual(self.keypad.count(), asked + 1)


if __name__ == "__main__":
    unittest.main()
