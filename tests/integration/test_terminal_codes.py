"""The terminal's code commands end to end: tokarix-pin-tool --change-pin, --change-unblock-code, --unblock
and --unblock-by-response on every simulated family through pcscd and vpcd, the command bytes compared
with those the window's dialogs (integ_dialogs) send to an identical token; the codes given through
--codes-fd, typed on a pseudo-terminal, or on the keypad of our test reader. Codes are never printed:
the tests compare the token's state and the bytes it received."""
import fcntl
import json
import os
import pty
import select
import signal
import subprocess
import sys
import tempfile
import termios
import time
import unittest

from pathlib import Path

_here = Path(__file__).resolve().parent
if str(_here.parent / "pinpad") not in sys.path:
    sys.path.insert(0, str(_here.parent / "pinpad"))

import keypad  # noqa: E402
import tokens  # noqa: E402
from rig import BUILD_DIR  # noqa: E402
from test_terminal import PROGRAM, ProgramTestCase, terminal_env  # noqa: E402

ADMIN_RESPONSE = _here.parent / "sim" / "admin_response.py"
PIN, PUK, NEW_PIN, NEW_PUK = "1234", "12345678", "Пин5678", "87654321"
CHALLENGE = bytes.fromhex("0A1B2C3D4E5F6071")

# display name, the card type the window creates for it (integ_dialogs --family)
FAMILIES = [
    ("Keybox V1", 1), ("Keybox V2", 1), ("Keybox V3", 1), ("Keybox V5", 1), ("TX-615", 3), ("TX-615 (old)", 3),
    ("TX-742", 4), ("FlashKey-1", 4), ("TX-742m", 5), ("PAYCARD-RSA1", 7),
]
UNBLOCK_PIN = "2468"
# One after the other on the same token: the terminal's command, the window's dialog, the codes typed, the
# code blocked first, what the token holds afterwards.
OPERATIONS = [
    ("--change-pin", "pin-change", (PIN, NEW_PIN, NEW_PIN), None, lambda c: c.pin_is(NEW_PIN) and c.puk_is(PUK)),
    ("--change-unblock-code", "puk-change", (PUK, NEW_PUK, NEW_PUK), None,
     lambda c: c.puk_is(NEW_PUK) and c.pin_is(NEW_PIN)),
    ("--unblock", "unblock", (NEW_PUK, UNBLOCK_PIN, UNBLOCK_PIN), 0x05,
     lambda c: c.pin_is(UNBLOCK_PIN) and c.tries_left(0x05) == 3 and c.puk_is(NEW_PUK)),
]
# On a token whose administrator key is active (the window unblocks only so then).
BY_RESPONSE = ("--unblock-by-response", "cr-unblock",
               (tokens.admin_response(CHALLENGE).hex(" ").upper(), NEW_PIN, NEW_PIN), 0x05,
               lambda c: c.pin_is(NEW_PIN) and c.tries_left(0x05) == 3 and c.tries_left(c.cr_ref) == 3)
# INS of every command that carries a code or a response: none of them may reach a token before the
# input was accepted.
CODE_INS = {0x24, 0x82, 0xF4}


def lines(*codes):
    return "".join(c + "\n" for c in codes)


def run(*args, codes=None, timeout=60, **env):
    """The program with the codes on its standard input (--codes-fd 0), without a controlling terminal."""
    extra = ("--codes-fd", "0") if codes is not None else ()
    return subprocess.run([str(PROGRAM), *map(str, args), *extra], input=lines(*codes) if codes else "",
                          env=terminal_env(**env), capture_output=True, text=True, timeout=timeout,
                          start_new_session=True)


def messages(driver_out):
    """The texts of the message boxes the window's driver caught."""
    return [line.split(": ", 1)[1].replace("\\n", "\n") for line in driver_out.splitlines()
            if line.startswith("message ")]


def sent_codes(card, mark):
    return [c for c in card.log.commands(mark) if len(c) > 1 and c[1] in CODE_INS]


class TestEveryFamily(ProgramTestCase):
    def pair(self, name, **kw):
        """The same token in both readers: ours in the first, the window's in the second."""
        self.rig.remove_all()
        tokens_ = [tokens.make(name, pin=PIN, puk=PUK, **kw) for _ in range(2)]
        for reader, card in enumerate(tokens_):
            card.next_challenge = CHALLENGE
            self.rig.insert(card, reader, wait=False)
        for reader in range(2):
            self.rig.wait_present(reader)
        return tokens_

    # Catches: a family or an operation whose terminal command sends other bytes than the window's dialog
    # (another selection, order, padding, code page, key reference or counter), leaves the token other
    # than asked, or reports anything but the dialog's success text and the counters the token then has.
    def test_as_the_window_does_it(self):
        for name, card_type in FAMILIES:
            # Unblocking with the unblock code is the window's way only without an active administrator
            # key, by response only with one.
            for cr_max, operations in ((0, OPERATIONS), (3, [BY_RESPONSE])):
                ours, theirs = self.pair(name, cr_max=cr_max)
                mark = ours.log.mark()
                listed = run("--list")
                self.assertEqual(listed.returncode, 0, listed.stderr)
                reading = ours.log.commands(mark)
                for option, dialog, codes, blocked, changed in operations:
                    with self.subTest(family=name, command=option):
                        if blocked:
                            ours.block_code(blocked)
                            theirs.block_code(blocked)
                        window = subprocess.Popen(
                            [str(self.rig.driver_path("dialogs")), dialog, "--reader", self.rig.name(1), "--family",
                             str(card_type)], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, env=dict(os.environ, QT_QPA_PLATFORM="offscreen"))
                        mark, window_mark = ours.log.mark(), theirs.log.mark()
                        r = run(option, "--reader", self.rig.name(0), "--json", codes=codes)
                        window_out, window_err = window.communicate(lines(*codes), timeout=60)

                        self.assertEqual(r.returncode, 0, r.stderr)
                        self.assertTrue(changed(ours), "the token is not as asked")
                        self.assertTrue(changed(theirs), window_err[-2000:])
                        objects = [json.loads(line) for line in r.stdout.splitlines()]
                        done = objects[-1]
                        self.assertEqual((done["result"], done["reader"]), ("done", self.rig.name(0)))
                        self.assertEqual(messages(window_out), [done["message"]])
                        self.assertEqual([done[k]["counter"] for k in ("pin", "unblockCode", "response")],
                                         [ours.tries(0x05), ours.tries(0x06), ours.tries(ours.cr_ref)])
                        if option == "--unblock-by-response":
                            self.assertEqual(objects[0]["challenge"], CHALLENGE.hex(" ").upper())
                        # The reading of the counters before and after, as the window's, and between them
                        # exactly what the dialog sent.
                        self.assertTrue(ours.log.commands(mark) == reading + theirs.log.commands(window_mark) + reading,
                                        f"ours: {ours.log.headers(mark)}\nthe window's: {theirs.log.headers(window_mark)}")


class TestRefusals(ProgramTestCase):
    # Catches: a code or response sent although the dialog's tests or the window's refusals stop it, an
    # exit code or result that does not tell which, or the dialog's text not given.
    def test_nothing_is_sent_when_the_window_would_not_send_it(self):
        long_code = "123456789"
        cases = [  # name, family, token settings, command, codes, exit, result, message
            ("mismatch", "TX-742", {}, "--change-pin", (PIN, "5678", "5679"), 2, "input",
             "Новый ПИН-код и его подтверждение не совпадают\nПовторите, пожалуйста, ввод"),
            ("too short", "TX-742", {}, "--change-pin", (PIN, "567", "567"), 2, "input",
             "Длина нового ПИН-кода не может быть меньше 4 символов"),
            ("a line missing", "TX-742", {}, "--change-pin", (PIN, "5678"), 2, "input",
             "не хватает строки с кодом: Подтверждение нового ПИН-кода"),
            ("longer than the field", "TX-742", {}, "--change-pin", (PIN, long_code, long_code), 2, "input",
             "Код не может быть длиннее 8 символов"),
            ("not in code page 1251", "TX-742", {}, "--change-pin", (PIN, "12中4", "12中4"), 2, "input", None),
            ("response malformed", "TX-742", {}, "--unblock-by-response", ("0A 1B 2C", "5678", "5678"), 2, "input",
             "Поле \"Отклик\" должно быть заполнено и \nдолжно содержать 8 групп по 2 символа"),
            ("confirmation before the response", "TX-742", {}, "--unblock-by-response", ("0A", "5678", "1"), 2,
             "input", "Новый ПИН-код и его подтверждение не совпадают\nПовторите, пожалуйста, ввод"),
            ("unblocked by the administrator", "TX-742", {}, "--unblock", (), 10, "not-possible", None),
            ("a blank makes a mismatch", "Keybox V2", {}, "--change-unblock-code", (PUK, "5678", "5678 "), 2,
             "input", "Новый код разблокировки и его подтверждение не совпадают\nПовторите, пожалуйста, ввод"),
            ("same as old", "TX-615", {}, "--change-unblock-code", (PUK, PUK, PUK), 2, "input",
             "Новый и старый код разблокировки не должны совпадать"),
            ("no administrator key", "TX-615", {}, "--unblock-by-response", (), 10, "not-possible", None),
            ("unblock code not active", "Keybox V2", {"puk_max": 0}, "--change-unblock-code", (), 10,
             "not-possible", "Код разблокировки на носителе не активирован."),
            ("no way to unblock", "Keybox V2", {"puk_max": 0}, "--unblock", (), 10, "not-possible",
             "Носитель не может быть разблокирован.\nОперация разблокировки не активирована."),
            ("unblock code out of tries", "TX-742", {"puk_tries": 0}, "--change-unblock-code", (), 10,
             "not-possible",
             "Код разблокировки не может быть изменен.\nДостигнуто максмальное количество неудачных попыток."),
            ("family without codes", "Keybox V4", {}, "--change-pin", (), 10, "not-possible", None),
            ("unrecognised", "unrecognised", {}, "--change-pin", (), 10, "not-possible",
             "Носитель не опознан: операции с его кодами недоступны"),
        ]
        inserted = None
        for name, family, settings, option, codes, code, result, message in cases:
            with self.subTest(name):
                if inserted != (family, settings):  # nothing reaches the token: the next case may use it
                    self.rig.remove_all()
                    card = self.insert(tokens.make(family, **settings))
                    inserted = (family, settings)
                mark = card.log.mark()
                r = run(option, "--json", codes=codes)
                self.assertEqual(r.returncode, code, r.stderr)
                self.assertEqual(sent_codes(card, mark), [], "a code went to the token")
                done = json.loads(r.stdout.splitlines()[-1])
                self.assertEqual(done["result"], result)
                if message:
                    self.assertEqual(done["message"], message)
                    self.assertEqual(r.stderr, "tokarix-pin-tool: " + message + "\n")

    # Catches: a wrong code or response not refused with the token's words and the tries left, an exit
    # code other than 9, more than one try spent, or a blocked code not told apart (exit 10).
    def test_the_tokens_refusals(self):
        cases = [  # name, family, settings, command, codes, exit, message, reference whose try is spent
            ("wrong PIN", "TX-742m", {}, "--change-pin", ("0000", "5678", "5678"), 9,
             "Неправильный ПИН-код. Осталось попыток - 2", 0x05),
            ("wrong unblock code", "Keybox V3", {}, "--unblock", ("00000000", "5678", "5678"), 9,
             "Неправильный код разблокировки. Осталось попыток - 4", 0x06),
            ("wrong response", "PAYCARD-RSA1", {}, "--unblock-by-response", ("00 11 22 33 44 55 66 77", "5678",
                                                                             "5678"), 9,
             "Неправильный отклик. Осталось попыток - 4", 0x08),
            ("PIN blocked", "TX-615", {"pin_tries": 0}, "--change-pin", (PIN, "5678", "5678"), 10,
             "ПИН-код блокирован", None),
        ]
        for name, family, settings, option, codes, code, message, ref in cases:
            with self.subTest(name):
                self.rig.remove_all()
                card = self.insert(tokens.make(family, pin=PIN, puk=PUK, **settings))
                left = card.tries_left(ref) if ref else None
                r = run(option, codes=codes)
                self.assertEqual(r.returncode, code, r.stderr)
                self.assertEqual(r.stderr, f"tokarix-pin-tool: {message}\n")
                # Nothing on stdout but the challenge.
                self.assertEqual(len(r.stdout.splitlines()), option == "--unblock-by-response", r.stdout)
                if ref:
                    self.assertEqual(card.tries_left(ref), left - 1)
                self.assertTrue(card.pin_is(PIN))
                self.rig.remove(0)

    # Catches: a command that waits for input nobody can type (no terminal, no --codes-fd) instead of
    # saying at once how to give the codes, or that touches the token first.
    def test_no_terminal_and_no_codes_fd(self):
        card = self.insert(tokens.Tx742())
        for option in ("--change-pin", "--unblock-by-response"):
            with self.subTest(option):
                start = time.monotonic()
                r = run(option, "--json")
                took = time.monotonic() - start
                print(f"{option} without a terminal: exit {r.returncode} after {took:.2f} s")
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertLess(took, 0.5)
                self.assertIn("--codes-fd", r.stderr)
                self.assertEqual(json.loads(r.stdout)["result"], "input")
        self.assertEqual(len(card.log), 0)

    # Catches: a command that waits longer than --wait for another program's transaction, does not name
    # the holder, or sends its codes once the holder lets go.
    def test_held_by_another_program(self):
        card = self.insert(tokens.Tx742())
        for option, codes in (("--change-pin", (PIN, "5678", "5678")),
                              ("--unblock-by-response", (tokens.admin_response(CHALLENGE).hex(), "5678", "5678"))):
            with self.subTest(option):
                card.next_challenge = CHALLENGE
                holder = self.rig.hold_in_other_process(0, seconds=2, transaction=True)
                mark = card.log.mark()
                start = time.monotonic()
                r = run(option, "--wait", "1", "--json", codes=codes)
                took = time.monotonic() - start
                holder.communicate(timeout=10)
                time.sleep(0.5)  # a command left behind would go on now
                print(f"{option} under a 2 s hold with --wait 1: exit {r.returncode} after {took:.2f} s")
                self.assertEqual(r.returncode, 6, r.stderr)
                self.assertTrue(0.9 <= took <= 3.0, took)
                self.assertIn("занят другой программой (ждали", r.stderr)
                self.assertIn(f"(PID\u00A0{holder.pid})", r.stderr)
                self.assertEqual(json.loads(r.stdout.splitlines()[-1])["result"], "held")
                self.assertEqual(card.log.commands(mark), [], "a command reached the token")
                self.assertTrue(card.pin_is(PIN))


class TestChallengeResponse(ProgramTestCase):
    def setUp(self):
        super().setUp()
        self.tmp = tempfile.TemporaryDirectory(prefix="tarvik-codes-")
        self.addCleanup(self.tmp.cleanup)

    # Catches: a challenge printed otherwise than the dialog shows it (pairs, blanks, the check number of
    # "-c"), a response not given within the transaction that fetched the challenge, or one taken
    # otherwise than the hex field takes it (lower case, no blanks), checked against the administrator's
    # own tool.
    def test_round_trip_with_the_administrators_key(self):
        for extra, blanks in ((("-c",), True), ((), False)):
            with self.subTest(extra=extra):
                card = self.insert(tokens.Tx742(pin=PIN, pin_tries=0))
                trace = Path(self.tmp.name) / f"unblock{len(extra)}.trace"
                p = subprocess.Popen([str(PROGRAM), "--unblock-by-response", "--codes-fd", "0", "--trace", trace,
                                      *extra],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     text=True, env=terminal_env(), start_new_session=True)
                try:
                    shown = p.stdout.readline().rstrip("\n")
                    self.assertTrue(shown.startswith("Вызов: "), shown)
                    challenge = bytes.fromhex(shown[-23:])
                    self.assertEqual(shown[-23:], challenge.hex(" ").upper())
                    if extra:
                        self.assertEqual(shown, f"Вызов: {tokens.check_number(challenge)} - {shown[-23:]}")
                    else:
                        self.assertEqual(shown, "Вызов: " + shown[-23:])
                    response = subprocess.run([sys.executable, ADMIN_RESPONSE, "--bare", shown[-23:]],
                                              capture_output=True, text=True, check=True).stdout.strip()
                    if not blanks:
                        response = response.replace(" ", "").lower()
                    out, err = p.communicate(lines(response, NEW_PIN, NEW_PIN), timeout=60)
                finally:
                    if p.poll() is None:
                        p.kill()
                        p.wait()
                self.assertEqual((p.returncode, out), (0, "Новый ПИН-код успешно установлен\n"), err)
                # The trace shows the commands, never the response or the PIN.
                text = trace.read_text()
                self.assertIn("00 82 00 11", text)
                self.assertIn("80 F4 01 05", text)
                answer = bytes.fromhex(response)
                for secret in (answer.hex(" ").upper(), answer.hex().upper(), NEW_PIN.encode("cp1251").hex(" ").upper(),
                               NEW_PIN):
                    self.assertNotIn(secret, text)
                self.assertTrue(card.pin_is(NEW_PIN))
                self.assertEqual(card.tries_left(0x05), 3)
                self.rig.remove(0)


class Pty:
    """The program on a pseudo-terminal of its own, as its controlling terminal; stdin, stdout and
    stderr on it too unless redirected."""

    def __init__(self, args, stdout=None, program=PROGRAM):
        self.master, self.slave = pty.openpty()
        self.out = b""
        self.proc = subprocess.Popen([str(program), *args], stdin=self.slave, stdout=stdout or self.slave,
                                     stderr=self.slave, env=terminal_env(), start_new_session=True,
                                     preexec_fn=lambda: fcntl.ioctl(0, termios.TIOCSCTTY, 0))

    def read_until(self, text, timeout=15.0):
        end = time.monotonic() + timeout
        while text.encode() not in self.out:
            left = end - time.monotonic()
            if left <= 0:
                raise AssertionError(f"the terminal did not show {text!r}; it showed {self.shown()!r}")
            ready, _, _ = select.select([self.master], [], [], left)
            if ready:
                try:
                    self.out += os.read(self.master, 4096)
                except OSError:
                    break
        return self.shown()

    def type(self, text):
        os.write(self.master, text.encode())

    def echo(self):
        return bool(termios.tcgetattr(self.slave)[3] & termios.ECHO)

    def shown(self):
        return self.out.decode(errors="replace")

    def wait(self, timeout=30):
        code = self.proc.wait(timeout)
        while select.select([self.master], [], [], 0.2)[0]:
            try:
                chunk = os.read(self.master, 4096)
            except OSError:
                break
            if not chunk:
                break
            self.out += chunk
        return code

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        os.close(self.master)
        os.close(self.slave)


class TestTerminalPrompts(ProgramTestCase):
    def pty(self, *args, stdout=None):
        t = Pty(args, stdout)
        self.addCleanup(t.close)
        return t

    # Catches: a prompt other than the dialog's caption, a typed code echoed or shown anywhere on the
    # terminal, the echo left off after the command, or the codes not reaching the token as typed.
    def test_prompts_without_echo(self):
        card = self.insert(tokens.Keybox(version=2, pin=PIN, puk=PUK))
        t = self.pty("--unblock")
        for caption, code in (("Код разблокировки:", PUK), ("Новый ПИН-код:", NEW_PIN),
                              ("Подтверждение нового ПИН-кода:", NEW_PIN)):
            t.read_until(caption + " ")
            self.assertFalse(t.echo())
            t.type(code + "\r")
        self.assertEqual(t.wait(), 0, t.shown())
        shown = t.shown()
        self.assertIn("Новый ПИН-код успешно установлен", shown)
        for code in (PUK, NEW_PIN, "5678"):
            self.assertNotIn(code, shown)
        self.assertTrue(t.echo())
        self.assertTrue(card.pin_is(NEW_PIN))

    # Catches: the echo left off, or a code sent, when the command is interrupted at any of its prompts
    # (Ctrl+C, SIGTERM, SIGHUP), or ends on an input error; Ctrl+C not ending with 130.
    def test_every_way_out_of_a_prompt_gives_the_echo_back(self):
        card = self.insert(tokens.Tx742(pin=PIN))
        captions = ("Текущий ПИН-код:", "Новый ПИН-код:", "Подтверждение нового ПИН-кода:")
        cases = [(f"Ctrl+C at prompt {i + 1}", i, lambda t: t.type("\x03"), 130) for i in range(3)]
        cases += [
            ("SIGTERM", 1, lambda t: t.proc.send_signal(signal.SIGTERM), -signal.SIGTERM),
            ("SIGHUP", 2, lambda t: t.proc.send_signal(signal.SIGHUP), -signal.SIGHUP),
            ("mismatch", 2, lambda t: t.type("0000\r"), 2),
        ]
        for name, at, act, code in cases:
            with self.subTest(name):
                mark = card.log.mark()
                t = self.pty("--change-pin", stdout=subprocess.DEVNULL)  # the terminal also without stdout
                for caption in captions[:at]:
                    t.read_until(caption + " ")
                    t.type("5678\r")
                t.read_until(captions[at] + " ")
                self.assertFalse(t.echo())
                act(t)
                self.assertEqual(t.wait(), code, t.shown())
                self.assertTrue(t.echo(), "the echo stayed off")
                self.assertEqual(sent_codes(card, mark), [])
                self.assertNotIn("5678", t.shown())
        self.assertTrue(card.pin_is(PIN))

    # Catches: another program that takes the token while the codes are typed (after the counters were
    # read) told as a card error instead of a held token, or a code reaching the token once it lets go.
    def test_held_while_the_codes_are_typed(self):
        card = self.insert(tokens.Tx742(pin=PIN))
        captions = ("Текущий ПИН-код:", "Новый ПИН-код:", "Подтверждение нового ПИН-кода:")
        for name, transaction in (("exclusively", False), ("in a transaction", True)):
            with self.subTest(name):
                t = self.pty("--change-pin", "--json", "--wait", "1", stdout=subprocess.PIPE)
                for caption in captions[:2]:
                    t.read_until(caption + " ")
                    t.type((PIN if caption == captions[0] else "5678") + "\r")
                t.read_until(captions[2] + " ")
                holder = self.rig.hold_in_other_process(0, seconds=2, transaction=transaction)
                mark = card.log.mark()
                t.type("5678\r")
                self.assertEqual(t.wait(), 6, t.shown())
                holder.communicate(timeout=10)
                time.sleep(0.5)  # a command left behind would go on now
                with t.proc.stdout:
                    done = json.loads(t.proc.stdout.read())
                self.assertEqual(done["result"], "held", done["message"])
                self.assertIn(f"(PID\u00A0{holder.pid})", done["message"])
                self.assertEqual(sent_codes(card, mark), [])
        self.assertTrue(card.pin_is(PIN))

    # Catches: pcscd stopping while the codes are typed told as a card error ("Invalid handle", exit 6)
    # instead of what the command says when it starts without the service; or a code sent once it is back.
    def test_service_stopped_while_the_codes_are_typed(self):
        card = self.insert(tokens.Tx742(pin=PIN))
        captions = ("Текущий ПИН-код:", "Новый ПИН-код:", "Подтверждение нового ПИН-кода:")
        for sig in (signal.SIGTERM, signal.SIGKILL):
            with self.subTest(signal.Signals(sig).name):
                t = self.pty("--change-pin", "--json", stdout=subprocess.PIPE)
                for caption in captions[:2]:
                    t.read_until(caption + " ")
                    t.type((PIN if caption == captions[0] else "5678") + "\r")
                t.read_until(captions[2] + " ")
                self.rig.stop_pcscd(sig)
                try:
                    mark = card.log.mark()
                    t.type("5678\r")
                    self.assertEqual(t.wait(), 3, t.shown())
                finally:
                    self.rig.start_pcscd()
                    self.rig.ctx.wait_state(self.rig.readers[0], present=True, timeout=self.rig.reaction_limit())
                with t.proc.stdout:
                    done = json.loads(t.proc.stdout.read())
                self.assertEqual((done["result"], done["message"]), ("no-service", "служба PC/SC (pcscd) не запущена"))
                self.assertIn("служба PC/SC (pcscd) не запущена", t.shown())
                self.assertEqual(sent_codes(card, mark), [])
        self.assertTrue(card.pin_is(PIN))

    # Catches: a command stopped at a prompt (Ctrl+Z in a shell with job control) that leaves the
    # terminal without echo while stopped, or that comes back with the echo on or without its prompt.
    def test_suspended_at_a_prompt(self):
        card = self.insert(tokens.Tx742(pin=PIN))
        shell = Pty(["--norc", "--noprofile", "--noediting", "-i"], program="bash")
        self.addCleanup(shell.close)
        shell.type("PS1='$ '\r")
        shell.read_until("$ ")
        shell.type(f"{PROGRAM} --change-pin\r")
        shell.read_until("Текущий ПИН-код: ")
        self.assertFalse(shell.echo())
        shell.type("\x1a")  # Ctrl+Z: the shell has the terminal again
        shell.read_until("Stopped")
        self.assertTrue(shell.echo(), "the echo is off while the command is stopped")
        shell.out = b""
        shell.type("fg\r")
        shell.read_until("Текущий ПИН-код: ")
        self.assertFalse(shell.echo())
        for code, next_caption in ((PIN, "Новый ПИН-код: "), ("5678", "Подтверждение нового ПИН-кода: ")):
            shell.type(code + "\r")
            shell.read_until(next_caption)
        shell.type("5678\r")
        shell.read_until("ПИН-код успешно изменен")
        shell.type("exit\r")
        shell.wait()
        self.assertNotIn(PIN, shell.shown())
        self.assertNotIn("5678", shell.shown())
        self.assertTrue(card.pin_is("5678"))


READERS = keypad.KeypadReaders(BUILD_DIR / "tests" / "keypad_reader.so")


class TestKeypad(ProgramTestCase):
    extra_readers = READERS.confs()

    def tearDown(self):
        READERS.remove_all(self.rig)
        READERS.keypad("keypad").clear()
        super().tearDown()

    # Catches: codes asked on the computer although the reader takes them on its keypad, the dialog's
    # keypad note not given, the reader's answers (time-out, cancel) not in the dialog's words, or a
    # keypad used when TARVIK_NO_PINPAD turned it off.
    def test_codes_on_the_readers_keypad(self):
        env = {k: v for k, v in os.environ.items() if k != "TARVIK_NO_PINPAD"}
        cases = [  # name, keys on the reader, exit, stderr after the note, the token changed
            ("change", (PIN, "5678", "5678"), 0, "", True),
            ("time-out", ("timeout",), 2, "tokarix-pin-tool: Время ввода на клавиатуре считывателя истекло\n"
                                          "Повторите, пожалуйста, ввод\n", False),
            ("cancel", ("cancel",), 130, "tokarix-pin-tool: Ввод на клавиатуре считывателя отменён\n", False),
        ]
        for name, keys, code, said, changed in cases:
            with self.subTest(name):
                card = tokens.Tx742(pin=PIN)
                READERS.insert(card, "keypad", self.rig)
                READERS.keypad("keypad").enter(*keys)
                r = subprocess.run([str(PROGRAM), "--change-pin", "--reader", READERS.name("keypad", self.rig),
                                    "--codes-fd", "0"], input="", capture_output=True, text=True, timeout=60,
                                   env=env, start_new_session=True)
                self.assertEqual(r.returncode, code, r.stderr)
                self.assertEqual(r.stderr, "Введите на клавиатуре считывателя текущий ПИН-код, затем дважды новый\n"
                                 + said)
                self.assertEqual(card.pin_is("5678"), changed)
                READERS.remove("keypad", self.rig)
                READERS.keypad("keypad").clear()
        # Turned off: the keyboard's codes go to the token, the keypad is not asked.
        card = tokens.Tx742(pin=PIN)
        READERS.insert(card, "keypad", self.rig)
        requests = READERS.keypad("keypad").count()
        r = run("--change-pin", "--reader", READERS.name("keypad", self.rig), codes=(PIN, "4321", "4321"),
                TARVIK_NO_PINPAD="1")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertTrue(card.pin_is("4321"))
        self.assertEqual(READERS.keypad("keypad").count(), requests)

    # Catches: the reader's remaining time not shown on a terminal while its keypad waits.
    def test_the_readers_time_on_a_terminal(self):
        card = tokens.Tx742(pin=PIN)
        READERS.insert(card, "keypad", self.rig)
        t = Pty(["--change-pin", "--reader", READERS.name("keypad", self.rig)])
        self.addCleanup(t.close)
        t.read_until("Введите на клавиатуре считывателя текущий ПИН-код, затем дважды новый")
        t.read_until("Считыватель ждёт ввода: ")
        READERS.keypad("keypad").enter(PIN, "5678", "5678")
        self.assertEqual(t.wait(), 0, t.shown())
        self.assertIn("ПИН-код успешно изменен", t.shown())
        self.assertTrue(card.pin_is("5678"))


if __name__ == "__main__":
    unittest.main()
