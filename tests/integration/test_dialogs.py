"""The access-code dialogs end to end: the dialog programs (integ_dialogs) on simulated tokens through
pcscd and vpcd, each checked against the token's own state afterwards. Codes go to the driver on its
standard input and are never printed, failure messages included."""
import subprocess
import unittest

import tokens
from rig import READERS, RigTestCase

REF_PIN = 0x05
REF_PUK = 0x06


def messages(out):
    return [line.split(": ", 1)[1] for line in out.splitlines() if line.startswith("message ")]


class TestDialogs(RigTestCase):
    def run_dialog(self, case, codes, *extra):
        r = self.rig.run_driver("dialogs", case, "--reader", READERS[0], *extra,
                                input="".join(c + "\n" for c in codes), timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr[-2000:])
        return r.stdout

    # Catches: a PIN change that does not reach the token as typed (encoding, padding, order of codes),
    # or success reported for a change the token did not make.
    def test_pin_change(self):
        card = self.insert(tokens.Tx742(pin="1234"))
        out = self.run_dialog("pin-change", ["1234", "Код5678", "Код5678"])
        self.assertEqual(messages(out), ["ПИН-код успешно изменен"])
        self.assertIn("closed", out.splitlines())
        self.assertTrue(card.pin_is("Код5678"), "the token does not hold the new PIN")
        self.assertEqual(card.tries_left(REF_PIN), card.codes[REF_PIN].max)

    # Catches: a wrong current PIN reported without the tries left, the dialog closed, or the PIN
    # changed anyway.
    def test_wrong_current_pin(self):
        card = self.insert(tokens.Tx742(pin="1234", pin_max=3))
        out = self.run_dialog("pin-change", ["9999", "5678", "5678"])
        self.assertEqual(messages(out), ["Неправильный ПИН-код. Осталось попыток - 2"])
        self.assertIn("open", out.splitlines())
        self.assertTrue(card.pin_is("1234"), "the PIN changed after a wrong current PIN")
        self.assertEqual(card.tries_left(REF_PIN), 2)

    # Catches: an unblock that does not set the new PIN or leaves the PIN blocked.
    def test_unblock_with_unblock_code(self):
        card = self.insert(tokens.Keybox(version=2, pin="1234", puk="87654321", pin_tries=0))
        out = self.run_dialog("unblock", ["87654321", "4321", "4321"], "--family", "keybox")
        self.assertEqual(messages(out), ["Новый ПИН-код успешно установлен"])
        self.assertTrue(card.pin_is("4321"), "the token does not hold the new PIN")
        self.assertGreater(card.tries_left(REF_PIN), 0)
        self.assertTrue(card.puk_is("87654321"))

    # Catches: an unblock-code change sent to the wrong reference or with the codes swapped.
    def test_puk_change(self):
        card = self.insert(tokens.Tx742(puk="12345678"))
        out = self.run_dialog("puk-change", ["12345678", "abcdefgh", "abcdefgh"])
        self.assertEqual(messages(out), ["Код разблокировки успешно изменен"])
        self.assertTrue(card.puk_is("abcdefgh"), "the token does not hold the new unblock code")

    def run_challenge_response(self, card, respond, new_pin, *extra):
        """Runs the challenge-response case: reads the challenge the dialog shows, answers it with
        respond(challenge) (the response text), then the new PIN twice."""
        p = subprocess.Popen([str(self.rig.driver_path("dialogs")), "cr-unblock", "--reader", READERS[0], *extra],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                             env=self.driver_env())
        try:
            line = p.stdout.readline()
            self.assertTrue(line.startswith("challenge: "), "the dialog did not show a challenge")
            challenge = bytes.fromhex(line.split(": ", 1)[1].strip())
            p.stdin.write(respond(challenge) + "\n" + new_pin + "\n" + new_pin + "\n")
            p.stdin.flush()
            out, err = p.communicate(timeout=60)
        finally:
            if p.poll() is None:
                p.kill()
                p.wait()
        self.assertEqual(p.returncode, 0, err[-2000:])
        return challenge, out

    def driver_env(self):
        import os
        env = dict(os.environ)
        env.setdefault("QT_QPA_PLATFORM", "offscreen")
        return env

    # Catches: a response not given within the transaction that fetched the challenge (the token then
    # has no pending challenge), or the new PIN not set with the tries restored.
    def test_challenge_response_unblock(self):
        card = self.insert(tokens.Tx742(pin="1234", pin_tries=0))
        challenge, out = self.run_challenge_response(
            card, lambda c: tokens.admin_response(c).hex(" ").upper(), "2468")
        self.assertEqual(messages(out), ["Новый ПИН-код успешно установлен"])
        self.assertEqual(len(challenge), 8)
        # The check numbers the holder reads out agree with the administrator's side.
        response = tokens.admin_response(challenge)
        self.assertIn(f"check numbers: {tokens.check_number(challenge)} - {tokens.check_number(response)} -",
                      out.splitlines())
        self.assertTrue(card.pin_is("2468"), "the token does not hold the new PIN")
        self.assertEqual(card.tries_left(REF_PIN), card.codes[REF_PIN].max)

    # Catches: a wrong response that closes the dialog instead of asking for the new challenge.
    def test_challenge_response_wrong_response(self):
        card = self.insert(tokens.Tx742(pin="1234", pin_tries=0, cr_max=5))
        _, out = self.run_challenge_response(card, lambda c: "00 11 22 33 44 55 66 77", "2468")
        msgs = messages(out)
        self.assertEqual(len(msgs), 1)
        self.assertTrue(msgs[0].startswith("Неправильный отклик. Осталось попыток - 4"), msgs[0])
        self.assertTrue(msgs[0].endswith("\\nСообщите администратору новое значение поля \"Вызов\""), msgs[0])
        self.assertIn("open", out.splitlines())
        self.assertEqual(card.tries_left(card.cr_ref), 4)
        self.assertFalse(card.pin_is("2468"))

    # Catches: a dialog that cannot be used without a mouse: tab order, Enter on the default button,
    # Enter on the message box.
    def test_pin_change_with_keyboard_alone(self):
        card = self.insert(tokens.Tx742(pin="1234"))
        out = self.run_dialog("pin-change", ["1234", "8642", "8642"], "--keyboard")
        self.assertEqual(messages(out), ["ПИН-код успешно изменен"])
        self.assertIn("closed", out.splitlines())
        self.assertTrue(card.pin_is("8642"), "the token does not hold the new PIN")


if __name__ == "__main__":
    unittest.main()
