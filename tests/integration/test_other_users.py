"""Another local user plants links and files where the user saves the support archive, writes the trace
and keeps the key sets. Two real users: the attacker (65534) makes its folders, files and links through
setpriv; the program runs as the victim, root here (who may write anywhere, so only the program's own
rule stops it), and a user of its own (1000, a temporary home) where the owner of a link is what counts.
The machine's fs.protected_symlinks may be 0 or 1: the program's rule is the same either way."""
import os
import shutil
import subprocess
import tempfile
import time
import unittest
from pathlib import Path

import tokens
from rig import BUILD_DIR, SOURCE_DIR, RigTestCase

PROGRAM = BUILD_DIR / "src" / "tokarix-pin-tool"
# Under /usr, where the other users may run it (the tests' own interpreter may live in root's home).
SYSTEM_PYTHON = "/usr/bin/python3"
ATTACKER = 65534  # nobody
VICTIM = 1000  # a user of the test's own: no account is added, the uid is enough
FOREIGN_LINK = "принадлежит пользователю nobody (uid 65534); программа идёт только по своим ссылкам и ссылкам root"


def as_user(uid, *command):
    return ["setpriv", "--reuid", str(uid), "--regid", str(uid), "--clear-groups", *map(str, command)]


def attacker(*command):
    subprocess.run(as_user(ATTACKER, *command), check=True, capture_output=True, timeout=30)


def snapshot(folder):
    """Every entry under folder: its kind, owner, mode and bytes (a link: its text)."""
    seen = {}
    for root, dirs, files in os.walk(folder):
        for name in dirs + files:
            path = os.path.join(root, name)
            st = os.lstat(path)
            if os.path.islink(path):
                content = os.readlink(path).encode()
            elif os.path.isfile(path):
                content = Path(path).read_bytes()
            else:
                content = None
            seen[os.path.relpath(path, folder)] = (st.st_mode, st.st_uid, content)
    return seen


class TestOtherUsersPaths(RigTestCase):
    def setUp(self):
        super().setUp()
        if os.geteuid() != 0:
            self.skipTest("needs root to act as two users")
        if shutil.which("setpriv") is None:
            raise AssertionError("setpriv missing (util-linux): run scripts/setup.sh")
        self.insert(tokens.Tx742())
        self.base = tempfile.mkdtemp(prefix="tarvik-users-")
        self.addCleanup(shutil.rmtree, self.base, True)
        os.chmod(self.base, 0o755)
        # The attacker's own place, as /tmp/pub would be: a folder of theirs.
        self.pub = os.path.join(self.base, "pub")
        os.mkdir(self.pub)
        os.chown(self.pub, ATTACKER, ATTACKER)
        # The victim's home: root's, closed to the others.
        self.home = os.path.join(self.base, "home")
        os.mkdir(self.home, 0o700)
        Path(self.home, ".bashrc").write_text("export PATH=$HOME/bin:$PATH\n")
        Path(self.home, "victim.txt").write_text("the victim's report\n")
        Path(self.home, "notes.txt").write_text("the victim's notes\n")

    def run_program(self, *args, uid=None, home=None, keysets=True):
        env = {k: v for k, v in os.environ.items()
               if k not in ("DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "TARVIK_TRACE", "TARVIK_KEYSETS",
                            "XDG_CONFIG_HOME")}
        env["HOME"] = home or self.home
        if keysets:
            env["TARVIK_KEYSETS"] = str(SOURCE_DIR / "resources" / "keysets.ini")
        command = [str(PROGRAM), *map(str, args)]
        if uid is not None:
            command = as_user(uid, *command)
        return subprocess.run(command, env=env, capture_output=True, text=True, timeout=60)

    # Catches: the archive written through another user's link (in a folder of theirs that is neither
    # sticky nor writable; in the middle of the path, to the victim's home), the trace written through
    # such a link, root replacing another user's file (which kept their owner and mode 0666), another
    # user's trace file taken; a refusal that does not name the link and its owner or the file's owner, an
    # exit code that says success, or any byte of the victim's files or of the attacker's place changed.
    def test_other_users_links_and_files_are_refused(self):
        attacker("mkdir", "-m", "0755", os.path.join(self.pub, "sup2"))
        attacker("ln", "-s", os.path.join(self.home, ".bashrc"), os.path.join(self.pub, "sup2", "tarvik.rar"))
        attacker("ln", "-s", self.home, os.path.join(self.pub, "reports"))
        attacker("sh", "-c", f"echo their archive > {self.pub}/support.rar && chmod 0666 {self.pub}/support.rar")
        attacker("sh", "-c", f"echo their trace > {self.pub}/trace.txt && chmod 0666 {self.pub}/trace.txt")
        sup2, reports = os.path.join(self.pub, "sup2", "tarvik.rar"), os.path.join(self.pub, "reports")
        cases = [
            ("a link in a folder of the attacker's", ["--save-archive", sup2], 7,
             f"символическая ссылка «{sup2}» {FOREIGN_LINK}"),
            ("a link in the middle of the path", ["--save-archive", os.path.join(reports, "victim.txt")], 7,
             f"символическая ссылка «{reports}» {FOREIGN_LINK}"),
            ("the trace through a link in the middle", ["--list", "--trace", os.path.join(reports, "notes.txt")], 2,
             f"символическая ссылка «{reports}» {FOREIGN_LINK}"),
            ("another user's file, replaced by root", ["--save-archive", os.path.join(self.pub, "support.rar")], 7,
             "файл принадлежит пользователю nobody (uid 65534); чужой файл программа не заменяет"),
            ("another user's trace file", ["--list", "--trace", os.path.join(self.pub, "trace.txt")], 2,
             "принадлежит другому пользователю: nobody (uid 65534)"),
        ]
        before_home, before_pub = snapshot(self.home), snapshot(self.pub)
        for name, args, code, message in cases:
            with self.subTest(name):
                r = self.run_program(*args)
                self.assertEqual(r.returncode, code, r.stderr[-2000:])
                self.assertIn(message, r.stderr)
                self.assertEqual(snapshot(self.home), before_home, "a file of the victim's changed")
                self.assertEqual(snapshot(self.pub), before_pub, "something was written in the attacker's place")

    # Catches: the rule refusing the user's own links: root's link to a folder of root's, and a plain
    # user's own link to a folder of theirs (not root's), for the archive and the trace; the archive not
    # the user's alone (mode 0600, their owner) behind the link.
    def test_own_links_are_followed(self):
        archives = os.path.join(self.home, "archives")
        os.mkdir(archives, 0o700)
        os.symlink(archives, os.path.join(self.home, "to-archives"))
        r = self.run_program("--save-archive", os.path.join(self.home, "to-archives", "card.rar"),
                             "--trace", os.path.join(self.home, "to-archives", "card.trace"))
        self.assertEqual(r.returncode, 0, r.stderr[-2000:])
        self.assertEqual(Path(archives, "card.rar").read_bytes()[:4], b"Rar!")
        self.assertTrue(Path(archives, "card.trace").read_bytes().startswith(b"# tokarix-pin-tool "))

        own = os.path.join(self.base, "user1000")
        os.mkdir(own, 0o700)
        os.chown(own, VICTIM, VICTIM)
        subprocess.run(as_user(VICTIM, "sh", "-c", f"mkdir {own}/archives && ln -s archives {own}/to-archives"),
                       check=True, timeout=30)
        r = self.run_program("--save-archive", os.path.join(own, "to-archives", "card.rar"), uid=VICTIM, home=own)
        self.assertEqual(r.returncode, 0, r.stderr[-2000:])
        saved = os.path.join(own, "archives", "card.rar")
        self.assertEqual(Path(saved).read_bytes()[:4], b"Rar!")
        st = os.stat(saved)
        self.assertEqual((st.st_uid, st.st_mode & 0o7777), (VICTIM, 0o600))
        self.assertTrue(os.path.islink(os.path.join(own, "to-archives")))

    # Catches: a configured key-set folder that is a dangling link (a share not mounted) taken for "no
    # configuration", so that the archive is saved with the public built-in set (exit 0); the message not
    # naming the link and where it leads; an archive written all the same.
    def test_dangling_key_set_folder_stops_the_save(self):
        config = os.path.join(self.home, ".config")
        os.mkdir(config)
        os.symlink("/mnt/tarvik-share-not-mounted/keys", os.path.join(config, "tokarix-pin-tool"))
        target = os.path.join(self.home, "card.rar")
        r = self.run_program("--save-archive", target, keysets=False)
        self.assertEqual(r.returncode, 7, r.stderr[-2000:])
        self.assertIn(f"символическая ссылка «{config}/tokarix-pin-tool» ведёт на "
                      "«/mnt/tarvik-share-not-mounted/keys», которого нет", r.stderr)
        self.assertFalse(os.path.exists(target), "the archive was saved with another key set")

    # Catches: a window between the check of the path and the write, in which another user swaps a
    # checked folder of theirs for a link to the victim's folder, so that the archive (or its temporary
    # file) lands there. The attacker swaps in a loop in its own process while the victim saves 1,000 times
    # (100 KiB each, so that swaps land while a save writes).
    def test_folder_swapped_for_a_link_during_the_save(self):
        race = os.path.join(self.pub, "race")
        attacker("mkdir", "-m", "0755", race)
        attacker("mkdir", "-m", "0777", os.path.join(race, "d"))
        target_dir = os.path.join(self.home, "precious")
        os.mkdir(target_dir, 0o700)
        Path(target_dir, "keep.txt").write_text("keep\n")
        before = snapshot(target_dir)
        swapper = os.path.join(self.base, "swap.py")
        Path(swapper).write_text(
            "import os, sys, time\n"
            "race, target, end = sys.argv[1], sys.argv[2], time.monotonic() + 120\n"
            "d, real = os.path.join(race, 'd'), os.path.join(race, 'd.real')\n"
            "print('swapping', flush=True)\n"
            "swaps = 0\n"
            "while time.monotonic() < end and not os.path.exists(os.path.join(race, 'stop')):\n"
            "    try:\n"
            "        os.rename(d, real); os.symlink(target, d); os.unlink(d); os.rename(real, d); swaps += 1\n"
            "    except OSError:\n"
            "        pass\n"
            "print(swaps, flush=True)\n")
        os.chmod(self.base, 0o755)
        p = subprocess.Popen(as_user(ATTACKER, SYSTEM_PYTHON, swapper, race, target_dir), stdout=subprocess.PIPE,
                             text=True)
        try:
            self.assertEqual(p.stdout.readline().strip(), "swapping")
            start = time.monotonic()
            r = subprocess.run([str(self.rig.driver_path("archive_writer")), "big",
                                os.path.join(race, "d", "out.rar"), "--repeat", "1000"],
                               capture_output=True, text=True, timeout=300)
            took = time.monotonic() - start
        finally:
            Path(race, "stop").touch()
            swaps = int(p.stdout.readline().strip() or 0)
            p.wait(30)
        self.assertEqual(r.returncode, 0, r.stderr[-2000:])
        saved, refused = int(r.stdout.split()[-3]), int(r.stdout.split()[-1])
        print(f"\n1000 saves in {took:.1f} s beside {swaps} swaps: {saved} saved, {refused} refused")
        self.assertEqual(saved + refused, 1000)
        self.assertGreater(swaps, 0, "the attacker never swapped the folder")
        self.assertEqual(snapshot(target_dir), before, "the save wrote outside the checked folder")
        for reason in filter(None, r.stderr.splitlines()):
            self.assertTrue(FOREIGN_LINK in reason or "папка не существует" in reason, reason)
        written = [os.path.relpath(os.path.join(root, f), race) for root, _, files in os.walk(race) for f in files]
        # On a busy machine the attacker may hold the folder swapped out through all of the saves.
        expected = (["d/out.rar"] if saved else []) + ["stop"]
        self.assertEqual(sorted(written), expected, "a temporary file was left, or a file elsewhere")


if __name__ == "__main__":
    unittest.main()
