"""A reader whose driver hangs: the test reader of tests/pinpad in its "silent" mode keeps every control
call (the feature request of a --json listing, of the report's readers section and of a code command)
without answering,
inside the rig's own pcscd, beside the virtual readers with a token in one of them."""
import json
import os
import subprocess
import sys
import time
import unittest
from pathlib import Path

_here = Path(__file__).resolve().parent
if str(_here.parent / "pinpad") not in sys.path:
    sys.path.insert(0, str(_here.parent / "pinpad"))

import keypad  # noqa: E402
import tokens  # noqa: E402
from rig import BUILD_DIR, RigTestCase  # noqa: E402

PROGRAM = BUILD_DIR / "src" / "tokarix-pin-tool"
READERS = keypad.KeypadReaders(BUILD_DIR / "tests" / "keypad_reader.so", modes=("plain",))


class TestSilentReader(RigTestCase):
    extra_readers = READERS.confs()

    def setUp(self):
        super().setUp()
        self.silent = READERS.name("plain", self.rig)
        READERS.keypad("plain").mode("silent")
        # Lets pcscd's call end, so that the reader (and pcscd's own stop) goes on.
        self.addCleanup(READERS.keypad("plain").mode, "plain")

    def run_program(self, *args):
        env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY", "TARVIK_TRACE")}
        start = time.monotonic()
        r = subprocess.run([str(PROGRAM), *args], capture_output=True, text=True, timeout=30, env=env)
        took = time.monotonic() - start
        print(f"\n{' '.join(args)} beside a silent reader: {took:.2f} s")
        self.assertLess(took, 2.0, f"took {took:.2f} s")
        self.assertEqual(r.returncode, 0, r.stderr[-2000:])
        self.assertIn(f"считыватель «{self.silent}» не ответил за 1 с", r.stderr)
        return r

    # Catches: --list --json hanging for as long as the driver does not answer (for good) instead of giving
    # up after --wait; output that is no valid JSON; the silent reader's features told anyway (or its
    # line, or the other readers, missing); the reader not named on stderr; a failure exit code for a
    # listing that read every token.
    def test_list_json_gives_up_on_the_reader_and_goes_on(self):
        self.insert(tokens.Tx742())
        r = self.run_program("--list", "--json", "--wait", "1")
        readers = {o["reader"]: o for o in json.loads(r.stdout)}
        self.assertEqual(sorted(readers), sorted([*self.rig.readers, self.silent]))
        self.assertIsNone(readers[self.silent]["readerFeatures"])
        self.assertEqual(readers[self.rig.readers[0]]["token"], "recognised")
        self.assertEqual(readers[self.rig.readers[0]]["pin"]["text"], "3 попытки")
        for name in self.rig.readers:
            self.assertIsNotNone(readers[name]["readerFeatures"], name)

    # Catches: the report (and so the support archive, which holds it) hanging on the silent reader or
    # ending there, instead of naming it without its features and going on to the readers after it.
    def test_report_names_the_reader_and_goes_on(self):
        self.insert(tokens.Tx742())
        lines = self.run_program("--report", "--wait", "1").stdout.splitlines()
        section = lines[lines.index("---- Reader Features ----"):]
        self.assertEqual(section[section.index(self.silent) + 1], "  -")
        for name in self.rig.readers:
            self.assertTrue(section[section.index(name) + 1].startswith("  Keypad:  verify NO"), section)


    # Catches: a code command on a reader whose driver keeps the question about its keypad told as a token
    # held by another program (it then waited behind its own question), or the challenge shown and the
    # codes asked for and sent there, instead of ending at once with exit 6 naming the reader.
    def test_code_commands_name_the_reader_and_end(self):
        card = tokens.Tx742(pin="1234")
        READERS.insert(card, "plain", self.rig)
        self.addCleanup(READERS.remove_all, self.rig)
        self.addCleanup(READERS.keypad("plain").mode, "plain")  # first: the token then comes out
        env = {k: v for k, v in os.environ.items()
               if k not in ("DISPLAY", "WAYLAND_DISPLAY", "TARVIK_TRACE", "TARVIK_NO_PINPAD")}
        for option, codes in (("--change-pin", ("1234", "5678", "5678")),
                              ("--unblock-by-response", ("00 11 22 33 44 55 66 77", "5678", "5678"))):
            with self.subTest(option):
                READERS.keypad("plain").mode("silent")
                try:
                    mark = card.log.mark()
                    start = time.monotonic()
                    r = subprocess.run([str(PROGRAM), option, "--reader", self.silent, "--wait", "1", "--json",
                                        "--codes-fd", "0"], input="".join(c + "\n" for c in codes),
                                       capture_output=True, text=True, timeout=30, env=env)
                    took = time.monotonic() - start
                finally:
                    READERS.keypad("plain").mode("plain")  # the kept question ends ...
                    time.sleep(0.3)  # ... once the driver looks again (every 50 ms)
                print(f"\n{option} on a silent reader: exit {r.returncode} after {took:.2f} s")
                self.assertEqual(r.returncode, 6, r.stderr[-2000:])
                self.assertLess(took, 2.5)
                message = f"считыватель «{self.silent}» не ответил за 1 с"
                self.assertIn(message, r.stderr)
                [done] = [json.loads(line) for line in r.stdout.splitlines()]  # no challenge before it
                self.assertEqual(done["result"], "error")
                self.assertIn(message, done["message"])
                self.assertEqual([c for c in card.log.commands(mark) if len(c) > 1 and c[1] in (0x24, 0x82, 0xF4)],
                                 [], "a code went to the token")
        self.assertTrue(card.pin_is("1234"))

if __name__ == "__main__":
    unittest.main()
