"""The card models end to end: integ_models drives every family's simulated token through pcscd and the
virtual reader; the results are checked against the token's own state (codes, counters, APDU log), never
against our code's view. Codes are never printed: assertions compare booleans and counters."""
import json
import unittest

import tokens
from rig import READERS, RigTestCase

READER = READERS[0]

# Display name of the simulated token, the family name the driver takes, selection command header.
FAMILIES = [
    ("Keybox V2", "keybox", "00A40800"),
    ("Keybox V1", "keybox", "00A40800"),
    ("Keybox V3", "keybox", "00A40800"),
    ("Keybox V5", "keybox", "00A40800"),
    ("TX-615", "tx615", "00A40800"),
    ("TX-615 (old)", "tx615", "00A40800"),
    ("TX-742", "tx742", "00A40000"),
    ("FlashKey-1", "flashkey1", "00A40000"),
    ("TX-742m", "tx742m", "00A40400"),
    ("PAYCARD-RSA1", "paycard", "00A40000"),
]
RESPONSE_REF = {"keybox": 0x11, "tx615": 0x17, "tx742": 0x11, "tx742m": 0x11, "flashkey1": 0x11, "paycard": 0x08}


class ModelsTestCase(RigTestCase):
    def drive(self, family, op, *codes, blanks=False):
        """Runs one operation; codes go through stdin. Returns the driver's JSON object."""
        args = ["--reader", READER, "--family", family, "--op", op] + (["--blanks"] if blanks else [])
        r = self.rig.run_driver("models", *args, input="".join(c + "\n" for c in codes), timeout=60)
        # The driver prints no codes, so its output may be shown.
        self.assertIn(r.returncode, (0, 1), r.stderr)
        return json.loads(r.stdout)

    def token(self, name, **kw):
        # Keybox and TX-615 have no active administrator key by default.
        kw.setdefault("cr_max", 3)
        return self.insert(tokens.make(name, **kw), reader=0)


class TestCallingOrder(ModelsTestCase):
    # Catches: a family selecting the wrong application, querying tries on the wrong references, or the
    # tries values not being the token's counters; a transaction not opened or not closed.
    def test_state_of_every_family(self):
        for name, family, select in FAMILIES:
            with self.subTest(name):
                card = self.token(name, pin_tries=2)
                mark = card.log.mark()
                out = self.drive(family, "state")
                self.assertTrue(out["connect"])
                self.assertTrue(out["transaction"])
                self.assertEqual(out["depth"], 1)
                self.assertEqual(out["depth_after"], 0)
                self.assertTrue(out["select"])
                ref = RESPONSE_REF[family]
                self.assertEqual(out["response_ref"], ref)
                self.assertEqual(card.log.headers(mark), [select, "80F20005", "80F20006", "80F200" + f"{ref:02X}"])
                self.assertEqual(out["pin_tries"], card.tries(0x05))
                self.assertEqual(out["pin_tries"] & 0x0F, 2)
                self.assertEqual(out["puk_tries"], card.tries(0x06))
                self.assertEqual(out["cr_tries"], card.tries(ref))
                self.rig.remove(0)

    # Catches: the master-file recovery of the TX-742 not sent on 6988, or the TX-742m reset not sent
    # when its selection asks for it.
    def test_selection_recovery(self):
        card = self.insert(tokens.Tx742(needs_session_reset=True))
        out = self.drive("tx742", "state")
        self.assertTrue(out["select"])
        self.assertEqual(card.session_resets, 1)
        self.assertEqual(out["pin_tries"], card.tries(0x05))
        self.rig.remove(0)
        card = self.insert(tokens.Tx742m(wants_reset=True))
        out = self.drive("tx742m", "state")
        self.assertTrue(out["select"])
        self.assertEqual(card.session_resets, 1)


class TestCodes(ModelsTestCase):
    # Catches: a new PIN stored other than as the token expects (code page 1251, the family's pad byte),
    # a wrong current PIN not lowering the tries, or the wrong Russian sentence for it.
    def test_change_pin_and_wrong_pin(self):
        for name, family, _ in FAMILIES:
            with self.subTest(name):
                card = self.token(name)
                out = self.drive(family, "change-pin", "1234", "Пин5678")
                self.assertTrue(out["ok"], out["sw"])
                self.assertTrue(card.pin_is("Пин5678"))
                self.assertEqual(card.tries_left(0x05), 3)

                out = self.drive(family, "change-pin", "0000", "1111")
                self.assertFalse(out["ok"])
                self.assertEqual(out["sw"], 0x63C2)
                self.assertEqual(out["message"], "Неправильный ПИН-код. Осталось попыток - 2")
                self.assertEqual(card.tries_left(0x05), 2)
                self.assertTrue(card.pin_is("Пин5678"))
                self.rig.remove(0)

    # Catches: the blank padding of the "-s" switch not reaching the token.
    def test_keybox_personalised_with_blanks(self):
        card = self.insert(tokens.Keybox(version=2, pad=0x20))
        out = self.drive("keybox", "change-pin", "1234", "4321", blanks=True)
        self.assertTrue(out["ok"], out["sw"])
        self.assertTrue(card.pin_is("4321"))
        self.assertEqual(out["pad"], 0x20)

    # Catches: a blocked PIN not reported as blocked, or the unblock with the unblock code not setting
    # the new PIN and its tries back on the token; an unblock-code change not reaching the token.
    def test_blocked_pin_and_unblock_with_puk(self):
        for name, family, _ in FAMILIES:
            with self.subTest(name):
                card = self.token(name)
                card.block_code(0x05)
                out = self.drive(family, "change-pin", "1234", "5678")
                self.assertFalse(out["ok"])
                self.assertEqual(out["sw"], 0x6983)
                self.assertEqual(out["message"], "ПИН-код блокирован")

                out = self.drive(family, "unblock", "12345678", "8765")
                self.assertTrue(out["ok"], out["sw"])
                self.assertTrue(card.pin_is("8765"))
                self.assertEqual(card.tries_left(0x05), 3)
                self.assertTrue(card.puk_is("12345678"))

                out = self.drive(family, "change-puk", "12345678", "87654321")
                self.assertTrue(out["ok"], out["sw"])
                self.assertTrue(card.puk_is("87654321"))
                self.rig.remove(0)

    # Catches: the administrator's response sent on the wrong key reference or altered, the set-PIN
    # command with a wrong counter, the master file not selected where the token needs it, or a wrong
    # response not counted by the token.
    def test_unblock_by_response(self):
        challenge = bytes.fromhex("0A1B2C3D4E5F6071")
        for name, family, _ in FAMILIES:
            with self.subTest(name):
                card = self.token(name)
                card.block_code(0x05)
                ref = RESPONSE_REF[family]

                card.next_challenge = challenge
                wrong = bytes(8).hex()
                out = self.drive(family, "unblock-cr", wrong, "2468")
                self.assertFalse(out["ok"])
                self.assertEqual(out["sw"] & 0xFFF0, 0x63C0)
                self.assertEqual(card.tries_left(ref), 2)

                card.next_challenge = challenge
                mark = card.log.mark()
                response = tokens.admin_response(challenge)
                out = self.drive(family, "unblock-cr", response.hex(), "2468")
                self.assertTrue(out["challenge_ok"])
                self.assertEqual(out["challenge"], challenge.hex().upper())
                self.assertTrue(out["ok"], out["sw"])
                self.assertTrue(card.pin_is("2468"))
                self.assertEqual(card.tries(0x05), 0x33)  # remaining tries back to the maximum
                expected = ["0082", "80F2", "80F4"] if card.info_flags & 0x10 == 0 else ["0082", "80F2", "00A4", "80F4"]
                sent = [h[:4] for h in card.log.headers(mark)]
                self.assertEqual(sent[sent.index("0082"):], expected)
                self.rig.remove(0)


class TestModelDesignation(ModelsTestCase):
    # Catches: a designation rule that reads the token differently through a real reader than the unit
    # tests assume (every rule the simulators can be configured for).
    def test_designations(self):
        cases = [("Keybox V2", "keybox", kw, model) for model, kw in tokens.KEYBOX_DESIGNATIONS.items()]
        cases += [("TX-615", "tx615", kw, model) for model, kw in tokens.TX615_DESIGNATIONS.items()]
        cases += [("TX-742", "tx742", kw, model) for model, kw in tokens.TX742_DESIGNATIONS.items()]
        cases += [("TX-742m", "tx742m", {}, "583317.250-1?"), ("unrecognised", "plain", {}, "<unknown>")]
        for name, family, kw, model in cases:
            with self.subTest(model):
                self.insert(tokens.make(name, **kw))
                out = self.drive(family, "info")
                self.assertEqual(out["model"], model)
                self.assertEqual(out["version"], "")  # the virtual reader's name holds no "oken"
                self.rig.remove(0)

    # Catches: container information not read from the token's container object and free memory.
    def test_container_info(self):
        self.insert(tokens.Tx742(container=(b"ArcanaV3", 0x0400), free_memory=0x1000))
        out = self.drive("tx742", "info")
        self.assertEqual((out["container_ok"], out["container_version"], out["container_size"], out["capacity"]),
                         (True, 3, 1024, 5120))
        self.rig.remove(0)
        self.insert(tokens.Tx742(container=(b"TelmCtV2", 0x0200), free_memory=0x10))
        out = self.drive("tx742", "info")
        self.assertEqual((out["container_version"], out["container_size"], out["capacity"]), (2, 512, 528))
        self.rig.remove(0)
        self.insert(tokens.Keybox(version=2, size0201=2048, v3_0201=True))
        out = self.drive("keybox", "info")
        self.assertEqual((out["container_ok"], out["container_version"], out["container_size"]), (True, 3, 2048))


class TestExport(ModelsTestCase):
    def export(self, family):
        out = self.drive(family, "export")
        return {k: bytes.fromhex(v) for k, v in out["entries"].items()}

    # Catches: Keybox files exported under wrong names or with wrong contents through a real reader.
    def test_keybox(self):
        card = self.insert(tokens.Keybox(version=2, files=(0x0203,), size0201=2048, v3_0201=True))
        entries = self.export("keybox")
        version = bytes(card.find(0xDF42, 0x0004).data)
        self.assertEqual(entries["card\\id_version_100.bin"], version[:64])
        self.assertEqual(entries["card\\f_0201_V3_2048.bin"], bytes(card.find(0xDF42, 0x0201).data[:4]))
        self.assertEqual(entries["card\\f_0203_V2_64.bin"], bytes(card.find(0xDF42, 0x0203).data[:4]))
        self.assertEqual(len(entries), 3)

    # Catches: TX-615 records or files exported wrongly.
    def test_615(self):
        card = self.insert(tokens.Tx615())
        entries = self.export("tx615")
        self.assertEqual(entries["card\\dstu_0009_12x.bin"], bytes([1]) * 20 + bytes([2]) * 20)
        self.assertEqual(entries["card\\id_version_40.bin"], bytes(card.find(0xDF42, 0x0004).data))
        self.assertEqual(entries["card\\dstu_0005_32.bin"], bytes(range(32)))
        self.assertEqual(entries["card\\dstu_0202_48.bin"], bytes(range(48)))

    # Catches: whole files of the TX-742 applications cut or misread in 96-byte pieces, key lines or data
    # objects wrong, or a card-supplied name escaping the card folder.
    def test_742(self):
        card = self.insert(tokens.Tx742(data_objects=[(3, 0x1A, b"KEYS"), (5, 2, b"..\\x/y")]))
        entries = self.export("tx742")
        for fid in (0x0002, 0x0012, 0x000B, 0x0009, 0x0202):
            self.assertEqual(entries[f"card\\_rsa_{fid:04X}"], bytes(card.find(tokens.AID_RSA, fid).data))
        self.assertEqual(entries["card\\_dstu_0202"], bytes(card.find(tokens.AID_DSTU, 0x0202).data))
        self.assertEqual(entries["card\\_data_0004"], bytes(card.find(tokens.AID_DATA, 0x0004).data))
        lines = entries["card\\_dstu_public"].decode("cp1251").split("\r\n")
        key = bytes(range(64))[::-1].hex().upper()
        self.assertEqual(lines[0], '1: "Key one" : ' + key)
        self.assertEqual(lines[1], "2: -")
        self.assertEqual(lines[2][:16], '3: "Signature" :')
        self.assertEqual(lines[3:], [""])
        self.assertIn("card\\_data_KEYS_3_(1A)", entries)
        self.assertIn("card\\_data_%2E.%5Cx%2Fy_5_(02)", entries)  # "..\\x/y", escaped reversibly

    # Catches: TX-742m objects under the wrong prefixes or an unknown kind exported.
    def test_742m(self):
        card = self.insert(tokens.Tx742m())
        entries = self.export("tx742m")
        self.assertEqual(entries["card\\_ds_0002"], bytes(card.find(tokens.AID_742M, 0x0002).data))
        self.assertEqual(sorted(k for k in entries if not k.startswith("card\\_ds_")),
                         ["card\\_data_00000007_1_(0020)", "card\\_dstu_11223344_3_(0004)",
                          "card\\_rsa_00010203_260_(0100)"])


if __name__ == "__main__":
    unittest.main()
