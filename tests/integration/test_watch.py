"""tokarix-pin-tool --watch through pcscd and vpcd: the lines it writes while tokens come and go, another
program changes a code or holds the token, the rig's own pcscd is killed and started again, and until a
signal or the closing of its stdout ends it."""
import json
import os
import queue
import re
import select
import signal
import subprocess
import threading
import time

import tokens
from rig import READERS, RigTestCase
from test_terminal import PROGRAM, terminal_env

TIME = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d$")
# The --list --json object's keys, which every line about a reader's token carries.
STATUS_KEYS = {"reader", "token", "type", "typeText", "atr", "pin", "unblockCode", "response", "unblockText", "error",
               "readerFeatures"}
KEYS = {
    "state": STATUS_KEYS, "reader-added": STATUS_KEYS, "token-inserted": STATUS_KEYS, "token-removed": STATUS_KEYS,
    "token-changed": STATUS_KEYS, "reader-removed": {"reader"}, "service-down": {"reason", "text"},
    "service-up": set(), "busy": {"reader", "holder", "holders"},
}


def change_pin_apdus(old, new):
    """Another program's PIN change on a TX-742: the master file selected, then CHANGE REFERENCE DATA."""
    pad = lambda code: code.encode().ljust(8, b"\xff")  # the family's pad byte
    return [bytes.fromhex("00A40000023F00"), bytes.fromhex("8024000510") + pad(old) + pad(new)]


class Watch:
    """The running --watch: every line it writes, parsed, on a queue."""

    def __init__(self, *args):
        self.proc = subprocess.Popen([str(PROGRAM), "--watch", *args], env=terminal_env(), stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True)
        self.json = "--json" in args
        self.lines = queue.Queue()
        self.seen = []
        self.closing = threading.Event()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        # Looks again every 0.1 s, so that close_stdout() can take the pipe's reading end away.
        fd, pending = self.proc.stdout.fileno(), b""
        while not self.closing.is_set():
            if not select.select([fd], [], [], 0.1)[0]:
                continue
            chunk = os.read(fd, 65536)
            if not chunk:
                return
            pending += chunk
            *lines, pending = pending.split(b"\n")
            for line in lines:
                self.lines.put(line.decode())

    def close_stdout(self):
        """Closes the pipe's reading end, as when the program reading the lines ends."""
        self.closing.set()
        self.reader.join(5)
        self.proc.stdout.close()

    def next(self, timeout=10.0):
        try:
            line = self.lines.get(timeout=timeout)
        except queue.Empty:
            raise AssertionError(f"--watch wrote nothing more; it wrote: {self.seen}") from None
        self.seen.append(line)
        if not self.json:
            return line.split("\t")
        event = json.loads(line)
        missing = KEYS[event["event"]] | {"event", "time"}
        assert set(event) == missing, f"{event['event']} has the keys {sorted(event)}, not {sorted(missing)}"
        assert TIME.match(event["time"]), event["time"]
        return event

    def expect(self, *events, timeout=10.0):
        """The next lines, which must be these events in this order; returns them."""
        got = [self.next(timeout) for _ in events]
        names = [g["event"] if self.json else g[1] for g in got]
        assert names == list(events), f"expected {list(events)}, got {names}: {got}"
        return got

    def nothing_more(self, seconds=1.0):
        try:
            line = self.lines.get(timeout=seconds)
        except queue.Empty:
            return
        raise AssertionError(f"--watch wrote {line!r}")

    def end(self, how=signal.SIGTERM):
        self.proc.send_signal(how)
        return self.proc.wait(10)


class TestWatch(RigTestCase):
    def start(self, *args):
        w = Watch(*args)

        def stop():
            if w.proc.poll() is None:
                w.proc.kill()
                w.proc.wait(10)
            w.proc.stderr.close()
        self.addCleanup(stop)
        return w

    # Catches: a watch that misses or misnames a change, reports a token before its counters are read,
    # misses another program's code change (the counters read again once it let go of the token), gives up
    # or stays silent when pcscd is killed and started again, writes a line that is no JSON or lacks a key,
    # or ends otherwise than with exit code 0 and no message when its stdout closes.
    def test_json_lines_follow_tokens_and_the_service(self):
        self.rig.require_own_pcscd()
        self.rig.insert(tokens.Tx742(), reader=0)
        w = self.start("--json")
        first = w.expect("state", "state")
        self.assertEqual([(s["reader"], s["token"], s["type"], s["pin"]["counter"]) for s in first],
                         [(READERS[0], "recognised", "TX-742", 0x33), (READERS[1], "absent", None, None)])

        self.rig.insert(tokens.Keybox(2, pin_tries=2), reader=1, wait=False)
        (e,) = w.expect("token-inserted")
        self.assertEqual((e["reader"], e["type"], e["pin"]["counter"], e["pin"]["text"]),
                         (READERS[1], "Keybox V2", 0x32, "2 попытки осталось"))
        self.rig.remove(0, wait=False)
        (e,) = w.expect("token-removed")
        self.assertEqual((e["reader"], e["token"]), (READERS[0], "absent"))

        # Swapped for another: the one that left, then the one read.
        self.rig.remove(1)
        self.rig.insert(tokens.Tx742(pin_tries=2), reader=1, wait=False)
        removed, inserted = w.expect("token-removed", "token-inserted")
        self.assertEqual((removed["reader"], inserted["type"], inserted["pin"]["counter"]), (READERS[1], "TX-742", 0x32))

        w.nothing_more()

        self.rig.stop_pcscd(signal.SIGKILL)
        (e,) = w.expect("service-down")
        self.assertEqual((e["reason"], e["text"]), ("not-running", "служба PC/SC (pcscd) не запущена"))
        self.rig.start_pcscd()
        up, *states = w.expect("service-up", "state", "state", timeout=20)
        self.assertEqual([s["reader"] for s in states], list(READERS))
        if states[1]["token"] == "absent":  # read before the virtual token was back in its reader
            (e,) = w.expect("token-inserted")
            states[1] = e
        self.assertEqual((states[1]["type"], states[1]["pin"]["counter"]), ("TX-742", 0x32))

        w.close_stdout()
        self.assertEqual(w.proc.wait(10), 0)
        self.assertEqual(w.proc.stderr.read(), "")

    # Catches: a token another program holds that is not said busy with its holder named as the window
    # names it, a watch that hangs on it, or does not read it again once let go (missing the PIN the other
    # program changed meanwhile), and a signal that ends the watch otherwise than with exit code 0, also
    # while its reading still waits for the token.
    def test_busy_with_its_holder_and_what_it_changed(self):
        # A transaction (the watch's reading waits for it), or an exclusive connection (the reading fails and
        # is tried again); the other program tries a wrong PIN, or changes it, meanwhile.
        for transaction, old, counter, how in ((True, "0000", 0x32, signal.SIGINT),
                                               (False, tokens.DEMO_PIN, 0x33, signal.SIGTERM)):
            with self.subTest("transaction" if transaction else "exclusive"):
                card = self.rig.insert(tokens.Tx742(pin_tries=2 if not transaction else None), reader=0)
                h = self.rig.hold_transaction(0) if transaction else self.rig.hold_exclusive(0)
                try:
                    w = self.start("--json", "--reader", READERS[0])
                    state, busy = w.expect("state", "busy")
                    self.assertEqual((state["reader"], state["type"], state["pin"]["counter"]),
                                     (READERS[0], "TX-742", None))
                    self.assertIn("занят другой программой", state["error"])
                    self.assertIn(f"(PID\u00a0{os.getpid()})", busy["holder"])
                    self.assertIn(os.getpid(), [holder["pid"] for holder in busy["holders"]])
                    for apdu in change_pin_apdus(old, "5678"):
                        h.transmit(apdu)
                finally:
                    if transaction:
                        h.end()
                    h.disconnect()
                (e,) = w.expect("token-changed")
                self.assertEqual((e["pin"]["counter"], e["error"]), (counter, None))
                self.assertEqual(card.pin_is("5678"), not transaction)
                w.nothing_more()
                self.assertEqual(w.end(how), 0)
            self.rig.remove_all()
        # Ended while its reading still waits for the token.
        self.rig.insert(tokens.Tx742(), reader=0)
        holder = self.rig.hold_in_other_process(0, 4.0, transaction=True)
        w = self.start("--json")
        w.expect("state", "busy")
        self.assertEqual(w.end(signal.SIGTERM), 0)
        holder.wait(10)

    # Catches: text lines that are not the --list words after the time and the event, or a --reader that
    # lets the other reader's changes through.
    def test_text_lines_of_one_reader(self):
        w = self.start("--reader", READERS[1])
        (state,) = w.expect("state")
        self.assertTrue(TIME.match(state[0]), state)
        self.assertEqual(state[2:], [READERS[1], "<носитель не подключен>", "-", "-", "-"])
        self.rig.insert(tokens.Tx742(), reader=0, wait=False)
        self.rig.insert(tokens.Tx742(pin_tries=2), reader=1, wait=False)
        (e,) = w.expect("token-inserted")
        self.assertEqual(e[2:], [READERS[1], "TX-742", "2 попытки осталось", "административный", "5 попыток"])
        w.nothing_more()
        self.assertEqual(w.end(), 0)


if __name__ == "__main__":
    import unittest

    unittest.main()
