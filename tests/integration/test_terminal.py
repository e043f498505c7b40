"""The terminal mode end to end: tokarix-pin-tool --list, --json, --report and --save-archive on every
simulated family through pcscd and vpcd, compared with what the main window (integ_mainwin) shows and
reports for the same token, the archives opened with the format's own reader, and every exit code.

Every run of the program has neither a display nor a Qt platform: had a terminal command got as far as an
application object, Qt would abort instead of the command ending with its own exit code."""
import json
import os
import queue
import subprocess
import sys
import tempfile
import threading
import time
import unittest
from pathlib import Path

import tokens
from rig import BUILD_DIR, IN_CI, SOURCE_DIR, RigTestCase
from test_cardinfo import KEYSETS, PASSWORDS, WINE_PREFIX, open_archive, opened_content

PROGRAM = BUILD_DIR / "src" / "tokarix-pin-tool"
NO_TOKEN = "<носитель не подключен>"


def terminal_env(**extra):
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM")}
    env.pop("TARVIK_TRACE", None)
    env.update(WINEPREFIX=str(WINE_PREFIX), TARVIK_KEYSETS=str(KEYSETS))
    env.update({k: str(v) for k, v in extra.items()})
    return env


def run(*args, cwd=None, stdout=subprocess.PIPE, **env):
    return subprocess.run([str(PROGRAM), *map(str, args)], env=terminal_env(**env), cwd=cwd, stdout=stdout,
                          stderr=subprocess.PIPE, text=True, timeout=120)


class WindowReport:
    """integ_mainwin with the program's switches: what the main window shows for the selected reader once
    read, and the report its information window collects."""

    def __init__(self, rig, *switches):
        env = dict(os.environ, QT_QPA_PLATFORM="offscreen", WINEPREFIX=str(WINE_PREFIX))
        self.proc = subprocess.Popen([str(rig.driver_path("mainwin")), *switches], env=env, stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.lines = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            self.lines.put(line.rstrip("\n").split("\t"))

    def _next(self, end):
        try:
            return self.lines.get(timeout=max(0.0, end - time.monotonic()))
        except queue.Empty:
            raise AssertionError("the window driver did not answer in time")

    def shown(self, reader, timeout=15.0):
        """(type, pin, puk) once the window shows the reader read."""
        end = time.monotonic() + timeout
        while True:
            parts = self._next(end)
            if parts[0] == "state" and len(parts) == 5 and parts[1] == reader and parts[2] != "-" \
                    and parts[3] != "...":
                return tuple(parts[2:])

    def report(self, timeout=30.0):
        self.proc.stdin.write("info\n")
        self.proc.stdin.flush()
        end = time.monotonic() + timeout
        lines = []
        while True:
            parts = self._next(end)
            if parts[0] == "report-end":
                return lines
            if parts[0] == "report":
                lines.append("\t".join(parts[1:]))

    def close(self):
        try:
            self.proc.stdin.write("quit\n")
            self.proc.stdin.flush()
            self.proc.wait(10)
        except (subprocess.TimeoutExpired, BrokenPipeError):
            self.proc.kill()
            self.proc.wait(10)
        finally:
            self.proc.stdin.close()
            self.proc.stdout.close()


class ProgramTestCase(RigTestCase):
    """A rig for the program itself: not built, the tests fail in CI and are skipped elsewhere."""

    @classmethod
    def setUpClass(cls):
        if not PROGRAM.exists():
            if IN_CI:
                raise AssertionError("the program is not built")
            raise unittest.SkipTest("the program is not built")
        super().setUpClass()


class TestTerminal(ProgramTestCase):

    def setUp(self):
        super().setUp()
        self.dir = Path(tempfile.mkdtemp(prefix="tarvik-terminal-"))
        self.addCleanup(subprocess.run, ["rm", "-rf", str(self.dir)])

    def window(self, *switches):
        w = WindowReport(self.rig, *switches)
        self.addCleanup(w.close)
        return w

    # Catches: a family whose --list words, JSON counters or report differ from the main window's for
    # the same token (the type, the PIN and unblock-code words, the counters the token holds, a report
    # built with another card object or type text), or "-a"'s reader not taken without --reader.
    def test_every_family_as_the_window_shows_and_reports_it(self):
        for i, name in enumerate(tokens.FAMILIES):
            with self.subTest(name):
                reader = i % 2  # the token alone in the second reader: "-a"'s choice is not the first entry
                card = self.rig.insert(tokens.make(name), reader=reader)
                reader_name = self.rig.name(reader)

                listed = run("--list")
                self.assertEqual(listed.returncode, 0, listed.stderr)
                rows = [line.split("\t") for line in listed.stdout.splitlines()]
                self.assertEqual([r[0] for r in rows], list(self.rig.readers))
                self.assertTrue(all(len(r) == 5 for r in rows), rows)
                row = rows[reader]
                self.assertEqual(rows[1 - reader][1:], [NO_TOKEN, "-", "-", "-"])

                as_json = run("--list", "--json")
                self.assertEqual(as_json.returncode, 0, as_json.stderr)
                objects = json.loads(as_json.stdout)
                self.assertEqual([o["reader"] for o in objects], list(self.rig.readers))
                o = objects[reader]
                self.assertEqual([o["typeText"], o["pin"]["text"], o["unblockText"], o["response"]["text"]],
                                 row[1:])
                self.assertEqual(o["atr"], bytes(card.atr).hex().upper())
                self.assertIsNone(o["error"])
                if name == "unrecognised":
                    self.assertEqual((o["token"], o["type"], o["pin"]["counter"]), ("unrecognised", None, None))
                elif name == "Keybox V4":
                    self.assertEqual((o["token"], o["type"], o["pin"]["counter"]), ("recognised", name, None))
                else:
                    self.assertEqual((o["token"], o["type"]), ("recognised", name))
                    self.assertEqual([o["pin"]["counter"], o["unblockCode"]["counter"], o["response"]["counter"]],
                                     [card.tries(0x05), card.tries(0x06), card.tries(card.cr_ref)])

                report = run("--report")
                self.assertEqual(report.returncode, 0, report.stderr)
                w = self.window("-a")
                self.assertEqual(list(w.shown(reader_name)), row[1:4])
                window_report = w.report()
                self.assertEqual(report.stdout.splitlines(), window_report)
                self.assertIn("RDR " + reader_name, window_report)
                self.rig.remove(reader)

    # Catches: an archive other than the window's for the same token (entries missing or different,
    # another key set, info.txt not holding the report as printed), the "-1" switch ignored, or a path
    # after --save-archive that looks like a switch taken for one.
    def test_archive_as_the_window_saves_it(self):
        card = self.rig.insert(tokens.Tx742(), reader=0)
        path = self.dir / "card.rar"
        saved = run("--save-archive", path, "--reader", self.rig.name(0))
        self.assertEqual((saved.returncode, saved.stdout), (0, ""), saved.stderr)
        window_path = self.dir / "window.rar"
        w = self.rig.run_driver("cardinfo", "--reader", self.rig.name(0), "--family", "tx742", "--type", "TX-742",
                                "--save", window_path, env={"WINEPREFIX": WINE_PREFIX, "TARVIK_KEYSETS": KEYSETS})
        self.assertIn("SAVED", w.stdout.splitlines(), w.stderr)

        ours, theirs = open_archive(path, PASSWORDS["default"]), open_archive(window_path, PASSWORDS["default"])
        self.assertTrue(ours["ok"], ours.get("message"))
        self.assertTrue(theirs["ok"], theirs.get("message"))
        files = {f["name"].replace("/", "\\"): f["hex"] for f in ours["files"]}
        self.assertEqual(files, {f["name"].replace("/", "\\"): f["hex"] for f in theirs["files"]})
        self.assertIn("card\\_rsa_000B", files)
        info = bytes.fromhex(files["info.txt"]).decode("cp1251").split("\r\n")
        self.assertEqual(info[1], "ATR = " + bytes(card.atr).hex().upper())
        report = run("--report")
        self.assertEqual(info[3:-1], report.stdout.splitlines())

        # "-1" as the value of --save-archive is a file name, not the key-set switch; "/1" after it is.
        saved = run("--save-archive", "-1", cwd=self.dir)
        self.assertEqual(saved.returncode, 0, saved.stderr)
        self.assertTrue(open_archive(self.dir / "-1", PASSWORDS["default"])["ok"])
        saved = run("--save-archive", "key1.rar", "/1", cwd=self.dir)
        self.assertEqual(saved.returncode, 0, saved.stderr)
        self.assertFalse(opened_content(self.dir / "key1.rar", PASSWORDS["default"]))
        self.assertTrue(open_archive(self.dir / "key1.rar", PASSWORDS["1"])["ok"])

    # Catches: an exit code that does not tell the missing service, reader or token, the busy or failing
    # token, the unwritten archive, or the window that cannot open apart (or says 0 for any of them), an error not in Russian on
    # stderr, or an archive or report withheld where the window would still give one.
    def test_exit_codes(self):
        no_service = {"PCSCLITE_CSOCK_NAME": self.dir / "no-pcscd.comm"}
        cases = [
            ("usage", ("--list", "--report"), {}, 2, "только одну команду"),
            ("service not running", ("--list",), no_service, 3, "служба PC/SC (pcscd) не запущена"),
            ("no such reader", ("--report", "--reader", "Nowhere 00 00"), {}, 4, "«Nowhere 00 00» не найден"),
            ("no token", ("--report",), {}, 5, "нет носителя"),
            # No command and no display: the window cannot open; Qt would abort with a core file.
            ("no display", (), {}, 8, "нет доступа к графическому дисплею"),
            # A mistyped command is refused before the window is even tried.
            ("no display, a mistyped command", ("--lst",), {}, 2, "неизвестный параметр «--lst»"),
        ]
        for name, args, env, code, message in cases:
            with self.subTest(name):
                r = run(*args, **env)
                self.assertEqual(r.returncode, code, r.stderr)
                # Qt's own lines may come first when the window cannot open.
                self.assertIn("\ntokarix-pin-tool: ", "\n" + r.stderr, r.stderr)
                self.assertIn(message, r.stderr)
        # "-?" without a display: the switch help on the terminal, not Qt's reasons and the code 8.
        r = run("-?")
        self.assertEqual((r.returncode, r.stderr), (0, ""))
        self.assertEqual(r.stdout, run("--help").stdout)
        # Without a service or a token the report still comes, as the window shows it then.
        r = run("--report", **no_service)
        self.assertEqual(r.stdout.splitlines()[:3], ["Носитель не подключен", "", "-------- OS Info --------"])
        r = run("--save-archive", self.dir / "empty.rar")
        self.assertEqual(r.returncode, 5, r.stderr)
        names = {f["name"] for f in open_archive(self.dir / "empty.rar", PASSWORDS["default"])["files"]}
        self.assertIn("info.txt", names)
        self.assertFalse(any(n.startswith("card") for n in names), names)

        card = self.rig.insert(tokens.Tx742(), reader=0)
        with self.subTest("busy"), self.rig.hold_exclusive(0):
            listed = run("--list")
            self.assertEqual(listed.returncode, 6, listed.stderr)
            self.assertEqual(listed.stdout.splitlines()[0].split("\t")[1:], ["TX-742", "-", "-", "-"])
            self.assertIn(f"носитель в считывателе «{self.rig.name(0)}» занят другой программой", listed.stderr)
            report = run("--report")
            self.assertEqual(report.returncode, 6, report.stderr)
            self.assertIn("Ошибка работы к носителем", report.stdout.splitlines())
        with self.subTest("card error"):
            card.intercept = lambda command: b"\x6A\x88" if command[:4] == bytes.fromhex("80F20005") else None
            listed = run("--list", "--json")
            card.intercept = None
            self.assertEqual(listed.returncode, 6, listed.stderr)
            self.assertEqual(json.loads(listed.stdout)[0]["error"], "не прочитан: Card Error 6A88")
        with self.subTest("archive not written"):
            (self.dir / "plain").write_bytes(b"not a folder")
            r = run("--save-archive", self.dir / "plain" / "card.rar")
            self.assertEqual(r.returncode, 7, r.stderr)
            self.assertIn(str(self.dir / "plain" / "card.rar"), r.stderr)
            missing = self.dir / "no-keysets.ini"
            r = run("--save-archive", self.dir / "card.rar", TARVIK_KEYSETS=missing)
            self.assertEqual(r.returncode, 7, r.stderr)
            self.assertIn(str(missing), r.stderr)
            self.assertFalse((self.dir / "card.rar").exists())
        with self.subTest("output not written"), open("/dev/full", "w") as full:
            r = run("--list", stdout=full)
            self.assertEqual(r.returncode, 7, r.stderr)
            self.assertIn("не удалось вывести результат", r.stderr)

    # Catches: a terminal command that bypasses the card trace, or a trace of it that is not the
    # program's (no header, another mode, a code or the counters' data written).
    # Catches: a terminal command that waits for the whole of another process's transaction (for ever when
    # that process hangs) instead of giving up after --wait, an exit code other than 6, the holder's PID
    # not on stderr, or a free token refused because of the wait.
    def test_a_held_token_is_waited_for_only_as_long_as_asked(self):
        self.rig.insert(tokens.Tx742(), reader=0)
        cases = [  # arguments, least and most seconds the command may take under a 10 s hold
            (("--list", "--wait", "2"), 1.9, 3.5),
            (("--report", "--wait", "2"), 1.9, 3.5),
            (("--list", "--json", "--wait", "0"), 0.0, 1.5),
        ]
        for args, least, most in cases:
            with self.subTest(" ".join(args)):
                holder = self.rig.hold_in_other_process(0, seconds=10, transaction=True)
                try:
                    start = time.monotonic()
                    r = run(*args)
                    took = time.monotonic() - start
                finally:
                    holder.kill()
                    holder.wait(10)
                print(f"{' '.join(args)} under a 10 s hold: exit {r.returncode} after {took:.2f} s")
                self.assertEqual(r.returncode, 6, r.stderr)
                self.assertTrue(least <= took <= most, took)
                self.assertIn(f"носитель в считывателе «{self.rig.name(0)}» занят другой программой (ждали", r.stderr)
                self.assertIn(f"(PID\u00A0{holder.pid})", r.stderr)
                if args[0] == "--list" and "--json" in args:
                    self.assertEqual(json.loads(r.stdout)[0]["type"], "TX-742")
                elif args[0] == "--list":
                    self.assertEqual(r.stdout.splitlines()[0].split("\t")[1:], ["TX-742", "-", "-", "-"])
        r = run("--list", "--wait", "0")
        self.assertEqual(r.returncode, 0, r.stderr)

    # Catches: a token pulled while it is listed shown as an unrecognised token without an ATR: pcscd,
    # powering an idle token up for our connection and finding it gone, shows it present with its whole
    # ATR buffer until it looks at the reader again.
    def test_a_token_pulled_while_listed_is_absent(self):
        class Watched(tokens.Tx742):
            """A token that tells when pcscd last looked at it (the driver asks its ATR on each look)."""
            looked = threading.Event()

            @property
            def atr(self):
                self.looked.set()
                return self._atr

            @atr.setter
            def atr(self, value):
                self._atr = value

        for args, shown in ((("--list", "--json"), lambda out: json.loads(out)[0]["token"]),
                            (("--list",), lambda out: out.splitlines()[0].split("\t")[1])):
            with self.subTest(args=args):
                card = self.rig.insert(Watched(), reader=0)
                time.sleep(1.5)  # unused a while: pcscd powers the token down
                card.looked.clear()
                self.assertTrue(card.looked.wait(5))
                self.rig.remove(0, wait=False)  # just after a look: pcscd sees nothing before our connection
                r = run(*args)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertIn(shown(r.stdout), ("absent", NO_TOKEN))

    # Catches: the holder named by the kernel's command name, cut at 15 bytes ("token-holder-wi"), instead of
    # the program's whole name.
    def test_a_holder_is_named_whole(self):
        self.rig.insert(tokens.Tx742(), reader=0)
        program = self.dir / "token-holder-with-a-long-name"
        program.symlink_to(os.path.realpath(sys.executable))
        holder = self.rig.hold_in_other_process(0, seconds=10, transaction=True, interpreter=program)
        try:
            r = run("--list", "--wait", "0")
        finally:
            holder.kill()
            holder.wait(10)
        self.assertEqual(r.returncode, 6, r.stderr)
        self.assertIn(f"token-holder-with-a-long-name\u00A0(PID\u00A0{holder.pid})", r.stderr)

    def test_trace_covers_terminal_commands(self):
        self.rig.insert(tokens.Keybox(2), reader=1)
        trace = self.dir / "list.trace"
        r = run("--list", "--trace", trace)
        self.assertEqual(r.returncode, 0, r.stderr)
        text = trace.read_text()
        self.assertTrue(text.startswith("# tokarix-pin-tool "), text[:200])
        for wanted in ("SCardListReaders(", "SCardConnect(", "80 F2 00 05 Le=01", "# end of trace"):
            self.assertIn(wanted, text)
        self.assertEqual(os.stat(trace).st_mode & 0o077, 0)


if __name__ == "__main__":
    unittest.main()
