"""The program in a shell: --version, an unknown --option refused with a display at hand and never a
window for it (the X server's own audit log tells which processes connected), and bash's completion as
the package installs it, run through bash's completion machinery against the rig's two readers."""
import os
import pty
import re
import select
import shlex
import shutil
import subprocess
import tempfile
import time
import unittest
from pathlib import Path

from rig import BUILD_DIR, IN_CI, SOURCE_DIR, RigTestCase

PROGRAM = BUILD_DIR / "src" / "tokarix-pin-tool"
VERSION = os.environ.get("TARVIK_VERSION") or re.search(
    r"project\(\S+\s+VERSION\s+([0-9.]+)", (SOURCE_DIR / "CMakeLists.txt").read_text()).group(1)


def require(*tools):
    missing = [t for t in tools if shutil.which(t) is None]
    if missing:
        raise (AssertionError if IN_CI else unittest.SkipTest)(f"missing {missing}: run scripts/setup.sh")


class AuditedDisplay:
    """Xvfb that writes a line for every client that connects, with the client's PID."""

    def __init__(self, log_path):
        require("Xvfb")
        self.log_path = log_path
        r, w = os.pipe()
        self.log = open(log_path, "w")
        # -noreset: a server that starts afresh whenever its last client leaves drops the connections that
        # come meanwhile.
        self.proc = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-audit", "4", "-screen", "0", "800x600x24",
                                      "-nolisten", "tcp", "-noreset"], pass_fds=(w,), stdout=subprocess.DEVNULL,
                                     stderr=self.log)
        os.close(w)
        with os.fdopen(r) as f:
            number = f.readline().strip()
        if not number:
            self.close()
            raise AssertionError("Xvfb did not start")
        self.display = ":" + number

    def connected(self, pid):
        return f"pid={pid} " in open(self.log_path).read()

    def close(self):
        self.proc.terminate()
        self.proc.wait(10)
        self.log.close()


class Shell:
    """An interactive bash on a pseudo-terminal, with bash-completion and the program's completion loaded
    the way an installed system loads it (by the command's name, from a completions folder)."""

    def __init__(self, folder, path_dirs):
        require("bash")
        loader = Path("/usr/share/bash-completion/bash_completion")
        if not loader.exists():
            raise (AssertionError if IN_CI else unittest.SkipTest)("bash-completion missing: run scripts/setup.sh")
        completions = folder / "bash-completion" / "completions"
        completions.mkdir(parents=True)
        shutil.copy(SOURCE_DIR / "packaging" / "tokarix-pin-tool.bash-completion", completions / "tokarix-pin-tool")
        env = program_env()
        env.update(PATH=":".join([*map(str, path_dirs), env["PATH"]]), PS1="PROMPT> ", TERM="dumb",
                   INPUTRC="/dev/null", HOME=str(folder), BASH_COMPLETION_USER_DIR=str(folder / "bash-completion"))
        self.pid, self.fd = pty.fork()
        if self.pid == 0:
            os.chdir(folder)
            os.execvpe("bash", ["bash", "--norc", "--noprofile", "-i"], env)
        self.until_prompt()
        self.type(f"bind 'set bell-style none'; source {loader}\n")
        self.until_prompt()

    def read(self, until=None, quiet=0.3, timeout=15.0):
        text, end, last = b"", time.monotonic() + timeout, time.monotonic()
        while time.monotonic() < end:
            ready, _, _ = select.select([self.fd], [], [], 0.05)
            if ready:
                try:
                    chunk = os.read(self.fd, 4096)
                except OSError:
                    break
                text, last = text + chunk, time.monotonic()
                if until and until in text:
                    return text.decode(errors="replace")
            elif until is None and text and time.monotonic() - last > quiet:
                break
        if until:
            raise AssertionError(f"the shell did not answer: {text[-300:]!r}")
        return text.decode(errors="replace")

    def until_prompt(self):
        return self.read(until=b"PROMPT> ")

    def type(self, keys):
        os.write(self.fd, keys.encode())

    def completed(self, *chunks):
        """Types the chunks (each with its TAB), then runs what the line holds as arguments of printf:
        the words bash would pass to the program."""
        for chunk in chunks:
            self.type(chunk)
            self.read()
        # Ctrl+A: to the line's start. The end mark is computed, so that the line's echo does not hold it.
        self.type("\x01printf '<%s>\\n' \x05; echo end-$((6 * 7))\n")
        out = self.read(until=b"end-42\r\n").replace("\r", "")
        return [line[1:-1] for line in out.split("\n") if line.startswith("<") and line.endswith(">")]

    def close(self):
        try:
            self.type("exit\n")
            os.waitpid(self.pid, 0)
        finally:
            os.close(self.fd)


def program_env(display=None):
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY", "TARVIK_TRACE")}
    if display:
        env.update(DISPLAY=display, QT_QPA_PLATFORM="xcb")
    else:
        env.pop("QT_QPA_PLATFORM", None)
    return env


class TestShell(RigTestCase):
    @classmethod
    def setUpClass(cls):
        if not PROGRAM.exists():
            raise (AssertionError if IN_CI else unittest.SkipTest)("the program is not built")
        super().setUpClass()

    def run_program(self, *args, display=None):
        p = subprocess.Popen([str(PROGRAM), *args], env=program_env(display), stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True)
        try:
            out, err = p.communicate(timeout=20)
        except subprocess.TimeoutExpired:  # a window opened after all
            p.kill()
            p.communicate()
            raise AssertionError(f"{args} still ran after 20 s")
        return p.pid, p.returncode, out, err

    # Catches: --version unknown or opening the window, a version line other than the program's name and
    # version, a mistyped --option (alone or beside a window switch) opening the window silently instead of
    # the terminal's refusal with exit code 2, or the window's own switches refused as unknown options.
    def test_version_and_unknown_options_with_a_display(self):
        folder = Path(tempfile.mkdtemp(prefix="tarvik-shell-"))
        self.addCleanup(shutil.rmtree, folder, True)
        x = AuditedDisplay(folder / "xvfb-audit.log")
        self.addCleanup(x.close)
        refused = "tokarix-pin-tool: неизвестный параметр «{}» (см. tokarix-pin-tool --help)\n"
        cases = [  # arguments, exit code, stdout, stderr
            (("--version",), 0, f"tokarix-pin-tool {VERSION}\n", ""),
            (("--lsit",), 2, "", refused.format("--lsit")),
            (("-a", "--verison"), 2, "", refused.format("--verison")),
            (("/c", "--lsit=1"), 2, "", refused.format("--lsit=1")),
            (("--",), 2, "", refused.format("--")),
            (("--list", "--jsno"), 2, "", refused.format("--jsno")),
        ]
        for args, code, out, err in cases:
            for display in (None, x.display):
                with self.subTest(args=args, display=display):
                    pid, rc, o, e = self.run_program(*args, display=display)
                    self.assertEqual((rc, o, e), (code, out, err))
                    if display:
                        self.assertFalse(x.connected(pid), "the program connected to the display")
        # The control: the window's switches open the window on that display (and -? its help box).
        for switches in (("-a", "/C"), ("-?",)):
            with self.subTest(switches=switches):
                p = subprocess.Popen([str(PROGRAM), *switches], env=program_env(x.display),
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                try:
                    end = time.monotonic() + 20
                    while not x.connected(p.pid) and p.poll() is None and time.monotonic() < end:
                        time.sleep(0.1)
                    self.assertTrue(x.connected(p.pid), "the window's switches did not reach the display")
                    self.assertIsNone(p.poll(), "the window did not stay open")
                finally:
                    p.kill()
                    p.wait(10)

    # Catches: completion not installed under the command's name, an option or command missing from it, a
    # reader name with blanks cut at its first blank or inserted unquoted (two arguments), a quote the user
    # began not closed, the --reader=NAME form not completed, file names not offered after --save-archive
    # and --trace, or the names asked of anything but the terminal mode without a display.
    def test_completion_of_options_readers_and_files(self):
        folder = Path(tempfile.mkdtemp(prefix="tarvik-shell-"))
        self.addCleanup(shutil.rmtree, folder, True)
        (folder / "bin").mkdir()
        (folder / "bin" / "tokarix-pin-tool").symlink_to(PROGRAM)
        (folder / "card archive.rar").write_bytes(b"")
        (folder / "trace file.log").write_bytes(b"")
        shell = Shell(folder, [folder / "bin"])
        self.addCleanup(shell.close)
        first, second = self.rig.readers
        cases = [  # what is typed, TAB by TAB; the arguments the line then holds
            (("tokarix-pin-tool --rep\t",), ["--report"]),
            (("tokarix-pin-tool --save-ar\t",), ["--save-archive"]),
            (("tokarix-pin-tool --vers\t",), ["--version"]),
            (("tokarix-pin-tool --change-u\t",), ["--change-unblock-code"]),
            (("tokarix-pin-tool --report --reader Vir\t", "1\t"), ["--report", "--reader", second]),
            (("tokarix-pin-tool --report --reader \"Virtual PCD 00 \t", "0\t"), ["--report", "--reader", first]),
            (("tokarix-pin-tool --report --reader='Virtual\t", "1\t"), ["--report", "--reader=" + second]),
            (("tokarix-pin-tool --reader Virtual\\ PCD\\ 00\\ 00\t --rep\t",), ["--reader", first, "--report"]),
            (("tokarix-pin-tool --save-archive ca\t",), ["--save-archive", "card archive.rar"]),
            (("tokarix-pin-tool --list --trace tr\t",), ["--list", "--trace", "trace file.log"]),
        ]
        for keys, arguments in cases:
            with self.subTest(keys=keys):
                self.assertEqual(shell.completed(*keys), ["tokarix-pin-tool", *arguments])

    # Catches: the completion's own listing writing the trace that TARVIK_TRACE asks for, which empties the
    # trace of the run the user is to send whenever TAB completes a reader name.
    def test_completion_leaves_the_users_trace_alone(self):
        folder = Path(tempfile.mkdtemp(prefix="tarvik-shell-"))
        self.addCleanup(shutil.rmtree, folder, True)
        (folder / "bin").mkdir()
        (folder / "bin" / "tokarix-pin-tool").symlink_to(PROGRAM)
        trace = folder / "card.trace"
        trace.write_text("the trace of the run to send\n")
        shell = Shell(folder, [folder / "bin"])
        self.addCleanup(shell.close)
        shell.type(f"export TARVIK_TRACE={shlex.quote(str(trace))}\n")
        shell.until_prompt()
        self.assertEqual(shell.completed("tokarix-pin-tool --report --reader Vir\t", "1\t"),
                         ["tokarix-pin-tool", "--report", "--reader", self.rig.readers[1]])
        self.assertEqual(trace.read_text(), "the trace of the run to send\n")

    # Catches: a reader name (which a device gives) evaluated by the completion (a command substitution
    # run, a backtick or a dollar expanded) or inserted so that the shell splits or expands it.
    def test_completion_never_evaluates_a_reader_name(self):
        folder = Path(tempfile.mkdtemp(prefix="tarvik-shell-"))
        self.addCleanup(shutil.rmtree, folder, True)
        (folder / "bin").mkdir()
        hostile = "Odd $(touch ran) `touch ran` \"q\" 's\\b * 00 00"
        fake = folder / "bin" / "tokarix-pin-tool"
        fake.write_text("#!/bin/sh\n[ \"$1\" = --list ] && printf '%s\\t-\\t-\\t-\\t-\\n' " + shlex.quote(hostile) + "\n")
        fake.chmod(0o755)
        shell = Shell(folder, [folder / "bin"])
        self.addCleanup(shell.close)
        for typed in ("Odd\t", "\"Odd\t", "'Odd\t"):
            with self.subTest(typed=typed):
                self.assertEqual(shell.completed("tokarix-pin-tool --reader " + typed),
                                 ["tokarix-pin-tool", "--reader", hostile])
        self.assertFalse((folder / "ran").exists(), "the completion ran a command from a reader name")


if __name__ == "__main__":
    unittest.main()
