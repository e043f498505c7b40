"""Every simulated family through the real pcscd: accepted ATR, its application selection, the three tries
counters, a PIN change with the family's padding and an unblock by the administrator's response."""
import tokens
from rig import READERS, RigTestCase


def apdu(hex_text):
    return bytes.fromhex(hex_text.replace(" ", ""))


def sw(resp):
    return resp[-2:].hex().upper()


SELECT_DF42 = "00 A4 08 00 02 DF 42 00"
SELECT_MF = "00 A4 00 00 02 3F 00 00"
SELECT_742M = "00 A4 04 00 07 FA 51 52 54 44 53 32 44"

# name, selection, pad byte, administrator key reference, its counter, master file selected before set-PIN
FAMILIES = (
    ("Keybox V1", SELECT_DF42, 0x00, 0x11, 0x00, False),
    ("Keybox V2", SELECT_DF42, 0x00, 0x11, 0x00, False),
    ("Keybox V3", SELECT_DF42, 0x00, 0x11, 0x00, False),
    ("Keybox V4", SELECT_DF42, 0x00, 0x11, 0x00, False),
    ("Keybox V5", SELECT_DF42, 0x00, 0x11, 0x00, False),
    ("TX-615", SELECT_DF42, 0x00, 0x17, 0x00, False),
    ("TX-615 (old)", SELECT_DF42, 0x00, 0x17, 0x00, False),
    ("TX-742", SELECT_MF, 0xFF, 0x11, 0x55, True),
    ("FlashKey-1", SELECT_MF, 0xFF, 0x11, 0x55, True),
    ("PAYCARD-RSA1", SELECT_MF, 0xFF, 0x08, 0x55, True),
    ("TX-742m", SELECT_742M, 0xFF, 0x11, 0x55, False),
)


class TestSimulatedFamilies(RigTestCase):
    # Catches: a family's ATR that pcscd refuses, a wrong key reference, padding or selection in a simulator.
    def test_each_family_serves_the_code_operations(self):
        for name, select, pad, cr_ref, cr_counter, needs_mf in FAMILIES:
            with self.subTest(name):
                card = self.rig.insert(tokens.make(name, cr_max=5), reader=1)
                with self.rig.ctx.connect(READERS[1]) as h:
                    self.assertEqual(h.status()[2], tokens.ATRS[name])
                    h.begin()
                    self.assertEqual(sw(h.transmit(apdu(select))), "9000")
                    self.assertEqual(h.transmit(apdu("80 F2 00 05 01")), apdu("33 9000"))
                    self.assertEqual(h.transmit(apdu("80 F2 00 06 01")), apdu("55 9000"))
                    self.assertEqual(h.transmit(apdu("80 F2 00 %02X 01" % cr_ref)), apdu("55 9000"))
                    if cr_ref != 0x11:
                        self.assertEqual(sw(h.transmit(apdu("80 F2 00 11 01"))), "6A88")

                    def code(text):
                        return text + bytes([pad]) * (8 - len(text))

                    change = apdu("80 24 00 05 10")
                    self.assertEqual(sw(h.transmit(change + code(b"1234") + code(b"2222"))), "9000")
                    self.assertTrue(card.pin_is("2222"))

                    challenge = h.transmit(apdu("00 84 00 00 08"))[:-2]
                    auth = apdu("00 82 00 %02X 08" % cr_ref) + tokens.admin_response(challenge)
                    self.assertEqual(sw(h.transmit(auth)), "9000")
                    info = h.transmit(apdu("80 F2 80 05 00"))
                    self.assertEqual((bool(info[5] & 0x10), info[7]), (needs_mf, 0x33))
                    if needs_mf:
                        self.assertEqual(sw(h.transmit(apdu(SELECT_MF))), "9000")
                    self.assertEqual(sw(h.transmit(apdu("80 F4 01 05 0A 05 33") + code(b"7777"))), "9000")
                    self.assertTrue(card.pin_is("7777"))
                    h.end()
                self.rig.remove(1)
        # The families' defaults as the main window meets them: administrator unblock only on the 742 ones.
        for name, _, _, cr_ref, cr_counter, _ in FAMILIES:
            self.assertEqual(tokens.make(name).tries(cr_ref), cr_counter, name)

    # Catches: an unknown card that answers the family commands as if it were one of them.
    def test_unrecognised_card_answers_no_family_command(self):
        self.rig.insert(tokens.Unrecognised(), reader=0)
        with self.rig.ctx.connect(READERS[0]) as h:
            for cmd, expected in (("80 F2 00 05 01", "6E00"), (SELECT_DF42, "6A82"), ("00 84 00 00 08", "6D00")):
                self.assertEqual(sw(h.transmit(apdu(cmd))), expected, cmd)
