"""Another program holding the token while a dialog or window opens on it, and while the program is closed:
the opening waits without freezing and says who holds the token, "Отмена" gives it up for good, and
closing the program never waits for the token (the helpers and the rig as in test_hold)."""
import time
import unittest

import tokens
from test_atspi import nodes, window
from test_hold import (CR_DIALOG, HOLD_S, INFO, MAIN, PIN_DIALOG, HoldCase, close_window, closed,
                       note_label)


class TestHoldWindows(HoldCase):
    # Catches: a dialog whose opening waits for the token (the challenge; the question to the reader
    # about its keypad) with the window frozen or shown without saying why, an "Отмена" that leaves the
    # dialog open or brings it back once the holder lets go, and a given-up challenge still fetched, left
    # pending on the token.
    def test_opening_wait_given_up(self):
        cases = (
            ("challenge", ("-a", "-c"), "Разблокировать носитель", CR_DIALOG, "0084", "hold-challenge.png"),
            ("keypad question", ("-a",), "Изменить ПИН-код", PIN_DIALOG, None, "hold-pin-opening.png"),
        )
        for name, switches, button, dialog, forbidden, shot in cases:
            with self.subTest(name):
                card = tokens.Tx742()
                app = self.start_on(card, *switches, button=button)
                holder = self.hold()
                mark = card.log.mark()
                self.desktop.press("push button", button)
                self.assert_note(dialog, holder)
                self.assert_alive([MAIN, dialog], seconds=2.0)
                self.screenshot(shot)
                self.desktop.keys("key", "Escape")
                self.wait_tree(lambda t: closed(t, dialog), "the dialog closed")
                holder.wait(HOLD_S + 30)
                time.sleep(2.0)  # the given-up work has been granted the token by now
                if forbidden:
                    self.assertEqual(card.log.count(forbidden, mark), 0)
                self.assertTrue(closed(self.desktop.tree(), dialog), "the dialog came back after the hold")
                app.terminate()
                app.wait(10)
                self.rig.remove_all()

    # Catches: an information window frozen while another program holds the token or shown without
    # saying who holds it, a report that never comes once the holder lets go, and a report given up with
    # "Отмена" whose commands still reach the token when the holder lets go.
    def test_information_window_under_a_hold(self):
        for name, give_up in (("goes on", False), ("given up", True)):
            with self.subTest(name):
                card = tokens.Tx742()
                app = self.start_on(card, "-a")
                holder = self.hold()
                mark = card.log.mark()
                self.desktop.press("menu item", INFO)
                self.assert_note(INFO, holder)
                self.assert_alive([MAIN, INFO], seconds=2.0)
                if give_up:
                    self.desktop.keys("key", "Escape")
                    self.wait_tree(lambda t: closed(t, INFO), "the information window closed")
                    holder.wait(HOLD_S + 30)
                    time.sleep(2.0)  # the given-up work has been granted the token by now
                    self.assertEqual(card.log.headers(mark), [])
                    self.assertTrue(closed(self.desktop.tree(), INFO), "the window came back after the hold")
                else:
                    holder.wait(HOLD_S + 30)
                    report = lambda t: (w := window(t, INFO)) and not note_label(w) and any(
                        line.startswith("RDR ") for n in nodes(w) for line in n.get("text", "").splitlines())
                    self.wait_tree(report, "the report")
                    self.assertGreater(len(card.log.headers(mark)), 0)
                app.terminate()
                app.wait(10)
                self.rig.remove_all()

    # Catches: a program that cannot be closed while its work waits for the token (a close that hangs on
    # the waiting worker), a code dialog that does not close at once, and a change still sent later.
    def test_closing_during_a_wait(self):
        card = tokens.Tx742()
        app = self.open_pin_change(card)
        holder = self.hold()
        mark = card.log.mark()
        self.desktop.keys("key", "Return")
        self.assert_note(PIN_DIALOG, holder)
        # The modal dialog blocks the main window; closing the dialog gives the wait up first, as "Отмена" does,
        # and closes it the next time.
        close_window(self.desktop.env, MAIN)
        time.sleep(0.5)
        self.assertIsNone(app.poll(), "the main window closed past its modal dialog")
        asked = time.monotonic()
        close_window(self.desktop.env, PIN_DIALOG)
        self.wait_tree(lambda t: (d := window(t, PIN_DIALOG)) and not note_label(d) and d, "the dialog again")
        given_up_ms = (time.monotonic() - asked) * 1000.0
        asked = time.monotonic()
        close_window(self.desktop.env, PIN_DIALOG)
        self.wait_tree(lambda t: closed(t, PIN_DIALOG), "the dialog closed")
        gone_ms = (time.monotonic() - asked) * 1000.0
        # Now the worker still waits for the token; closing the program must not wait for it.
        asked = time.monotonic()
        close_window(self.desktop.env, MAIN)
        app.wait(5)
        exit_s = time.monotonic() - asked
        self.assertIsNone(holder.poll(), "the holder let go before the program ended: nothing was shown")
        print(f"\nwait given up {given_up_ms:.0f} ms, dialog gone {gone_ms:.0f} ms after a close (each with a whole "
              f"tree read); program ended {exit_s:.2f} s after "
              f"its window was closed, exit code {app.returncode}")
        self.assertLess(exit_s, 2.0)
        self.assertLess(max(given_up_ms, gone_ms), 1000.0, "a close of the waiting dialog answered late")
        holder.wait(HOLD_S + 30)
        time.sleep(1.0)
        self.assertEqual(card.log.headers(mark), [])
        self.assertTrue(card.pin_is(tokens.DEMO_PIN))


if __name__ == "__main__":
    unittest.main()
