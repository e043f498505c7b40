"""The program on a real X server (Xvfb, the xcb platform), as a desktop meets it: the window's icon as
the window manager reads it (_NET_WM_ICON), and every command of the main window reached from the
keyboard by its mnemonic (Alt and the underlined letter, typed as X key events) and by Tab and Enter,
once a screen reader reads the commands enabled."""
import subprocess
import time
import unittest

import tokens
from rig import IN_CI
from test_atspi import ScreenReaderCase, nodes
from test_shell import PROGRAM, require

MAIN = "Управление ПИН-кодом"


class TestDesktop(ScreenReaderCase):
    @classmethod
    def setUpClass(cls):
        if not PROGRAM.exists():
            raise (AssertionError if IN_CI else unittest.SkipTest)("the program is not built")
        require("Xvfb", "xdotool", "xprop")
        super().setUpClass()

    def setUp(self):
        super().setUp()
        self.env = self.desktop.env
        # A Russian layout, as its users type: without it xdotool binds each Cyrillic letter to a spare key
        # for the moment of its press, and a program that reads the keyboard map later than that (a busy
        # machine, a menu still opening) sees a key without a letter.
        subprocess.run(["setxkbmap", "-layout", "ru"], env=self.env, check=True, timeout=30)

    def x(self, *args, check=True):
        r = subprocess.run(args, env=self.env, capture_output=True, text=True, timeout=30)
        if check and r.returncode != 0:
            raise AssertionError(f"{args[0]} {args[1]} failed: {r.stderr.strip()}")
        return r.stdout

    def windows(self, title):
        """The visible windows of that title (none when there is none)."""
        return self.x("xdotool", "search", "--onlyvisible", "--name", f"^{title}$", check=False).split()

    def wait(self, predicate, what, timeout=15.0):
        end = time.monotonic() + timeout
        while not predicate():
            if time.monotonic() > end:
                raise AssertionError(f"timed out waiting for {what}")
            time.sleep(0.1)

    def wait_enabled(self):
        """A key for a button still greyed out is lost: the token is read first, however long that takes."""
        buttons = ("Изменить ПИН-код", "Разблокировать носитель")
        self.wait_tree(lambda t: all(any(n["role"] == "push button" and n["name"] == b and "enabled" in n["states"]
                                         for n in nodes(t)) for b in buttons), "both buttons enabled")

    def start_window(self):
        self.start("-a")
        self.wait(lambda: self.windows(MAIN), "the main window")
        return self.windows(MAIN)[0]

    # Catches: a window without an icon for the window manager's task bar and switcher (Qt's default
    # placeholder), or one only at a size the window manager must scale from (no small or large one).
    def test_window_icon(self):
        window = self.start_window()
        out = self.x("xprop", "-len", "100000000", "-id", window, "-notype", "-f", "_NET_WM_ICON", "32c", " $0+",
                     "_NET_WM_ICON")
        self.assertIn("_NET_WM_ICON ", out, out[:200])
        values = [int(v) for v in out.split(" ", 1)[1].replace(",", " ").split()]
        sizes, i = [], 0
        while i + 2 <= len(values):
            w, h = values[i], values[i + 1]
            pixels = values[i + 2:i + 2 + w * h]
            self.assertEqual(len(pixels), w * h, "an icon cut short")
            # ARGB: some pixels opaque, some transparent (the card's shape on no background).
            self.assertTrue(any(p >> 24 == 0xFF for p in pixels) and any(p >> 24 == 0 for p in pixels), (w, h))
            sizes.append((w, h))
            i += 2 + w * h
        for size in (16, 32, 48, 256):
            self.assertIn((size, size), sizes)

    # Catches: a button or menu command without a mnemonic (or one that two commands share), or a mnemonic
    # shown that the keyboard does not reach: Alt and the letter, or Alt and the menu's letter and then the
    # item's, must open that command's window.
    def test_every_command_opens_by_its_mnemonic(self):
        self.rig.insert(tokens.Tx742(pin_tries=0), reader=0)  # blocked: unblocking opens its dialog
        window = self.start_window()
        self.wait_enabled()
        cases = [  # the keys, the window they open
            (("alt+Cyrillic_i",), "Изменение ПИН-кода"),
            (("alt+Cyrillic_er",), "Разблокировка"),
            (("alt+Cyrillic_es", "Cyrillic_i"), "Изменение ПИН-кода"),
            (("alt+Cyrillic_es", "Cyrillic_ka"), "Изменение кода разблокировки"),
            (("alt+Cyrillic_es", "Cyrillic_er"), "Разблокировка"),
            (("alt+Cyrillic_es", "Cyrillic_en"), "Информация о носителе"),
            (("alt+Cyrillic_pe", "Cyrillic_i"), "Инструкция"),
            (("alt+Cyrillic_pe", "Cyrillic_o"), "О Программе"),
        ]
        for keys, title in cases:
            with self.subTest(keys=keys):
                self.x("xdotool", "windowfocus", "--sync", window)  # no window manager: the focus given
                for key in keys:
                    self.x("xdotool", "key", "--clearmodifiers", key)
                    time.sleep(0.3)  # a menu opens before its item's letter comes
                self.wait(lambda: self.windows(title), f"«{title}» after {' '.join(keys)}")
                self.x("xdotool", "windowfocus", "--sync", self.windows(title)[0])
                self.x("xdotool", "key", "Escape")
                self.wait(lambda: not self.windows(title), f"«{title}» to close")

    # Catches: Enter on a focused button of the main window doing nothing (outside a dialog a button takes
    # only Space unless it is made to take Enter too).
    def test_enter_presses_the_focused_button(self):
        self.rig.insert(tokens.Tx742(pin_tries=0), reader=0)
        window = self.start_window()
        self.wait_enabled()
        self.x("xdotool", "windowfocus", "--sync", window)
        # From the reader list, where the window starts, Tab reaches the PIN button, then the unblock button;
        # a dialog gives the focus back to the button that opened it.
        for title in ("Изменение ПИН-кода", "Разблокировка"):
            with self.subTest(title):
                self.x("xdotool", "key", "Tab")
                self.x("xdotool", "key", "Return")
                self.wait(lambda: self.windows(title), f"«{title}» after Tab and Return")
                self.x("xdotool", "windowfocus", "--sync", self.windows(title)[0])
                self.x("xdotool", "key", "Escape")
                self.wait(lambda: not self.windows(title), f"«{title}» to close")
                self.x("xdotool", "windowfocus", "--sync", window)


if __name__ == "__main__":
    unittest.main()
