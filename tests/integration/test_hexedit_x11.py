"""The hex field on a real X server: the driver integ_hexedit_x11 on Xvfb with the xcb platform, keys
pressed with xdotool. X key events carry text (Delete "\\x7f", BackSpace "\\b", Escape "\\x1b", Ctrl+A
"\\x01"), which the offscreen window tests can only imitate. Needs no token and no pcscd."""
import os
import shutil
import subprocess
import unittest
from pathlib import Path

SOURCE_DIR = Path(os.environ.get("TARVIK_SOURCE_DIR", Path(__file__).resolve().parents[2]))
BUILD_DIR = Path(os.environ.get("TARVIK_BUILD_DIR", SOURCE_DIR / "build"))
DRIVER = BUILD_DIR / "tests" / "integ_hexedit_x11"
IN_CI = os.environ.get("CI", "").lower() in ("1", "true", "yes")

# (what, keys, text, caret, closing key); "type:..." types the characters, anything else is an xdotool
# key name. The field starts empty (free mode, maximum length 23) or as three zero pairs (fixed mode).
FREE = [
    ("Delete", ["type:1234", "Home", "Delete"], "2 34", 0, "Escape"),
    ("BackSpace", ["type:1234", "BackSpace", "BackSpace"], "12 ", 3, "Escape"),
    ("selection by shift+End", ["type:123456", "Home", "Right", "shift+End", "Delete"], "1", 1, "Escape"),
    ("selection by shift+Home", ["type:123456", "Left", "shift+Home", "BackSpace"], "6", 0, "Return"),
    ("word keys", ["type:1234", "ctrl+BackSpace", "Home", "ctrl+Delete"], "", 0, "Escape"),
    ("undo", ["type:1234", "ctrl+z", "type:5"], "5", 1, "Escape"),
    ("select all", ["type:1234", "ctrl+a", "type:a"], "A", 1, "Escape"),
    ("redo of a replaced backward selection", ["type:00000", "Home", "Right", "Right", "shift+Left", "type:1000",
                                                "ctrl+z", "ctrl+shift+z", "type:b"], "01000B 00 0", 6, "Escape"),
    ("modifiers", ["type:12", "super+g", "super+a", "ctrl+1", "ctrl+f", "type:g3"], "12 A3", 5, "Escape"),
]
FIXED = [
    ("overwrite, Delete, BackSpace", ["Home", "type:ab", "Delete", "BackSpace", "BackSpace", "type:f"],
     "FB 00 00", 1, "Escape"),
    ("deletion keys", ["End", "BackSpace", "type:c", "ctrl+BackSpace", "ctrl+Delete", "shift+Delete", "ctrl+k",
                       "ctrl+u"], "00 00 0C", 8, "Return"),
    ("selection collapses", ["End", "shift+Home", "Delete", "type:1"], "10 00 00", 1, "Escape"),
    ("modifiers", ["Home", "super+z", "super+a", "ctrl+shift+u", "type:g1"], "A1 00 00", 3, "Escape"),
]


class TestHexEditX11(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        missing = [t for t in ("Xvfb", "xdotool") if shutil.which(t) is None]
        if not DRIVER.exists():
            missing.append(str(DRIVER))
        if missing:
            message = "missing: " + ", ".join(missing)
            raise AssertionError(message) if IN_CI else unittest.SkipTest(message)
        # -displayfd: the server picks a free display and reports it once it accepts clients. -noreset: one
        # that starts afresh whenever its last client leaves drops the connections that come meanwhile.
        read, write = os.pipe()
        cls.xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write), "-screen", "0", "640x480x24", "-nolisten",
                                     "tcp", "-noreset"], pass_fds=(write,), stdout=subprocess.DEVNULL,
                                    stderr=subprocess.DEVNULL)
        os.close(write)
        with os.fdopen(read) as f:
            number = f.readline().strip()
        if not number:
            cls.xvfb.kill()
            cls.xvfb.wait()
            raise AssertionError("Xvfb did not start")
        cls.env = dict(os.environ, DISPLAY=":" + number, QT_QPA_PLATFORM="xcb")
        cls.env.pop("WAYLAND_DISPLAY", None)

    @classmethod
    def tearDownClass(cls):
        cls.xvfb.terminate()
        try:
            cls.xvfb.wait(timeout=10)
        except subprocess.TimeoutExpired:
            cls.xvfb.kill()
            cls.xvfb.wait()

    def xdotool(self, *args):
        r = subprocess.run(["xdotool", *args], env=self.env, capture_output=True, text=True, timeout=30)
        self.assertEqual(r.returncode, 0, r.stderr)

    def press(self, keys, closing, fixed=None):
        """Shows the field, presses the keys, closes the dialog; returns (closed, text, caret)."""
        args = [str(DRIVER)] + (["--fixed", str(fixed)] if fixed is not None else [])
        proc = subprocess.Popen(args, env=self.env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            ready = proc.stdout.readline().split()
            self.assertEqual(ready[:1], ["ready"], "the field did not get the focus")
            self.xdotool("windowfocus", "--sync", ready[1])
            for k in keys + [closing]:
                if k.startswith("type:"):
                    self.xdotool("type", "--delay", "20", k[len("type:"):])
                else:
                    self.xdotool("key", "--delay", "20", k)
            out, err = proc.communicate(timeout=30)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.communicate()
        self.assertEqual(proc.returncode, 0, err[-2000:])
        lines = out.splitlines()
        closed = lines[0].split()[1]
        text = lines[1][len("text ["):-1]
        caret = int(lines[2].split()[1])
        return closed, text, caret

    def check(self, cases, fixed=None):
        for what, keys, text, caret, closing in cases:
            with self.subTest(what):
                closed, got, got_caret = self.press(keys, closing, fixed)
                self.assertEqual((got, got_caret), (text, caret))
                self.assertEqual(closed, "accepted" if closing == "Return" else "rejected")

    # Catches: free-mode Delete, BackSpace, word deletion, undo or selection keys doing nothing because
    # the text they carry from the X server is taken for a typed non-hex character; a redo that mangles
    # the next key; Meta or Ctrl keys typing into the field; Enter or Esc kept from the dialog.
    def test_free_mode(self):
        self.check(FREE)

    # Catches: a fixed layout changed by Delete, the word and line deletion keys or Backspace as an X
    # server sends them, a Meta letter inserted instead of overwriting, a selection not collapsed.
    def test_fixed_mode(self):
        self.check(FIXED, fixed=3)


if __name__ == "__main__":
    unittest.main()
