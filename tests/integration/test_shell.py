"""The program in a shell: --version, an unknown --option refused with a display at hand and never a
window for it (the X server's own audit log tells which processes connected), and bash's completion as
the package installs it, run through bash's completion machinery against the rig's two readers."""
import os
import re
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
        self.proc = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-audit", "4", "-screen", "0", "800x600x24",
                                      "-nolisten", "tcp"], pass_fds=(w,), stdout=subprocess.DEVNULL,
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


if __name__ == "__main__":
    unittest.main()
