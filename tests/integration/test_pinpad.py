"""Readers with a keypad, through the real pcscd and our own test reader (tests/pinpad/keypad_reader.c):
what the card layer learns of each kind of reader, every family's code operations with the codes typed
on the reader's keypad and filled in by the reader, and the reader's answers.

The rig's pcscd loads one test reader per mode beside the virtual readers (RigTestCase.extra_readers);
the tokens go into the test readers over their own ports. The C++ driver
integ_pinpad (tests/integration/pinpad.cpp) uses the program's card layer over pcsc-lite. No code passes
through our program: the test gives the keys to the reader's keypad, and compares what reached the
token without printing it.
"""
import os
import subprocess
import sys
import tempfile
import time
import unittest
from pathlib import Path

_here = Path(__file__).resolve().parent
if str(_here.parent / "pinpad") not in sys.path:
    sys.path.insert(0, str(_here.parent / "pinpad"))

from rig import BUILD_DIR, RigTestCase  # noqa: E402

import keypad  # noqa: E402
import tokens  # noqa: E402

READERS = keypad.KeypadReaders(BUILD_DIR / "tests" / "keypad_reader.so")

PIN, PUK = "1234", "12345678"
NEW_PIN, NEW_PUK = "90817263", "5544"

# name, token, card-type code for the driver (None: from the ATR), the "-s" switch
FAMILIES = (
    ("Keybox", lambda **kw: tokens.Keybox(version=2, pin=PIN, puk=PUK, **kw), None, False),
    ("Keybox -s", lambda **kw: tokens.Keybox(version=2, pin=PIN, puk=PUK, pad=0x20, **kw), None, True),
    ("TX-615", lambda **kw: tokens.Tx615(pin=PIN, puk=PUK, **kw), None, False),
    ("TX-742", lambda **kw: tokens.Tx742(pin=PIN, puk=PUK, **kw), None, False),
    ("FlashKey-1", lambda **kw: tokens.FlashKey1(pin=PIN, puk=PUK, **kw), 6, False),
    ("TX-742m", lambda **kw: tokens.Tx742m(pin=PIN, puk=PUK, **kw), None, False),
    ("PAYCARD-RSA1", lambda **kw: tokens.PayCard(pin=PIN, puk=PUK, **kw), None, False),
)
# operation, header of the command the reader builds, the codes typed, the check of the token's state
OPERATIONS = (
    ("change-pin", "80240005", (PIN, NEW_PIN), lambda card: card.pin_is(NEW_PIN) and card.puk_is(PUK)),
    ("change-puk", "80240006", (PUK, NEW_PUK), lambda card: card.puk_is(NEW_PUK) and card.pin_is(PIN)),
    ("unblock", "80240106", (PUK, NEW_PIN), lambda card: card.pin_is(NEW_PIN) and card.puk_is(PUK)),
)


def block(code, pad):
    return code.encode() + bytes([pad]) * (8 - len(code))


def fields(line):
    return dict(item.split("=", 1) for item in line.split() if "=" in item)


class TestPinPadReaders(RigTestCase):
    extra_readers = READERS.confs()

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.tmp = tempfile.TemporaryDirectory(prefix="tarvik-pinpad-")
        cls.addClassCleanup(cls.tmp.cleanup)
        cls.readers = READERS

    def tearDown(self):
        self.readers.remove_all(self.rig)
        for mode in keypad.MODES:
            self.readers.keypad(mode).clear()
        super().tearDown()

    def driver(self, mode, op, card_type=None, blanks=False, env=None, trace=None, stdin=None):
        args = [str(BUILD_DIR / "tests" / "integ_pinpad"), "--reader", self.readers.name(mode, self.rig), "--op", op]
        if card_type is not None:
            args += ["--type", str(card_type)]
        if blanks:
            args.append("--blanks")
        if trace:
            args += ["--trace", trace]
        run_env = dict(os.environ)
        run_env.pop("TARVIK_NO_PINPAD", None)
        run_env.update(env or {})
        r = subprocess.run(args, capture_output=True, text=True, timeout=60, env=run_env, input=stdin)
        self.assertEqual(r.returncode, 0, r.stderr)
        return fields(r.stdout)

    # Catches: a reader's features misread through the real service (the feature list, the properties,
    # the display), a reader without a keypad or one known to lie taken as one with a keypad.
    def test_features_of_each_reader(self):
        expected = {  # keypad available, modify offered, display
            "keypad": ("1", "1", "0"),
            "display": ("1", "1", "1"),
            "plain": ("0", "0", "0"),
            "mute": ("1", "1", "0"),
            "lying": ("0", "0", "0"),
        }
        for mode, (available, modify, display) in expected.items():
            with self.subTest(mode=mode):
                self.readers.insert(tokens.Tx742(), mode, self.rig)
                out = self.driver(mode, "features")
                self.assertEqual((out["keypad"], out["modify"], out["display"]), (available, modify, display))
                self.assertEqual((out["min"], out["max"]), ("4", "8"))
                self.assertEqual((out["vendor"], out["product"]), ("076B", "3031") if mode == "lying"
                                 else ("1209", "7A01"))
                self.readers.remove(mode, self.rig)

    # Catches: the terminal's readerFeatures misread through the real service (keypad, display, limits,
    # identifiers), or a reader's features needing a token (the readers here hold none); the report's
    # readers section saying otherwise than --json, or leaving a reader out.
    def test_terminal_json_describes_each_reader(self):
        import json
        r = subprocess.run([str(BUILD_DIR / "src" / "tokarix-pin-tool"), "--list", "--json"], capture_output=True,
                           text=True, timeout=60, env={k: v for k, v in os.environ.items() if k != "TARVIK_NO_PINPAD"})
        listed = {o["reader"]: o["readerFeatures"] for o in json.loads(r.stdout)}
        expected = {  # verify, modify, display
            "keypad": (True, True, False),
            "display": (True, True, True),
            "plain": (False, False, False),
            "mute": (True, True, False),
            "lying": (False, False, False),
        }
        for mode, (verify, modify, display) in expected.items():
            with self.subTest(mode=mode):
                f = listed[self.readers.name(mode, self.rig)]
                self.assertEqual((f["pinpad"]["verify"], f["pinpad"]["modify"], f["display"]), (verify, modify, display))
                has_keypad = mode != "plain"
                self.assertEqual((f["minLength"], f["maxLength"]), (4, 8) if has_keypad else (None, None))
                self.assertEqual((f["vendorId"], f["productId"]), ("076B", "3031") if mode == "lying" else ("1209", "7A01"))
        for name in self.rig.readers:  # the virtual readers answer no control code
            self.assertEqual(listed[name]["pinpad"], {"verify": False, "modify": False})

        # The report (and so the archive's info.txt) names the same of every reader, in a section of its own
        # after the services.
        report = subprocess.run([str(BUILD_DIR / "src" / "tokarix-pin-tool"), "--report"], capture_output=True,
                                text=True, timeout=60,
                                env={k: v for k, v in os.environ.items() if k != "TARVIK_NO_PINPAD"}).stdout.splitlines()
        header = report.index("---- Reader Features ----")
        self.assertTrue(report[header - 2].startswith("KmcServices:"), report[header - 2])
        offered = {}
        for line in report[header + 1:]:
            if line.startswith("  "):
                offered[name].append(line.strip())
            else:
                name, offered[line] = line, []
        yes = {True: "YES", False: "NO"}
        for name, f in listed.items():
            with self.subTest(report=name):
                self.assertEqual(offered[name], [
                    f"Keypad:  verify {yes[f['pinpad']['verify']]}, modify {yes[f['pinpad']['modify']]}",
                    f"Display: {yes[f['display']]}",
                    f"Length:  min {f['minLength'] or '-'}, max {f['maxLength'] or '-'}",
                    f"Vendor:  {f['vendorId'] or '-'}", f"Product: {f['productId'] or '-'}"])

    # Catches: a family whose command the reader cannot build right (pad byte, reference, P1, the
    # blanks of "-s", the order of the codes), a code that passes through our program, or the trace
    # writing one.
    def test_every_family_and_operation_on_the_keypad(self):
        pad = self.readers.keypad("keypad")
        for name, make, card_type, blanks in FAMILIES:
            for op, header, codes, state_ok in OPERATIONS:
                with self.subTest(family=name, op=op):
                    card = make()
                    self.readers.insert(card, "keypad", self.rig)
                    pad.enter(codes[0], codes[1], codes[1])
                    trace = os.path.join(self.tmp.name, "trace.txt")
                    out = self.driver("keypad", op, card_type, blanks, trace=trace)
                    self.assertEqual((out["ok"], out["sw"]), ("1", "9000"), out)
                    self.assertTrue(state_ok(card), "the token does not hold what was asked")
                    sent = [c for c in card.log.commands() if c[:4].hex().upper() == header]
                    self.assertEqual(len(sent), 1, card.log.headers())
                    expected = bytes.fromhex(header) + b"\x10" + block(codes[0], card.pad) + block(codes[1], card.pad)
                    self.assertTrue(sent[0] == expected, "the reader's command is not the family's (data not shown)")
                    with open(trace, "rb") as f:
                        text = f.read()
                    self.assertIn(b"SCardControl(", text)
                    for code in set(codes):
                        for form in (code.encode(), code.encode().hex().upper().encode(),
                                     code.encode().hex(" ").upper().encode()):
                            self.assertNotIn(form, text, "a code in the trace")
                    self.readers.remove("keypad", self.rig)

    # Catches: the set-PIN after the administrator's response built wrong by the reader (counter, place
    # of the new PIN, pad byte), the new PIN not confirmed on the keypad, or the response itself asked
    # for on the keypad.
    def test_unblock_by_response_with_the_new_pin_on_the_keypad(self):
        pad = self.readers.keypad("keypad")
        challenge = bytes.fromhex("0A1B2C3D4E5F6071")
        for name, make, card_type, blanks in FAMILIES:
            with self.subTest(family=name):
                card = make(cr_max=3)  # the administrator's key active on every family
                card.block_code(0x05)
                card.next_challenge = challenge
                self.readers.insert(card, "keypad", self.rig)
                pad.enter(NEW_PIN, NEW_PIN)
                out = self.driver("keypad", "unblock-cr", card_type, blanks,
                                  stdin=tokens.admin_response(challenge).hex() + "\n")
                self.assertEqual((out["ok"], out["sw"]), ("1", "9000"), out)
                self.assertTrue(card.pin_is(NEW_PIN))
                self.assertEqual(card.tries(0x05), 0x33)
                sent = [c for c in card.log.commands() if c[:4].hex().upper() == "80F40105"]
                self.assertEqual(len(sent), 1, card.log.headers())
                self.assertTrue(sent[0] == bytes.fromhex("80F401050A0533") + block(NEW_PIN, card.pad),
                                "the reader's set-PIN is not the family's (data not shown)")
                self.readers.remove("keypad", self.rig)

    # Catches: an answer of the reader or the card lost or misread (cancel, time-out, the new codes
    # differing, a length outside the limits, a wrong current code), or a token changed by a failed entry.
    def test_answers_of_the_keypad(self):
        pad = self.readers.keypad("keypad")
        cases = (
            # keys, sw, outcome, PIN tries left after
            (("cancel",), "6401", "cancelled", 3),
            ((PIN, "cancel"), "6401", "cancelled", 3),
            (("timeout",), "6400", "timed-out", 3),
            ((PIN, NEW_PIN, "55443322"), "6402", "codes-differ", 3),
            ((PIN, "567", "567"), "6403", "length-outside", 3),
            ((PIN, "123456789", "123456789"), "6403", "length-outside", 3),
            (("9999", NEW_PIN, NEW_PIN), "63C2", "card-refused", 2),
        )
        for keys, sw, outcome, left in cases:
            with self.subTest(sw=sw, keys=len(keys)):
                card = tokens.Tx742(pin=PIN, puk=PUK)
                self.readers.insert(card, "keypad", self.rig)
                pad.enter(*keys)
                out = self.driver("keypad", "change-pin")
                self.assertEqual((out["ok"], out["sw"], out["outcome"]), ("0", sw, outcome))
                self.assertTrue(card.pin_is(PIN), "the token's PIN changed")
                self.assertEqual(card.tries_left(0x05), left)
                self.assertEqual(card.log.count("8024"), 1 if sw == "63C2" else 0)
                self.readers.remove("keypad", self.rig)
                pad.clear()

    # Catches: a wait on the reader cut short (the holder takes a moment between the entries), or the
    # display's prompts not asked for in the order of the entries.
    def test_slow_holder_and_display_prompts(self):
        for mode in ("keypad", "display"):
            with self.subTest(mode=mode):
                pad = self.readers.keypad(mode)
                card = tokens.Keybox(version=2, pin=PIN, puk=PUK)
                self.readers.insert(card, mode, self.rig)
                pad.enter(("delay", 0.8), PIN, ("delay", 0.4), NEW_PIN, NEW_PIN)
                start = time.monotonic()
                out = self.driver(mode, "change-pin")
                self.assertGreaterEqual(time.monotonic() - start, 1.2)
                self.assertEqual(out["ok"], "1", out)
                self.assertTrue(card.pin_is(NEW_PIN))
                self.assertEqual(pad.shown(), "0,1,2" if mode == "display" else "")
                self.readers.remove(mode, self.rig)

    # Catches: a reader that answers the keypad request with nothing taken as success; a lying reader,
    # one without a keypad or a keypad turned off by TARVIK_NO_PINPAD still given the request.
    def test_readers_that_cannot_be_used(self):
        cases = (
            ("mute", {}, "60000002", 1),
            ("lying", {}, "8010001F", 0),
            ("plain", {}, "8010001F", 0),
            ("keypad", {"TARVIK_NO_PINPAD": "1"}, "8010001F", 0),
        )
        for mode, env, result, requests in cases:
            with self.subTest(mode=mode, env=env):
                pad = self.readers.keypad(mode)
                before = pad.count()
                card = tokens.Tx615(pin=PIN, puk=PUK)
                self.readers.insert(card, mode, self.rig)
                pad.enter(PIN, NEW_PIN, NEW_PIN)
                out = self.driver(mode, "change-pin", env=env)
                self.assertEqual((out["ok"], out["result"]), ("0", result), out)
                self.assertEqual(pad.count() - before, requests)
                self.assertTrue(card.pin_is(PIN))
                self.assertEqual(card.log.count("8024"), 0)
                self.readers.remove(mode, self.rig)


if __name__ == "__main__":
    unittest.main()
