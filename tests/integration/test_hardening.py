"""The program run as an unprivileged user whose shell allows core files: in the window with the PIN
dialog open and codes typed, in the terminal mode, and while Qt cannot reach a display. Each time, while it
runs its /proc files belong to root and another process of the same user cannot open its memory; a
SIGSEGV (or Qt's abort) then leaves no core file. A control program under the same settings does leave
one, so the settings do allow it."""
import os
import resource
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest
from pathlib import Path

from rig import BUILD_DIR, RigTestCase
import tokens

USER = 65534  # nobody
# Under /usr, where the unprivileged user may run it (the tests' own interpreter may live in root's home).
SYSTEM_PYTHON = "/usr/bin/python3"
APP = BUILD_DIR / "src" / "tokarix-pin-tool"


def as_user_with_cores():
    """preexec: core files as a developer's shell allows them (ulimit -c unlimited), then the user."""
    resource.setrlimit(resource.RLIMIT_CORE, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
    os.setgroups([])
    os.setgid(USER)
    os.setuid(USER)


def core_pattern():
    return Path("/proc/sys/kernel/core_pattern").read_text().strip()


def cores_land_in_cwd():
    """True when the kernel writes a core file into the crashing process's folder (a pattern without a
    pipe or a folder); otherwise the test watches what it can: the dump flag of the wait status."""
    pattern = core_pattern()
    return not pattern.startswith("|") and "/" not in pattern


class Closed(AssertionError):
    pass


class TestNoCoreNoPeeking(RigTestCase):
    def setUp(self):
        super().setUp()
        if os.geteuid() != 0:
            self.skipTest("needs root to run the program as another user")
        self.cwd = tempfile.mkdtemp(prefix="tarvik-core-")
        os.chown(self.cwd, USER, USER)
        os.chmod(self.cwd, 0o755)
        self.addCleanup(shutil.rmtree, self.cwd, True)
        self.env = dict(os.environ, HOME=self.cwd, XDG_RUNTIME_DIR=self.cwd, LANG="C.UTF-8")
        self.env.pop("QT_QPA_PLATFORM", None)
        # A sanitizer build catches the signal itself and exits 1; the signal must reach the kernel, as in
        # the released build, for the core file question to be asked at all.
        for name in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"):
            own = self.env.get(name, "")
            self.env[name] = ":".join(filter(None, [own, "handle_segv=0", "handle_abort=0"]))
        self.procs = []
        self.addCleanup(self._end_procs)

    def _end_procs(self):
        for p in self.procs:
            if p.poll() is None:
                p.kill()
                p.wait()
            if p.stderr:
                p.stderr.close()

    def start(self, args, env, **kw):
        p = subprocess.Popen([str(a) for a in args], cwd=self.cwd, env=env, preexec_fn=as_user_with_cores,
                             stdin=subprocess.DEVNULL, **kw)
        self.procs.append(p)
        return p

    def wait_until(self, predicate, what, timeout=20.0):
        deadline = time.monotonic() + timeout
        while not predicate():
            if time.monotonic() > deadline:
                raise AssertionError(f"timed out waiting for {what}")
            time.sleep(0.1)

    def assert_closed_while_running(self, proc):
        """Its /proc files belong to root, core files are off, and a process of the same user cannot open
        its memory (nor its environment)."""
        pid = proc.pid
        self.assertIsNone(proc.poll(), "the program ended before it could be looked at")
        # (The folder /proc/PID itself keeps the user's name; the files and folders in it do not.)
        for name in ("mem", "environ", "status", "fd"):
            self.assertEqual(os.stat(f"/proc/{pid}/{name}").st_uid, 0, f"/proc/PID/{name} still belongs to the user")
        status = Path(f"/proc/{pid}/status").read_text()
        self.assertRegex(status, rf"\nUid:\s+{USER}\s+{USER}\s", "not running as the unprivileged user")
        limits = Path(f"/proc/{pid}/limits").read_text()
        self.assertRegex(limits, r"Max core file size\s+0\s+0\s", limits)
        peek = subprocess.run(
            [SYSTEM_PYTHON, "-c",
             "import sys\n"
             "for name in ('mem', 'environ'):\n"
             "    try:\n"
             "        open(f'/proc/{sys.argv[1]}/' + name, 'rb').read(1)\n"
             "        print('opened', name); sys.exit(1)\n"
             "    except PermissionError:\n"
             "        pass\n", str(pid)],
            preexec_fn=as_user_with_cores, capture_output=True, text=True, timeout=30)
        self.assertEqual(peek.returncode, 0, "another process of the user read it: " + peek.stdout + peek.stderr)

    def assert_no_core(self, proc, sig):
        """Kills with sig, reaps with the raw wait status: killed by it, no core dumped, no core file."""
        os.kill(proc.pid, sig)
        _, status = os.waitpid(proc.pid, 0)
        proc.returncode = -sig  # reaped here, so that Popen does not wait again
        self.assertTrue(os.WIFSIGNALED(status) and os.WTERMSIG(status) == sig, f"wait status {status:#x}")
        self.assertFalse(os.WCOREDUMP(status), "the kernel dumped a core")
        self.assertEqual([n for n in os.listdir(self.cwd) if n.startswith("core")], [])

    # Catches: the shell's settings making a core file of the control (a test that could not see a core
    # anyway proves nothing).
    def control_leaves_a_core(self):
        p = self.start([SYSTEM_PYTHON, "-c", "import os, signal, time; time.sleep(60)"], self.env)
        time.sleep(0.5)
        os.kill(p.pid, signal.SIGSEGV)
        _, status = os.waitpid(p.pid, 0)
        p.returncode = -signal.SIGSEGV
        if cores_land_in_cwd():
            self.assertTrue(os.WCOREDUMP(status), f"no core for the control (pattern {core_pattern()!r})")
            cores = [n for n in os.listdir(self.cwd) if n.startswith("core")]
            self.assertTrue(cores, "the control left no core file")
            for n in cores:
                os.unlink(os.path.join(self.cwd, n))

    def xvfb(self):
        if shutil.which("Xvfb") is None or shutil.which("xdotool") is None:
            raise AssertionError("Xvfb or xdotool missing: run scripts/setup.sh")
        r, w = os.pipe()
        # -noreset: a server that starts afresh whenever its last client leaves drops the connections
        # that come meanwhile (xdotool's, the program's), the more often the busier the machine.
        x = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-screen", "0", "1024x768x24", "-nolisten", "tcp", "-ac",
                              "-noreset"],
                             pass_fds=(w,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(w)
        with os.fdopen(r) as f:
            display = f.readline().strip()
        self.addCleanup(lambda: (x.terminate(), x.wait()))
        if not display:
            raise AssertionError("Xvfb did not start")
        return ":" + display

    def xdotool(self, env, *args):
        r = subprocess.run(["xdotool", *args], env=env, capture_output=True, text=True, timeout=30)
        if r.returncode != 0:  # the arguments may be codes: not shown
            raise AssertionError(f"xdotool {args[0]} failed with exit code {r.returncode}")
        return r.stdout

    # Catches: a window program that keeps the shell's core-file limit or stays dumpable, so that the codes
    # typed into the open PIN dialog end up in a core file after a crash or can be read through /proc.
    def test_window_with_codes_typed(self):
        self.control_leaves_a_core()
        card = self.insert(tokens.Tx742())
        display = self.xvfb()
        env = dict(self.env, DISPLAY=display, QT_QPA_PLATFORM="xcb")
        app = self.start([APP], env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        found = self.xdotool(env, "search", "--sync", "--onlyvisible", "--name", "Управление ПИН-кодом").split()
        self.xdotool(env, "windowfocus", "--sync", found[0])
        # The buttons are enabled as the window takes the answers to both counter reads, however long they
        # take on a busy machine (the keys below come 100 ms apart, after that).
        self.wait_until(lambda: card.log.count("80F2") >= 2, "the window to read both counters")
        # The PIN change: the button after the reader list.
        self.xdotool(env, "key", "--delay", "100", "Tab", "space")
        dialog = self.xdotool(env, "search", "--sync", "--onlyvisible", "--name", "Изменение ПИН-кода").split()
        self.xdotool(env, "windowfocus", "--sync", dialog[0])
        for code in ("Zq7vWx3K", "Hb5mTr9P", "Hb5mTr9P"):
            self.xdotool(env, "type", "--delay", "20", code)
            self.xdotool(env, "key", "Tab")
        self.assert_closed_while_running(app)
        self.assert_no_core(app, signal.SIGSEGV)

    # Catches: the terminal mode left out of the hardening (it runs without Qt, on another path of main).
    def test_terminal_mode(self):
        self.control_leaves_a_core()
        self.insert(tokens.Tx742())
        # The pipe is full before the program starts: its first line blocks it, after its start but
        # before it ends.
        r, w = os.pipe()
        os.set_blocking(w, False)
        try:
            while True:
                os.write(w, b"x" * 4096)
        except BlockingIOError:
            pass
        os.set_blocking(w, True)
        app = self.start([APP, "--list"], self.env, stdout=w, stderr=subprocess.DEVNULL)
        os.close(w)
        self.addCleanup(os.close, r)
        self.wait_until(lambda: self.blocked_in_write(app), "the program to write its first line")
        self.assert_closed_while_running(app)
        self.assert_no_core(app, signal.SIGSEGV)

    @staticmethod
    def blocked_in_write(app):
        try:
            return Path(f"/proc/{app.pid}/syscall").read_text().split()[0] == "1"  # write(2) on x86_64
        except (OSError, IndexError):
            return False

    # Catches: Qt's abort while it cannot reach a display leaving a core file (the program is still in
    # the application's constructor, before any window); and the program, when the display fails, not
    # ending with its own exit code and no core.
    def test_no_display(self):
        self.control_leaves_a_core()
        # A display that accepts the connection and never answers keeps Qt waiting in its constructor.
        server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        server.bind(("127.0.0.1", 0))  # an ephemeral port, far above 6000: display number port - 6000
        server.listen(4)
        self.addCleanup(server.close)
        port = server.getsockname()[1]
        env = dict(self.env, DISPLAY=f"127.0.0.1:{port - 6000}", QT_QPA_PLATFORM="xcb")
        for ending in ("abort", "display gone"):
            with self.subTest(ending):
                app = self.start([APP], env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
                server.settimeout(20)
                conn, _ = server.accept()
                try:
                    self.assert_closed_while_running(app)
                    if ending == "abort":
                        self.assert_no_core(app, signal.SIGABRT)
                    else:
                        conn.close()
                        self.assertEqual(app.wait(30), 8, app.stderr.read())
                        self.assertEqual([n for n in os.listdir(self.cwd) if n.startswith("core")], [])
                finally:
                    conn.close()


if __name__ == "__main__":
    unittest.main()
