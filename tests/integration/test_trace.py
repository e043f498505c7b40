"""The card trace end to end: the code dialogs (integ_dialogs, started with --trace as the program is) on
simulated tokens through pcscd and vpcd, then the trace file searched for every form a code could take;
the program itself traced with its windows and hotplug watcher; trace files the program refuses; a
hostile reader name in the trace; a job that outlives main.
Codes go to the drivers on standard input and are never printed, failure messages included."""
import os
import signal
import stat
import subprocess
import sys
import tempfile
import time
import unittest
from pathlib import Path

_here = Path(__file__).resolve().parent
if str(_here.parent / "pinpad") not in sys.path:
    sys.path.insert(0, str(_here.parent / "pinpad"))

import keypad  # noqa: E402
import tokens  # noqa: E402
from rig import BUILD_DIR, IN_CI, READERS, RigTestCase  # noqa: E402

PROGRAM = BUILD_DIR / "src" / "tokarix-pin-tool"


def forms(code, pad=None):
    """Every byte string under which a code could appear in a text file: as the token gets it (cp1251,
    and padded to 8 bytes as sent), as typed (UTF-8), and each as hex text in upper and lower case, with
    and without blanks."""
    raw = code.encode("cp1251") if isinstance(code, str) else bytes(code)
    variants = {raw}
    if isinstance(code, str):
        variants.add(code.encode("utf-8"))
    if pad is not None:
        variants.add(raw[:8] + bytes([pad]) * (8 - len(raw[:8])))
    out = set()
    for v in variants:
        out.add(v)
        for sep in (" ", ""):
            h = v.hex(sep) if sep else v.hex()
            out.add(h.upper().encode())
            out.add(h.lower().encode())
    return out


def leaked(text, secrets):
    """How many of the secret forms occur in the trace (a count only: the forms are never printed)."""
    return sum(1 for s in secrets if s in text)


class TestTracedDialogs(RigTestCase):
    def setUp(self):
        super().setUp()
        self.dir = tempfile.mkdtemp(prefix="tarvik-trace-")
        self.addCleanup(subprocess.run, ["rm", "-rf", self.dir])

    def trace_path(self, name):
        return os.path.join(self.dir, name)

    def run_dialog(self, trace, case, codes, *extra):
        r = self.rig.run_driver("dialogs", "--trace", trace, case, "--reader", READERS[0], *extra,
                                input="".join(c + "\n" for c in codes), timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr[-2000:])
        return r.stdout

    def run_challenge_response(self, trace, new_pin):
        """The challenge-response dialog: answers the challenge it shows with the administrator's
        response; returns the response (bytes) and the driver's output."""
        env = dict(os.environ, QT_QPA_PLATFORM="offscreen")
        p = subprocess.Popen([str(self.rig.driver_path("dialogs")), "--trace", trace, "cr-unblock", "--reader",
                              READERS[0]], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             text=True, env=env)
        try:
            line = p.stdout.readline()
            self.assertTrue(line.startswith("challenge: "), "the dialog did not show a challenge")
            response = tokens.admin_response(bytes.fromhex(line.split(": ", 1)[1].strip()))
            p.stdin.write(response.hex(" ").upper() + "\n" + new_pin + "\n" + new_pin + "\n")
            p.stdin.flush()
            out, err = p.communicate(timeout=60)
        finally:
            if p.poll() is None:
                p.kill()
                p.wait()
        self.assertEqual(p.returncode, 0, err[-2000:])
        return response, out

    def read_trace(self, path):
        mode = stat.S_IMODE(os.stat(path).st_mode)
        self.assertEqual(mode, 0o600, f"trace file mode {mode:o}")
        with open(path, "rb") as f:
            return f.read()

    def assert_line(self, text, *parts):
        """Some line holds all the parts (header, lengths, status word)."""
        lines = text.decode("utf-8").splitlines()
        for line in lines:
            if all(p in line for p in parts):
                return
        # The calls of that name as the trace has them (a trace that passed the leak check shows no code).
        self.fail(f"no trace line with {parts}; lines with {parts[0]!r}: {[x for x in lines if parts[0] in x]}")

    # Catches: a code (old PIN, new PIN, unblock code) or the administrator's response written into the
    # trace in any form (as sent with its padding, as typed, as hex text), a trace file others can read
    # (also one that existed with a wider mode), or the commands' headers, lengths and status words
    # missing, for a PIN change, an unblock with the unblock code and a challenge-response unblock.
    def test_codes_never_in_trace(self):
        flows = []

        old_pin, new_pin = "Zx9#", "Код5678"
        card = self.insert(tokens.Tx742(pin=old_pin))
        trace = self.trace_path("pin-change.trace")
        with open(trace, "w") as f:
            f.write("an older trace of someone else's session\n")
        os.chmod(trace, 0o644)
        out = self.run_dialog(trace, "pin-change", [old_pin, new_pin, new_pin])
        self.assertIn("ПИН-код успешно изменен", out)
        self.assertTrue(card.pin_is(new_pin), "the token does not hold the new PIN")
        flows.append(("pin change", trace, forms(old_pin, 0xFF) | forms(new_pin, 0xFF),
                      [("80 24 00 05 Lc=10 [16 data bytes not written]", "SW 90 00")]))
        self.rig.remove(0)

        puk, unblocked_pin = "pUk-8642", "Юл4%q"
        card = self.insert(tokens.Keybox(version=2, pin="1234", puk=puk, pin_tries=0))
        trace = self.trace_path("unblock.trace")
        out = self.run_dialog(trace, "unblock", [puk, unblocked_pin, unblocked_pin], "--family", "keybox")
        self.assertIn("Новый ПИН-код успешно установлен", out)
        self.assertTrue(card.pin_is(unblocked_pin), "the token does not hold the new PIN")
        flows.append(("unblock", trace, forms(puk, 0x00) | forms(unblocked_pin, 0x00),
                      [("80 24 01 06 Lc=10 [16 data bytes not written]", "SW 90 00")]))
        self.rig.remove(0)

        cr_pin = "rT5&w"
        card = self.insert(tokens.Tx742(pin="1234", pin_tries=0))
        trace = self.trace_path("cr-unblock.trace")
        response, out = self.run_challenge_response(trace, cr_pin)
        self.assertIn("Новый ПИН-код успешно установлен", out)
        self.assertTrue(card.pin_is(cr_pin), "the token does not hold the new PIN")
        flows.append(("challenge-response unblock", trace, forms(cr_pin, 0xFF) | forms(response),
                      [("00 84 00 00 Le=08", "SW 90 00"),
                       ("00 82 00 11 Lc=08 [8 data bytes not written]", "SW 90 00"),
                       ("80 F2 80 05 Le=00", "SW 90 00"),
                       ("80 F4 01 05 Lc=0A [10 data bytes not written]", "SW 90 00")]))

        for name, path, secrets, lines in flows:
            with self.subTest(name):
                text = self.read_trace(path)
                self.assertTrue(text.startswith(b"# tokarix-pin-tool "), "no header line")
                self.assertNotIn(b"someone else", text, "the older content was kept")
                self.assertEqual(leaked(text, secrets), 0, "a code or response occurs in the trace")
                for parts in lines:
                    self.assert_line(text, *parts)
                self.assert_line(text, "SCardConnect(", f'reader="{READERS[0]}"', "SCARD_S_SUCCESS")
                self.assert_line(text, "SCardBeginTransaction(", "SCARD_S_SUCCESS")
                self.assert_line(text, "SCardEndTransaction(", "SCARD_S_SUCCESS")

    # Catches: the program's own start not tracing (the trace installed after the windows took the
    # provider, so the window's reading of the token or the hotplug watcher's thread is missing), or
    # TARVIK_TRACE used although --trace names another file.
    def test_program_traces_windows_and_watcher(self):
        self.insert(tokens.Tx742())
        trace = self.trace_path("program.trace")
        from_env = self.trace_path("env.trace")
        env = dict(os.environ, QT_QPA_PLATFORM="offscreen", TARVIK_TRACE=from_env)
        p = subprocess.Popen([str(PROGRAM), "--trace", trace], env=env, stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL)
        try:
            wanted = (b"80 F2 00 05 Le=01", b"SCardGetStatusChange(", b"\\\\\\\\?PnP?\\\\Notification")
            end = time.monotonic() + 20
            text = b""
            while time.monotonic() < end:
                if os.path.exists(trace):
                    with open(trace, "rb") as f:
                        text = f.read()
                if all(w in text for w in wanted) and b" T2 " in text:
                    break
                time.sleep(0.1)
        finally:
            p.send_signal(signal.SIGTERM)
            try:
                p.wait(10)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        for w in wanted:
            self.assertIn(w, text)
        self.assertIn(b" T1 ", text)
        self.assertIn(b" T2 ", text, "the hotplug watcher's thread is not in the trace")
        self.assertFalse(os.path.exists(from_env), "TARVIK_TRACE was used although --trace was given")
        self.assertEqual(stat.S_IMODE(os.stat(trace).st_mode), 0o600)


class TestRefusedTraceFiles(unittest.TestCase):
    """No rig: the program must refuse these before it makes any PC/SC call or window."""

    def setUp(self):
        if not PROGRAM.exists():
            if IN_CI:
                self.fail("the program is not built")
            self.skipTest("the program is not built")
        self.dir = tempfile.mkdtemp(prefix="tarvik-trace-")
        self.addCleanup(subprocess.run, ["rm", "-rf", self.dir])

    def run_program(self, *args, env_trace=None):
        # No display and no platform set: had the program got as far as its windows, Qt would abort
        # instead of the program ending with its own message.
        env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM")}
        env.pop("TARVIK_TRACE", None)
        if env_trace is not None:
            env["TARVIK_TRACE"] = env_trace
        return subprocess.run([str(PROGRAM), *args], env=env, capture_output=True, text=True, timeout=30)

    # Catches: a trace written through another user's symbolic link (to a file an attacker chose), into a
    # directory, FIFO or device, or a missing file name accepted; the refusal given after a window was
    # opened, without a Russian reason, or with exit code 0; the user's own link not followed.
    def test_refusals(self):
        target = os.path.join(self.dir, "target")
        with open(target, "w") as f:
            f.write("keep me\n")
        link = os.path.join(self.dir, "link.trace")
        os.symlink(target, link)
        foreign = os.geteuid() == 0
        if foreign:
            os.lchown(link, 65534, 65534)  # another user's link: who owns it is what counts
        fifo = os.path.join(self.dir, "fifo.trace")
        os.mkfifo(fifo)
        refused_link = "символическая ссылка «" + link + "» принадлежит пользователю nobody (uid 65534)"
        cases = [
            ("another user's link", ["--trace", link], None, refused_link),
            ("another user's link joined", [f"--trace={link}", "-a"], None, refused_link),
            ("another user's link from the environment", ["-a"], link, refused_link),
            ("directory", ["--trace", self.dir], None, "не является обычным файлом"),
            ("FIFO", ["--trace", fifo], None, "не является обычным файлом"),
            ("device", ["--trace", "/dev/null"], None, "не является обычным файлом"),
            ("no file name", ["-a", "--trace"], None, "после --trace нужно имя файла"),
            ("empty file name", ["--trace="], None, "после --trace нужно имя файла"),
        ]
        for name, args, env_trace, message in cases:
            if message == refused_link and not foreign:
                continue  # only root can give a link to another user
            with self.subTest(name):
                r = self.run_program(*args, env_trace=env_trace)
                self.assertEqual(r.returncode, 2, r.stderr[-1000:])
                self.assertIn(message, r.stderr)
                self.assertTrue(r.stderr.startswith("tokarix-pin-tool: "), r.stderr[-1000:])
        with open(target) as f:
            self.assertEqual(f.read(), "keep me\n", "the link's target was written")

        own = os.path.join(self.dir, "own.trace")
        os.symlink(target, own)
        r = self.run_program("--list", "--trace", own)
        self.assertNotEqual(r.returncode, 2, r.stderr[-1000:])
        with open(target, "rb") as f:
            self.assertTrue(f.read().startswith(b"# tokarix-pin-tool "), "the user's own link was not followed")
        self.assertTrue(os.path.islink(own))


class TestHostileReaderName(RigTestCase):
    """A reader whose name (a USB product string, say) holds a right-to-left override, a C1 control
    sequence and a byte of no UTF-8 character: the test reader of tests/pinpad under that name."""

    NAME = "Rdr\u202eTXT\u009b31m\udcff"  # the last: the byte FF, kept through surrogateescape
    READERS = keypad.KeypadReaders(BUILD_DIR / "tests" / "keypad_reader.so", modes=("plain",), names={"plain": NAME})
    extra_readers = READERS.confs()

    # Catches: the trace writing a reader name as the driver gave it, so that whoever reads the trace
    # (cat, less, an editor) sees text reordered or a terminal acting on a control; the name no longer told
    # apart (its escaped form missing).
    def test_trace_holds_no_control_reordering_or_malformed_byte(self):
        reader = self.READERS.name("plain", self.rig)
        self.assertTrue(reader.startswith(self.NAME), reader)
        self.READERS.insert(tokens.Tx742(), "plain", self.rig)
        self.addCleanup(self.READERS.remove_all, self.rig)
        with tempfile.TemporaryDirectory(prefix="tarvik-trace-") as folder:
            trace = os.path.join(folder, "hostile.trace")
            r = subprocess.run([str(PROGRAM), "--list", "--json", "--trace", trace], capture_output=True,
                               timeout=60, env={k: v for k, v in os.environ.items() if k != "TARVIK_TRACE"})
            self.assertEqual(r.returncode, 0, r.stderr[-2000:])
            with open(trace, "rb") as f:
                data = f.read()
        self.assertIn(b'"Rdr\\u202ETXT\\u009B31m\\xFF 00 00"', data)
        text = data.decode("utf-8")  # strict: a byte of no UTF-8 character fails here
        bad = [c for c in text if (ord(c) < 0x20 and c != "\n") or 0x7F <= ord(c) <= 0x9F
               or c in "\u061c\u200e\u200f\u2028\u2029" or 0x202A <= ord(c) <= 0x202E or 0x2066 <= ord(c) <= 0x2069]
        self.assertEqual(bad, [], "the trace holds characters that act on a terminal or reorder its line")



class TestJobAfterMain(unittest.TestCase):
    """A job left behind, let go only once main has returned (integ_after_main); no pcscd needed."""

    # Catches: a job left behind reaching the trace, pcsc-lite's provider or the platform's after they were
    # destroyed at the end of main (the sanitizers stop the driver then), a leak report for what is kept for
    # such a job, or the lines written before the end lost.
    def test_trace_and_providers_outlive_main(self):
        with tempfile.TemporaryDirectory(prefix="tarvik-trace-") as folder:
            trace = os.path.join(folder, "after-main.trace")
            # No suppressions: what is kept must be reachable, not excused.
            env = {k: v for k, v in os.environ.items() if k not in ("TARVIK_TRACE", "LSAN_OPTIONS")}
            r = subprocess.run([str(BUILD_DIR / "tests" / "integ_after_main"), "--trace", trace],
                               capture_output=True, text=True, timeout=60, env=env)
            self.assertEqual(r.returncode, 0, r.stderr[-4000:])
            self.assertEqual(r.stdout, "job ended after main\n")
            self.assertNotIn("Sanitizer", r.stderr)
            self.assertNotIn("runtime error", r.stderr)
            with open(trace, encoding="utf-8") as f:
                lines = f.read().splitlines()
        self.assertTrue(lines and lines[0].startswith("# tokarix-pin-tool "), lines[:3])
        self.assertIn("# end of trace", lines)
        after = lines[lines.index("# end of trace") + 1:]
        self.assertTrue(any(" SCardEstablishContext(scope=USER) = 0x" in x for x in after), lines)


if __name__ == "__main__":
    unittest.main()
