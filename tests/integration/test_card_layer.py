"""The card access layer through the real pcscd and the virtual readers: listing, presence and ATR,
connect and transmit, a transaction, and a reset of the token by another PC/SC client.

Each test puts a simple simulated token into the readers and runs one case of the C++ driver
integ_card_layer (tests/integration/card_layer.cpp), which uses the pcsc-lite provider of the program.
"""
import subprocess
import unittest

import vpcd
from rig import READERS, RigTestCase

LAYER_ATR = bytes.fromhex("3B 02 14 50")
FILE_0004 = bytes((i * 7) & 0xFF for i in range(300))
PIN_PAD = 0xFF


def _hex(b):
    return " ".join(f"{x:02X}" for x in b)


class LayerCard(vpcd.Card):
    """A token with one transparent file 0004 (short identifier 4, 300 bytes), a PIN (reference 05,
    "1234" padded with FF, 3 tries), identity and challenge. Enough for every command of the layer."""

    atr = LAYER_ATR

    def __init__(self):
        super().__init__()
        self.pin = b"1234" + bytes([PIN_PAD]) * 4
        self.pin_left = 3
        self.current = None

    def power_on(self):
        super().power_on()
        self.current = None

    def process(self, apdu):
        cla, ins, p1, p2 = apdu[:4]
        body = apdu[5:] if len(apdu) > 5 else b""
        if (cla, ins, p1, p2) == (0x00, 0xA4, 0x00, 0x00):
            if body[:2] == b"\x00\x04":
                self.current = 4
                return bytes.fromhex("62 08 80 02 01 2C 86 02 0A 05 90 00")
            return b"\x6A\x82"
        if (cla, ins) == (0x00, 0xB0):
            if p1 & 0x80:
                if p1 & 0x1F != 4:
                    return b"\x6A\x82"
                self.current, offset = 4, p2
            else:
                if self.current != 4:
                    return b"\x69\x86"
                offset = (p1 << 8) | p2
            le = apdu[4] or 256
            return FILE_0004[offset:offset + le] + b"\x90\x00"
        if (cla, ins, p1) == (0x80, 0xF2, 0x00):
            return b"\x33\x90\x00" if p2 == 0x05 else b"\x6A\x88"
        if (cla, ins, p1, p2) == (0x80, 0x24, 0x00, 0x05) and len(body) == 16:
            if self.pin_left == 0:
                return b"\x69\x83"
            if body[:8] != self.pin:
                self.pin_left -= 1
                return bytes([0x63, 0xC0 | self.pin_left])
            self.pin, self.pin_left = body[8:], 3
            return b"\x90\x00"
        if (cla, ins, p1, p2) == (0x80, 0xF6, 0x00, 0x00):
            return bytes.fromhex("11 22 33 44 55 66 77 88 90 00")
        if (cla, ins, p1, p2) == (0x00, 0x84, 0x00, 0x00):
            return bytes(range(0xC0, 0xC8)) + b"\x90\x00"
        return b"\x6D\x00"


class TestCardLayer(RigTestCase):
    def driver(self, case, **env):
        r = self.rig.run_driver("card_layer", f"--gtest_filter=CardLayer.{case}", env=env, timeout=120)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        return r

    # Catches: a virtual reader missing from the listing, wrong order, empty readers counted as holding
    # a token.
    def test_listing(self):
        both = "|".join(READERS)
        self.insert(LayerCard(), reader=1)
        self.driver("Listing", TARVIK_READERS=both, TARVIK_READERS_WITH_CARD=READERS[1])
        self.insert(LayerCard(), reader=0)
        self.driver("Listing", TARVIK_READERS=both, TARVIK_READERS_WITH_CARD=both)
        self.rig.remove_all()
        self.driver("Listing", TARVIK_READERS=both, TARVIK_READERS_WITH_CARD="")

    # Catches: presence and ATR wrong without a connection; a connect to an empty reader not failing.
    def test_presence_and_atr(self):
        card = self.insert(LayerCard(), reader=0)
        self.driver("PresenceAndAtr", TARVIK_READER=READERS[0], TARVIK_ATR=_hex(LAYER_ATR))
        self.driver("PresenceAndAtr", TARVIK_READER=READERS[1], TARVIK_ATR="")
        self.assertEqual(len(card.log), 0, "presence must not send commands")

    # Catches: commands garbled on their way through pcsc-lite (the exact bytes reach the token), the
    # chunking of reads over a reader without transfer attributes, a code change not reaching the token.
    def test_connect_and_transmit(self):
        card = self.insert(LayerCard(), reader=0)
        r = self.driver("ConnectAndTransmit", TARVIK_READER=READERS[0], TARVIK_ATR=_hex(LAYER_ATR))
        self.assertIn("read chunk: 96", r.stdout)
        cmds = card.log.commands()
        self.assertEqual(cmds[0], bytes.fromhex("00 A4 00 00 02 00 04 00"))
        reads = [c for c in cmds if c[:2] == b"\x00\xB0"]
        self.assertEqual(reads, [bytes.fromhex(h) for h in
                                 ("00 B0 84 00 60", "00 B0 00 60 60", "00 B0 00 C0 60", "00 B0 01 20 0C")])
        self.assertEqual(card.log.count("80F20005"), 1)
        self.assertEqual(card.log.count("80240005"), 2)
        self.assertTrue(card.pin == b"56789" + bytes([PIN_PAD]) * 3, "the token did not get the new PIN")
        self.assertEqual(card.pin_left, 3)

    # Catches: a transaction that does not keep another client off the token or is not given back.
    def test_transaction(self):
        self.insert(LayerCard(), reader=0)
        self.driver("Transaction", TARVIK_READER=READERS[0])

    # Catches: a token reset by another program not recovered by the next BeginTransaction.
    def test_reset_by_other_process(self):
        card = self.insert(LayerCard(), reader=1)
        env = dict(__import__("os").environ, TARVIK_READER=READERS[1], QT_QPA_PLATFORM="offscreen")
        p = subprocess.Popen([str(self.rig.driver_path("card_layer")), "--gtest_filter=CardLayer.ResetByOtherProcess"],
                             env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             text=True)
        try:
            line = ""
            while line.strip() != "connected":
                line = p.stdout.readline()
                if not line:
                    break
            self.assertEqual(line.strip(), "connected", "the driver did not connect")
            resets = card.resets
            self.rig.reset_card_from_other_process(1)
            self.assertGreater(card.resets, resets, "the other process did not reset the token")
            out, err = p.communicate("go\n", timeout=60)
        finally:
            if p.poll() is None:
                p.kill()
                p.wait()
        self.assertEqual(p.returncode, 0, line + out + err)


if __name__ == "__main__":
    unittest.main()
