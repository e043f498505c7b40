"""The virtual token rig itself, through the real pcscd: readers, insertion and removal, APDU round trips,
the simulators' code handling, and the faults other programs cause."""
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading

import namespaces
import pcsc
import tokens
from rig import READERS, ReaderConf, RigTestCase


def apdu(hex_text):
    return bytes.fromhex(hex_text.replace(" ", ""))


def sw(resp):
    return resp[-2:].hex().upper()


class TestRig(RigTestCase):
    # Catches: a rig that does not bring up pcscd with both virtual readers.
    def test_lists_both_virtual_readers(self):
        readers = self.rig.ctx.readers()
        for r in READERS:
            self.assertIn(r, readers)

    # Catches: insertion/removal not reaching pcscd, a wrong ATR, or a card left behind in either reader.
    def test_insert_and_remove_seen_by_pcscd(self):
        for reader, card in ((0, tokens.Tx742()), (1, tokens.Keybox(version=2))):
            with self.subTest(reader=READERS[reader]):
                self.rig.insert(card, reader)
                state, atr = self.rig.ctx.state(READERS[reader])
                self.assertTrue(state & pcsc.SCARD_STATE_PRESENT)
                self.assertEqual(atr, card.atr)
                other_state, _ = self.rig.ctx.state(READERS[1 - reader])
                self.assertTrue(other_state & pcsc.SCARD_STATE_EMPTY)
                self.rig.remove(reader)
                state, _ = self.rig.ctx.state(READERS[reader])
                self.assertTrue(state & pcsc.SCARD_STATE_EMPTY)

    # Catches: broken framing or a log that leaks data bytes into failure output.
    def test_apdu_round_trip_is_logged_redacted(self):
        card = self.rig.insert(tokens.Tx742(uid=bytes.fromhex("0102030405060708")))
        with self.rig.ctx.connect(READERS[0]) as h:
            self.assertEqual(h.transmit(apdu("80 F6 00 00 08")), apdu("0102030405060708 9000"))
            self.assertEqual(sw(h.transmit(apdu("80 24 00 05 10") + b"\x11" * 16)), "63C2")
        self.assertEqual(card.log.headers()[-2:], ["80F60000", "80240005"])
        text = str(card.log)
        self.assertIn("80 24 00 05 +17 bytes -> 63C2", text)
        self.assertNotIn("11 11", text)
        self.assertNotIn("01 02 03", text)

    # Catches: tries that do not go down, do not block at zero, or a code compared without its padding.
    def test_wrong_pin_counts_down_and_blocks(self):
        cases = (
            ("TX-742, pad FF", tokens.Tx742(pin="1234", pin_max=3), b"\xFF", []),
            ("Keybox, pad 00, codes in DF42", tokens.Keybox(version=2, pin="1234", pin_max=3), b"\x00",
             ["00 A4 08 00 02 DF 42 00"]),
        )
        for label, card, pad, prelude in cases:
            with self.subTest(label):
                self.rig.insert(card)
                with self.rig.ctx.connect(READERS[0]) as h:
                    for c in prelude:
                        self.assertEqual(sw(h.transmit(apdu(c))), "9000")
                    good = b"1234" + pad * 4
                    other_pad = b"1234" + (b"\x20" * 4)
                    wrong = b"9999" + pad * 4
                    new = b"5678" + pad * 4
                    change = apdu("80 24 00 05 10")
                    self.assertEqual(h.transmit(apdu("80 F2 00 05 01")), apdu("33 9000"))
                    self.assertEqual(sw(h.transmit(change + wrong + new)), "63C2")
                    self.assertEqual(sw(h.transmit(change + other_pad + new)), "63C1")
                    self.assertEqual(h.transmit(apdu("80 F2 00 05 01")), apdu("31 9000"))
                    self.assertEqual(sw(h.transmit(change + good + new)), "9000")
                    self.assertTrue(card.pin_is("5678"))
                    self.assertEqual(card.tries(0x05), 0x33)
                    for expected in ("63C2", "63C1", "63C0", "6983"):
                        self.assertEqual(sw(h.transmit(change + wrong + new)), expected)
                    self.assertEqual(sw(h.transmit(change + new + good)), "6983")
                    self.assertTrue(card.pin_is("5678"))
                    # The unblock code sets a new PIN and restores its tries.
                    self.assertEqual(sw(h.transmit(apdu("80 24 01 06 10") + b"12345678" + good)), "9000")
                    self.assertTrue(card.pin_is("1234"))
                    self.assertEqual(card.tries(0x05), 0x33)
                self.rig.remove()

    # Catches: an administrator response scheme that the card and admin_response.py disagree on, a challenge
    # that can be answered twice, or a set-PIN accepted without the response.
    def test_challenge_response_unblock(self):
        card = self.rig.insert(tokens.Tx742(pin_tries=0))
        set_pin = apdu("80 F4 01 05 0A 05 33") + b"4321" + b"\xFF" * 4
        with self.rig.ctx.connect(READERS[0]) as h:
            self.assertEqual(sw(h.transmit(set_pin)), "6982")  # no administrator response yet
            self.assertEqual(sw(h.transmit(apdu("00 82 00 11 08") + bytes(8))), "6985")  # no challenge
            first = h.transmit(apdu("00 84 00 00 08"))[:-2]
            helper = subprocess.run([sys.executable, str(tokens.__file__).replace("tokens.py", "admin_response.py"),
                                     first.hex(" "), "--bare"], capture_output=True, text=True, timeout=30)
            self.assertEqual(helper.returncode, 0)
            stale = bytes.fromhex(helper.stdout.strip().replace(" ", ""))
            h.transmit(apdu("00 84 00 00 08"))
            self.assertEqual(sw(h.transmit(apdu("00 82 00 11 08") + stale)), "63C4")  # answers the old one
            challenge = h.transmit(apdu("00 84 00 00 08"))[:-2]
            good = tokens.admin_response(challenge)
            self.assertEqual(sw(h.transmit(apdu("00 82 00 17 08") + good)), "6A88")  # not this token's key
            self.assertEqual(sw(h.transmit(apdu("00 82 00 11 08") + good)), "9000")
            self.assertEqual(sw(h.transmit(apdu("00 82 00 11 08") + good)), "6985")  # used up
            info = h.transmit(apdu("80 F2 80 05 00"))
            self.assertEqual(sw(info), "9000")
            self.assertEqual((info[5], info[7]), (0x10, 0x30))
            # This token keeps its PIN record at the master file (flag 10): the set-PIN wants it selected.
            self.assertEqual(sw(h.transmit(apdu("00 A4 04 00 0A") + tokens.AID_DATA)), "9000")
            self.assertEqual(sw(h.transmit(set_pin)), "6986")
            self.assertEqual(sw(h.transmit(apdu("00 A4 00 00 02 3F 00 00"))), "9000")
            self.assertEqual(sw(h.transmit(set_pin)), "9000")
            self.assertEqual(sw(h.transmit(set_pin)), "6982")  # one set-PIN per response
        self.assertTrue(card.pin_is("4321"))
        self.assertEqual(card.tries(0x05), 0x33)
        self.assertEqual(card.tries(0x11), 0x55)

    # Catches: a reset by another program that the other handles never learn of.
    def test_reset_by_another_process_reaches_open_handles(self):
        card = self.rig.insert(tokens.Tx742())
        with self.rig.ctx.connect(READERS[0]) as h:
            before = (card.resets, card.power_ups)
            self.rig.reset_card_from_other_process(0)
            with self.assertRaises(pcsc.PcscError) as err:
                h.begin()
            self.assertEqual(err.exception.code, pcsc.SCARD_W_RESET_CARD)
            h.reconnect(init=pcsc.SCARD_LEAVE_CARD)
            h.begin()
            self.assertEqual(sw(h.transmit(apdu("80 F2 00 05 01"))), "9000")
            h.end()
        self.assertNotEqual((card.resets, card.power_ups), before)

    # Catches: a holder (this process or another) that does not keep other programs out, or is not released.
    def test_token_held_by_another_client(self):
        self.rig.insert(tokens.Tx742())
        with self.subTest("exclusive, this process"):
            with self.rig.hold_exclusive(0):
                with self.assertRaises(pcsc.PcscError) as err:
                    self.rig.ctx.connect(READERS[0])
                self.assertEqual(err.exception.code, pcsc.SCARD_E_SHARING_VIOLATION)
            self.rig.ctx.connect(READERS[0]).disconnect()
        with self.subTest("transaction, this process"):
            other = self.rig.ctx.connect(READERS[0])  # before: a held transaction makes connects wait too
            h = self.rig.hold_transaction(0)
            began = threading.Event()

            def begin():
                other.begin()  # waits while the transaction is held
                began.set()

            t = threading.Thread(target=begin, daemon=True)
            t.start()
            self.assertFalse(began.wait(0.5), "a second transaction began while the first was held")
            h.end()
            h.disconnect()
            self.assertTrue(began.wait(10))
            other.end()
            other.disconnect()
        with self.subTest("exclusive, another process"):
            holder = self.rig.hold_in_other_process(0, seconds=1.5)
            with self.assertRaises(pcsc.PcscError) as err:
                self.rig.ctx.connect(READERS[0])
            self.assertEqual(err.exception.code, pcsc.SCARD_E_SHARING_VIOLATION)
            self.assertEqual(holder.wait(10), 0)
            holder.stdout.close()
            holder.stderr.close()
            self.rig.ctx.connect(READERS[0]).disconnect()

    # Catches: a card pulled mid-command that pcscd does not see removed, or that cannot be put back.
    def test_card_pulled_during_a_command(self):
        for label, pull in (("without an answer", tokens.vpcd.PullCard()),
                            ("after answering", tokens.vpcd.PullCard(answer=b"\x63\xC2"))):
            with self.subTest(label):
                card = self.rig.insert(tokens.Tx742())
                slot = self.rig.slot(0)

                def pull_on_change(cmd, pull=pull):
                    if cmd[:2] == b"\x80\x24":
                        raise pull
                    return None

                card.intercept = pull_on_change
                with self.rig.ctx.connect(READERS[0]) as h:
                    try:
                        resp = h.transmit(apdu("80 24 00 05 10") + b"\xFF" * 16)
                    except pcsc.PcscError:
                        resp = b""
                    self.assertEqual(resp, pull.answer or b"")
                    # The answer reaches us before the card has left: the next command is for a card gone.
                    self.assertTrue(slot.pulled.wait(5))
                    with self.assertRaises(pcsc.PcscError):
                        h.transmit(apdu("80 F2 00 05 01"))
                self.assertTrue(slot.pulled.is_set())
                self.rig.wait_absent(0)
                card.intercept = None
                self.rig.remove(0)
                self.rig.insert(card, 0)
                self.assertTrue(card.pin_is("1234"))
                self.rig.remove(0)

    # Catches: cards lost for good when the service restarts, or a rig that cannot restart its own pcscd.
    def test_pcscd_restart_keeps_inserted_cards(self):
        self.rig.require_own_pcscd()
        card = self.rig.insert(tokens.Keybox(version=2), 1)
        self.rig.restart_pcscd()
        self.assertEqual(self.rig.wait_present(1), card.atr)
        with self.rig.ctx.connect(READERS[1]) as h:
            self.assertEqual(sw(h.transmit(apdu("00 A4 08 00 02 DF 42 00"))), "9000")

    # Catches: a demo (the run command's tokens) that does not put both tokens in, or leaves them behind.
    def test_demo_inserts_both_tokens_until_stopped(self):
        ready = os.path.join(tempfile.mkdtemp(prefix="tarvik-demo-"), "ready")
        demo = str(tokens.__file__).replace("tokens.py", "demo.py")
        p = subprocess.Popen([sys.executable, demo, "--ready-file", ready], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True)
        try:
            self.assertTrue(tokens.vpcd.wait_until(lambda: os.path.exists(ready) or p.poll() is not None, 30))
            self.assertIsNone(p.poll(), "the demo ended early")
            self.assertEqual(self.rig.ctx.state(READERS[0])[1], tokens.ATRS["TX-742"])
            self.assertEqual(self.rig.ctx.state(READERS[1])[1], tokens.ATRS["Keybox V2"])
            p.send_signal(signal.SIGTERM)
            out, err = p.communicate(timeout=30)
        finally:
            if p.poll() is None:
                p.kill()
                p.communicate()
        self.assertEqual(p.returncode, 0, err)
        # The demo's output holds its tokens' codes: checked, never shown.
        self.assertTrue("admin_response.py" in out, "the demo does not tell how to get the response")
        self.rig.wait_absent(0)
        self.rig.wait_absent(1)
        self.assertFalse(os.path.exists(ready))


class TestTokenReaderNames(RigTestCase):
    reader_friendly_name = "Virtual Token"

    # Catches: a rig that cannot offer readers whose names mark them as USB tokens.
    def test_readers_carry_the_given_name(self):
        self.assertEqual(self.rig.readers, ("Virtual Token 00 00", "Virtual Token 00 01"))
        self.assertEqual([r for r in self.rig.ctx.readers() if r.startswith("Virtual ")], list(self.rig.readers))
        card = self.rig.insert(tokens.Tx742(version_text=b" ver 01.25 "), reader=1)
        with self.rig.ctx.connect(self.rig.name(1)) as h:
            self.assertEqual(h.transmit(apdu("80 3F 80 01 00")), b" ver 01.25 \x90\x00")
        self.assertEqual(h.protocol, pcsc.SCARD_PROTOCOL_T1)
        self.assertEqual(card.log.headers(), ["803F8001"])


VPCD_SO = "/usr/lib/pcsc/drivers/serial/libifdvpcd.so"


class TestExtraReaders(RigTestCase):
    @classmethod
    def setUpClass(cls):
        # The virtual reader driver once more, from a copy (its state is global to the loaded library)
        # and on ports of its own (0x8C7D = 35965): an IFD handler that pcscd loads from the extra
        # entry, as a test's own handler would be.
        d = tempfile.mkdtemp(prefix="tarvik-handler-")
        cls.addClassCleanup(shutil.rmtree, d)
        shutil.copy(VPCD_SO, d)
        cls.extra_readers = [ReaderConf("Extra PCD", os.path.join(d, os.path.basename(VPCD_SO)),
                                        device_name="/dev/null:0x8C7D")]
        super().setUpClass()

    # Catches: extra reader entries not given to the rig's pcscd, or their names not found.
    def test_extra_reader_served_beside_the_virtual_ones(self):
        self.assertEqual(self.rig.extra_readers, ["Extra PCD 00 00"])
        self.assertTrue(set(READERS) < set(self.rig.ctx.readers()))
        card = tokens.Tx742()
        slot = tokens.vpcd.VirtualSlot(card, port=35965).insert()
        try:
            self.assertEqual(self.rig.ctx.wait_state("Extra PCD 00 00", present=True, timeout=10), card.atr)
        finally:
            slot.remove()


class TestOwnService(RigTestCase):
    def setUp(self):
        super().setUp()
        if not namespaces.isolated():
            self.skipTest("no namespaces of our own here: the machine's pcscd is shared")

    # Catches: a rig that shares its pcscd, readers or ports with another rig running at the same time,
    # or that disturbs the other's service.
    def test_a_rig_beside_another_sees_only_its_own(self):
        card = self.rig.insert(tokens.Tx742(), 0)
        pid = self.rig.service.proc.pid
        inner = ("import rig, tokens\n"
                 "with rig.Rig('beside') as r:\n"
                 "    print(r.ctx.state(rig.READERS[0])[1].hex() or 'empty')\n"
                 "    r.insert(tokens.Keybox(version=2), 0)\n"
                 "    print(r.ctx.state(rig.READERS[0])[1].hex())\n")
        env = {k: v for k, v in os.environ.items() if k != namespaces.ENV}
        r = subprocess.run([sys.executable, "-c", inner], env=env, capture_output=True, text=True, timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr[-2000:])
        self.assertEqual(r.stdout.split(), ["empty", tokens.ATRS["Keybox V2"].hex()])
        self.assertEqual(self.rig.service.proc.pid, pid)
        self.assertIsNone(self.rig.service.proc.poll())
        self.assertEqual(self.rig.ctx.state(READERS[0])[1], card.atr)
