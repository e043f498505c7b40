"""Faults end to end: the whole utility (integ_faults, the windows as the program builds them) on simulated
tokens through pcscd and vpcd, while the token is pulled, held or reset by another program, the PC/SC
service goes away and comes back, or the archive cannot be written. Each checks what the user sees, that
the utility lives on and works afterwards, and the token's own state. Codes never appear in any output."""
import os
import resource
import signal
import subprocess
import tempfile
import time
import unittest
from pathlib import Path

import pcsc
import tokens
import vpcd
from faults_app import STATUS_NO_CARD, App
from rig import SOURCE_DIR, RigTestCase

CONNECTION_LOST = "Ошибка работы с картой, проблема подключения"
CONNECT_FAILED = "Ошибка работы к носителем\\n"
TOKEN_BUSY = "Носитель занят другой программой, его состояние не прочитано."
REF_PIN = 0x05
WINE_PREFIX = SOURCE_DIR / "tests" / "fixtures" / "wine"
KEYSETS = SOURCE_DIR / "resources" / "keysets.ini"


def pull_on(header):
    """An intercept that takes the card out when a command with this header (hex prefix) arrives."""
    def intercept(command):
        if command[:len(header) // 2].hex().upper() == header:
            raise vpcd.PullCard()
        return None
    return intercept


class FaultCase(RigTestCase):
    def start_app(self, card, *switches, **kw):
        self.insert(card, 0)
        env = {"WINEPREFIX": WINE_PREFIX, "TARVIK_KEYSETS": KEYSETS}
        app = App(self.rig, *switches, env=env, **kw)
        self.addCleanup(app.kill)
        app.wait_status(card_type(card), pin=tries_text(card))
        return app

    def messages_of(self, app, owner):
        return [text for o, _, text in app.messages if o == owner]

    def change_pin(self, app, card, old, new):
        """A PIN change through the main window's action that must succeed (the window works)."""
        n = len(app.messages)
        app.command("action pin")
        app.wait_ready("TPinChangeDlg")
        app.fill(old, new, new)
        app.command("press")
        app.wait_closed()
        self.assertEqual([m[2] for m in app.messages[n:]], ["ПИН-код успешно изменен"])
        self.assertTrue(card.pin_is(new), "the token does not hold the new PIN")

    def reinsert(self, app, card):
        card.intercept = None
        self.rig.remove(0)
        app.wait_status(STATUS_NO_CARD)
        self.rig.insert(card, 0)
        app.wait_status(card_type(card), pin=tries_text(card))


def stop_holder(p):
    if p.poll() is None:
        p.terminate()
        p.wait(10)
    p.stdout.close()
    p.stderr.close()


def holder_named(p):
    """How a message names this process among the programs on the PC/SC service."""
    return f"{Path(f'/proc/{p.pid}/comm').read_text().strip()}\u00a0(PID\u00a0{p.pid})"


def card_type(card):
    return "Keybox V2" if isinstance(card, tokens.Keybox) else "TX-742"


def tries_text(card):
    left = card.tries_left(REF_PIN)
    return {3: "3 попытки", 2: "2 попытки осталось"}.get(left)


class TestTokenPulled(FaultCase):
    # Catches: a dialog that crashes, hangs or reports success when the token leaves in the middle of
    # its card operation, a message that does not say the connection failed, a main window that keeps
    # showing the lost token or cannot work with it once it is back.
    def test_pulled_during_each_dialogs_card_step(self):
        cases = [
            # action, token, dialog, header of the command that loses the token, fields, dialog stays open
            ("pin", lambda: tokens.Tx742(pin="1234"), "TPinChangeDlg", "80240005", ("1234", "5678", "5678"), True),
            ("puk", lambda: tokens.Tx742(puk="12345678"), "TPukChangeDlg", "80240006",
             ("12345678", "87654321", "87654321"), True),
            ("unblock", lambda: tokens.Keybox(version=2, pin="1234", puk="12345678", pin_tries=0), "TPinUnblockDlg",
             "80240106", ("12345678", "4321", "4321"), True),
            ("unblock", lambda: tokens.Tx742(pin="1234", pin_tries=0), "TPinUnblockCrDlg", "0082",
             ("00 11 22 33 44 55 66 77", "4321", "4321"), False),
        ]
        for action, make, dialog, header, fields, stays_open in cases:
            with self.subTest(dialog=dialog):
                card = make()
                self.insert(card, 0)
                app = App(self.rig, env={"WINEPREFIX": WINE_PREFIX})
                try:
                    app.wait(lambda a: a.status is not None and a.status[0] == card_type(card)
                             and a.status[1] != "...", what="the token shown")
                    app.command("action " + action)
                    app.wait_ready(dialog)  # it may show before its opening has read the reader
                    card.intercept = pull_on(header)
                    app.fill(*fields)
                    app.command("press")
                    self.assertEqual(self.messages_of(app, dialog), [CONNECTION_LOST])
                    self.assertTrue(self.rig.slot(0).pulled.is_set(), "the command never reached the token")
                    if stays_open:
                        self.assertEqual(app.dialog, dialog)
                        app.command("cancel")
                    app.wait_closed()
                    app.wait_status(STATUS_NO_CARD)
                    self.assertTrue(card.pin_is("1234"), "the PIN changed although the operation was cut off")

                    card.intercept = None
                    self.rig.remove(0)
                    card.set_tries(REF_PIN, card.codes[REF_PIN].max)
                    self.rig.insert(card, 0)
                    app.wait_status(card_type(card), pin="3 попытки")
                    self.change_pin(app, card, "1234", "2468")
                    self.assertEqual(app.quit(), 0, app.stderr())
                finally:
                    app.kill()
                    self.rig.remove_all()

    # Catches: a report that crashes or stops short (no system section) when the token leaves during
    # its card section, or that cannot be made again once the token is back.
    def test_pulled_during_the_report(self):
        card = tokens.Tx742()
        app = self.start_app(card)
        card.intercept = pull_on("80F2")  # the first tries query
        app.command("action info")
        app.wait(lambda a: "REPORT-END" in a.lines, what="the report")
        self.assertEqual(app.messages, [])
        report = app.report
        # The card section ends with the error line of the PC/SC failure; the system section follows.
        errors = [i for i, line in enumerate(report) if line.startswith("Ошибка:  ")]
        self.assertEqual(len(errors), 1, report)
        self.assertEqual(report[errors[0] + 1:errors[0] + 3], ["", "-------- OS Info --------"])
        self.assertFalse(any(line.startswith("PIN ") for line in report), report)
        self.assertIn("------- Services --------", report)
        app.command("cancel")
        app.wait_closed()
        app.wait_status(STATUS_NO_CARD)

        self.reinsert(app, card)
        app.report.clear()
        app.lines.clear()
        app.command("action info")
        app.wait(lambda a: "REPORT-END" in a.lines, what="the report after re-insertion")
        self.assertIn("PIN 3/3", app.report)
        app.command("cancel")
        app.wait_closed()
        self.change_pin(app, card, "1234", "2468")


    # Catches: a save that crashes, hangs or leaves no archive when the token leaves while its files are
    # read into the archive (the archive then holds what could be read, without a message), or a window
    # that cannot be used afterwards.
    def test_pulled_during_the_archive_export(self):
        card = tokens.Tx742()
        app = self.start_app(card)
        app.command("action info")
        app.wait(lambda a: "REPORT-END" in a.lines, what="the report")
        card.intercept = pull_on("00B0")  # the first file read of the export
        with tempfile.TemporaryDirectory() as d:
            path = Path(d) / "card.rar"
            app.command("save " + str(path), timeout=60)
            self.assertTrue(self.rig.slot(0).pulled.is_set(), "the export never read the token")
            self.assertEqual(self.messages_of(app, "TCardInfoDlg"), [])
            self.assertEqual(path.read_bytes()[:7], b"Rar!\x1a\x07\x00")
            self.assertEqual([p.name for p in Path(d).iterdir()], ["card.rar"])
        app.command("cancel")
        app.wait_closed()
        app.wait_status(STATUS_NO_CARD)
        self.reinsert(app, card)
        self.change_pin(app, card, "1234", "2468")


class TestOtherProgram(FaultCase):
    # Catches: an exclusive hold by another program that blocks the utility, or that is reported without
    # the PC/SC reason or without naming the program that holds it, an action that then silently does
    # nothing, or a window that stays at "-" once the other lets the token go.
    def test_token_held_exclusively(self):
        card = tokens.Tx742(pin="1234")
        app = self.start_app(card)
        holder = self.rig.hold_in_other_process(0, seconds=120)
        self.addCleanup(stop_holder, holder)
        started = time.monotonic()

        app.command("action pin")
        app.wait_ready("TPinChangeDlg")
        app.fill("1234", "5678", "5678")
        app.command("press", timeout=20)
        msgs = self.messages_of(app, "TPinChangeDlg")
        self.assertEqual(len(msgs), 1, msgs)
        self.assertTrue(msgs[0].startswith(CONNECT_FAILED), msgs[0])
        self.assertIn("haring violation", msgs[0])  # pcsc-lite's own text for the reason
        self.assertIn(holder_named(holder), msgs[0].split("\\n")[-1])
        self.assertEqual(app.dialog, "TPinChangeDlg", "the dialog closed after a failed connection")
        app.command("cancel")
        app.wait_closed()
        app.wait_status("TX-742", pin="-")  # the counters could not be read; the token is still shown

        # The PIN change on the unread token says why, and who may hold it.
        n = len(app.messages)
        app.command("action pin")
        owner, icon, text = app.wait_messages(n + 1)[n]
        self.assertEqual((owner, app.dialog), ("TForm1", None))
        lines = text.split("\\n")
        self.assertEqual(lines[0], TOKEN_BUSY)
        self.assertIn(holder_named(holder), lines[2])

        asked = time.monotonic()
        app.command("action info")
        app.wait(lambda a: "REPORT-END" in a.lines, what="the report")
        print(f"\nreport of the held token after {time.monotonic() - asked:.2f} s")
        self.assertEqual(app.report[0], "Ошибка работы к носителем")
        self.assertIn("haring violation", app.report[1])
        self.assertIn("-------- OS Info --------", app.report)
        app.command("cancel")
        app.wait_closed()
        self.assertLess(time.monotonic() - started, 60, "the utility waited for the other program")
        self.assertTrue(card.pin_is("1234"))

        # Let go: the display and the actions come back by themselves, without the user choosing the
        # reader again (the poll retries what it could not read).
        holder.terminate()
        holder.wait(10)
        app.wait_status("TX-742", pin="3 попытки", timeout=10)
        self.assertEqual(app.status[3], "1")
        self.change_pin(app, card, "1234", "5678")

        # The challenge-response dialog connects when it opens: it reports and is not shown.
        holder = self.rig.hold_in_other_process(0, seconds=120)
        self.addCleanup(stop_holder, holder)
        n, first_line = len(app.messages), len(app.lines)
        app.command("action unblock")
        app.wait_messages(n + 1)
        owner, _, text = app.messages[n]
        self.assertEqual(owner, "TPinUnblockCrDlg")
        self.assertTrue(text.startswith(CONNECT_FAILED) and "haring violation" in text, text)
        app.wait_status("TX-742", pin="-")
        self.assertFalse([line for line in app.lines[first_line:] if line.startswith("DIALOG ")],
                         "the dialog was shown without a connection")
        stop_holder(holder)

    # Catches: a PIN change that gives up, or waits for ever, while another program holds a
    # transaction for a few seconds: it must go through once the other ends.
    def test_transaction_held_for_a_while(self):
        card = tokens.Tx742(pin="1234")
        app = self.start_app(card)
        holder = self.rig.hold_in_other_process(0, seconds=3, transaction=True)
        self.addCleanup(stop_holder, holder)
        self.change_pin(app, card, "1234", "5678")
        self.assertEqual(holder.wait(10), 0)

    # Catches: a token reset by another program between the utility's connection and its transaction
    # that makes the operation fail instead of reconnecting and going on.
    def test_reset_right_before_the_transaction(self):
        card = tokens.Tx742(pin="1234")
        app = self.start_app(card)
        # The dialog asks the reader about itself when it opens, which would wait for the hold too.
        app.command("action pin")
        app.wait_ready("TPinChangeDlg")
        other = pcsc.Context()
        self.addCleanup(other.close)
        h = other.connect(self.rig.slot(0).reader_name)
        h.begin()  # the utility's transaction will wait for this one
        resets = card.resets
        app.fill("1234", "5678", "5678")
        app.send("press")
        time.sleep(1.0)  # connected, now waiting for the transaction
        self.assertEqual(app.messages, [])
        h.reconnect(init=pcsc.SCARD_RESET_CARD)
        h.end()
        h.disconnect()
        app.wait_done("press")
        app.wait_closed()
        self.assertEqual(self.messages_of(app, "TPinChangeDlg"), ["ПИН-код успешно изменен"])
        self.assertGreater(card.resets, resets, "the token was not reset")
        self.assertTrue(card.pin_is("5678"))
        app.wait_status("TX-742", pin="3 попытки")


class TestService(FaultCase):
    # Catches: a window that keeps a dead PC/SC context or reader list when the service stops, or does
    # not find the readers and the token again when it comes back, without a restart of the utility:
    # after a quick restart the display comes back by itself; after a longer outage the selection went
    # with the readers, and choosing the reader again shows the token.
    def test_pcscd_stopped_and_started(self):
        self.rig.require_own_pcscd()
        for name, outage in (("quick restart", 0.0), ("longer outage", 2.0)):
            with self.subTest(name):
                card = tokens.Tx742(pin="1234")
                app = self.start_app(card)
                try:
                    self.rig.stop_pcscd()
                    app.wait(lambda a: a.readers is not None and a.readers[1] == [], what="the reader list emptied")
                    app.wait_status(STATUS_NO_CARD)
                    self.assertEqual(app.status[3], "0", "actions enabled without a service")
                    time.sleep(outage)
                    self.rig.start_pcscd()
                    app.wait(lambda a: a.readers is not None and len(a.readers[1]) == 2, timeout=30,
                             what="the readers listed again")
                    if app.readers[0] < 0:
                        app.wait_status(STATUS_NO_CARD)
                        app.command("select 0")
                    app.wait_status("TX-742", pin="3 попытки", timeout=30)
                    self.change_pin(app, card, "1234", "5678")
                    self.assertEqual(app.quit(), 0, app.stderr())
                finally:
                    app.kill()
                    self.rig.remove_all()


class TestSaveFailures(FaultCase):
    def save_report(self, app, path):
        app.command("action info")
        app.wait(lambda a: "REPORT-END" in a.lines, what="the report")
        n = len(app.messages)
        app.command("save " + str(path), timeout=60)
        msgs = [m[2] for m in app.messages[n:] if m[0] == "TCardInfoDlg"]
        app.command("cancel")
        app.wait_closed()
        return msgs

    # Catches: a save that damages the existing archive, leaves a partial file behind, or reports
    # nothing, when the place cannot be written (a read-only file system, which stops root too) or a
    # write fails part-way (the file size limit of the process).
    def test_old_archive_survives(self):
        with tempfile.TemporaryDirectory() as d:
            mnt = Path(d) / "ro"
            mnt.mkdir()
            r = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m", "tmpfs", str(mnt)], capture_output=True,
                               text=True)
            if r.returncode != 0:
                self.skipTest(f"cannot mount a file system here: {r.stderr.strip()}")
            try:
                self.check_old_archive_survives(Path(d), mnt)
            finally:
                subprocess.run(["umount", str(mnt)], check=False)

    def check_old_archive_survives(self, d, mnt):
        old = b"old archive " * 100
        (mnt / "card.rar").write_bytes(old)
        subprocess.run(["mount", "-o", "remount,ro", str(mnt)], check=True)
        limited = Path(d) / "limited"
        limited.mkdir()
        (limited / "card.rar").write_bytes(old)

        def file_size_limit():
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)  # a write beyond the limit fails with EFBIG
            resource.setrlimit(resource.RLIMIT_FSIZE, (2048, 2048))

        for name, folder, preexec in (("read-only", mnt, None), ("write fails part-way", limited, file_size_limit)):
            with self.subTest(name):
                app = self.start_app(tokens.Tx742(), preexec_fn=preexec)
                try:
                    msgs = self.save_report(app, folder / "card.rar")
                    self.assertEqual(len(msgs), 1, msgs)
                    self.assertIn(str(folder / "card.rar"), msgs[0])
                    self.assertEqual((folder / "card.rar").read_bytes(), old)
                    self.assertEqual([p.name for p in folder.iterdir()], ["card.rar"])
                    self.assertEqual(app.quit(), 0, app.stderr())
                finally:
                    app.kill()
                    self.rig.remove_all()


if __name__ == "__main__":
    unittest.main()
