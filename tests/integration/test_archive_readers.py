"""Archives written by the data store open in real readers of the format.

Encrypted archives are checked with the format's own reader compiled to WebAssembly (npm node-unrar-js,
installed from tests/node's lock file by the setup script); plain ones also with lsar/unar. Key sets are
derived from passwords by tools/rar-keyset and reach the writer through the normal key-set lookup
(TARVIK_KEYSETS). No PC/SC is involved.
"""
import json
import os
import secrets
import shutil
import subprocess
import tempfile
import unittest

BUILD = os.environ.get("TARVIK_BUILD_DIR", os.path.join(os.path.dirname(__file__), "..", "..", "build"))
SOURCE = os.environ.get("TARVIK_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
WRITER = os.path.join(BUILD, "tests", "integ_archive_writer")
KEYSET_TOOL = os.path.join(BUILD, "tools", "rar-keyset")
NODE_DIR = os.path.join(SOURCE, "tests", "node")
READER = os.path.join(NODE_DIR, "unrar-read.js")

CASES = ["empty-store", "three-bytes", "sixteen-bytes", "empty-entry", "nested", "big", "example"]
PASSWORD_1 = "Пароль поддержки 1"
PASSWORD_DEFAULT = "support-default"


def derive(password, section, tmp):
    """One INI section for the password, by the key-set tool (password through a file, not argv)."""
    pw_file = os.path.join(tmp, "pw-%s" % secrets.token_hex(4))
    with open(pw_file, "w", encoding="utf-8") as f:
        f.write(password + "\n")
    try:
        out = subprocess.run([KEYSET_TOOL, "--section", section, "--salt", secrets.token_hex(8),
                              "--password-file", pw_file], check=True, capture_output=True, text=True)
    finally:
        os.unlink(pw_file)
    return out.stdout


def write_keysets(path, sections):
    with open(path, "w", encoding="utf-8") as f:
        f.write("\n".join(sections))


class ArchiveReaders(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not os.path.isdir(os.path.join(NODE_DIR, "node_modules", "node-unrar-js")):
            raise RuntimeError("node-unrar-js is not installed: run scripts/setup.sh (npm ci in tests/node)")
        cls.tmp = tempfile.mkdtemp(prefix="tarvik-readers-")
        cls.keysets = os.path.join(cls.tmp, "keysets.ini")
        write_keysets(cls.keysets, [derive(PASSWORD_1, "1", cls.tmp), derive(PASSWORD_DEFAULT, "default", cls.tmp)])

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def write(self, case, selector=None, keysets=None, fixed_clock=False, writer=WRITER, env=None):
        """Writes the case; returns the archive path and {name with '/': bytes} of what the store held."""
        path = os.path.join(self.tmp, "%s-%s.rar" % (case, secrets.token_hex(4)))
        args = [writer, case, path] + ([selector] if selector is not None else [])
        args += ["--fixed-clock"] if fixed_clock else []
        env = env or dict(os.environ, TARVIK_KEYSETS=keysets or self.keysets)
        out = subprocess.run(args, check=True, capture_output=True, text=True, env=env).stdout
        expected = {}
        for line in out.splitlines():
            name, hexdata = line.split("\t")
            expected[name.replace("\\", "/")] = bytes.fromhex(hexdata)
        return path, expected

    def unrar(self, path, password=None):
        env = dict(os.environ)
        env.pop("ARCHIVE_PASSWORD", None)
        if password is not None:
            env["ARCHIVE_PASSWORD"] = password
        out = subprocess.run(["node", READER, path], capture_output=True, text=True, env=env, timeout=120)
        try:
            result = json.loads(out.stdout)
        except ValueError:
            self.fail("reader printed no JSON (exit %d): %s" % (out.returncode, out.stderr[-500:]))
        self.assertEqual(result["ok"], out.returncode == 0)
        return result

    def assertRefused(self, result, expected):
        # A wrong key turns the headers into noise; about once in 150 tries the reader takes that noise
        # for an empty archive and reports no error. Refused means none of the content came out.
        if result["ok"]:
            got = {f["name"] for f in result["files"] if not f["directory"]}
            self.assertFalse(got & set(expected), "opened with a wrong password")

    def assertSameFiles(self, result, expected):
        self.assertTrue(result["ok"], result)
        got = {f["name"]: bytes.fromhex(f["hex"]) for f in result["files"] if not f["directory"]}
        self.assertEqual(sorted(got), sorted(expected))
        for name, data in expected.items():
            self.assertEqual(got[name], data, "%s differs (%d vs %d bytes)" % (name, len(got[name]), len(data)))

    # Catches: plain archives that the format's reader cannot parse or whose bytes come out different
    # (block layout, sizes, CRCs, folder entries, names).
    def test_plain_archives_in_the_formats_reader(self):
        for case in CASES:
            with self.subTest(case=case):
                path, expected = self.write(case)
                result = self.unrar(path)
                self.assertSameFiles(result, expected)
                self.assertFalse(result["arcHeader"]["flags"]["headerEncrypted"])
                for h in result["list"]:
                    self.assertFalse(h["flags"]["encrypted"])
                    self.assertEqual((h["unpVer"], h["method"]), ("2.0", "Storing"))

    # Catches: plain archives that only one reader accepts (a second, independent parser).
    def test_plain_archives_in_lsar_and_unar(self):
        for case in CASES:
            with self.subTest(case=case):
                path, expected = self.write(case)
                listing = subprocess.run(["lsar", "-j", path], capture_output=True, text=True)
                self.assertEqual(listing.returncode, 0, listing.stderr)
                entries = json.loads(listing.stdout)["lsarContents"]
                names = sorted(e["XADFileName"] for e in entries if not e.get("XADIsDirectory"))
                self.assertEqual(names, sorted(expected))
                out = os.path.join(self.tmp, "unar-" + secrets.token_hex(4))
                os.mkdir(out)
                run = subprocess.run(["unar", "-q", "-f", "-D", "-o", out, path], capture_output=True, text=True)
                self.assertEqual(run.returncode, 0, run.stderr + run.stdout)
                for name, data in expected.items():
                    with open(os.path.join(out, name), "rb") as f:
                        self.assertEqual(f.read(), data, name)

    # Catches: encrypted headers or data the reader cannot decrypt with the set's password (wrong key,
    # IV, salt, padding, PACK_SIZE, flags), a set picked by the wrong selector, and an archive that a
    # wrong or missing password opens.
    def test_encrypted_archives_need_the_password(self):
        for selector, password, other in (("1", PASSWORD_1, PASSWORD_DEFAULT), ("*", PASSWORD_DEFAULT, PASSWORD_1)):
            for case in CASES:
                with self.subTest(selector=selector, case=case):
                    path, expected = self.write(case, selector)
                    result = self.unrar(path, password)
                    self.assertSameFiles(result, expected)
                    self.assertTrue(result["arcHeader"]["flags"]["headerEncrypted"])
                    for h in result["list"]:
                        self.assertEqual(h["unpVer"], "2.9")
                        if not h["flags"]["directory"]:
                            self.assertTrue(h["flags"]["encrypted"], h["name"])
                    for wrong in (other, password + "x", None):
                        self.assertRefused(self.unrar(path, wrong), expected)

    # Catches: the derivation's long-password rewriting done wrong (or not at all), which the reader
    # rejects; lengths cover both alignments of the rewritten blocks, with and without salt.
    def test_long_passwords(self):
        passwords = ["p" * 29, "q" * 33, "r" * 40, "s" * 64, "Ключ" * 15, "Ж" * 63, "t" * 100, "u" * 127]
        for pw in passwords:
            with self.subTest(length=len(pw)):
                keysets = os.path.join(self.tmp, "long-%d.ini" % len(pw))
                write_keysets(keysets, [derive(pw, "default", self.tmp)])
                path, expected = self.write("example", "*", keysets)
                self.assertSameFiles(self.unrar(path, pw), expected)
                self.assertRefused(self.unrar(path, pw[:-1]), expected)

    # Catches: a password the format (or a reader taking UTF-8) cannot hold turned into a key set nobody
    # can use.
    def test_key_set_tool_refuses_too_long_password(self):
        for pw in ("v" * 128, "Ж" * 64):
            with self.subTest(units=len(pw)):
                pw_file = os.path.join(self.tmp, "too-long")
                with open(pw_file, "w", encoding="utf-8") as f:
                    f.write(pw + "\n")
                run = subprocess.run([KEYSET_TOOL, "--password-file", pw_file], capture_output=True, text=True)
                self.assertNotEqual(run.returncode, 0)
                self.assertIn("127", run.stderr)
                self.assertNotIn(pw, run.stderr)
                self.assertEqual(run.stdout, "")

    # Catches: a shipped default key-set file that does not match the support passwords documented for it.
    def test_shipped_key_sets_open_with_documented_passwords(self):
        shipped = os.path.join(SOURCE, "resources", "keysets.ini")
        for selector, password in (("1", "tarvik-support-1"), ("*", "tarvik-support")):
            with self.subTest(selector=selector):
                path, expected = self.write("example", selector, shipped)
                self.assertSameFiles(self.unrar(path, password), expected)

    # Catches: a program copied anywhere (no key-set file in any place of the lookup) that cannot save,
    # or saves with other sets than the shipped ones; built-in sets that win over a configured file, or
    # stand in for a broken one.
    def test_copied_program_saves_with_built_in_sets(self):
        alone = tempfile.mkdtemp(prefix="alone-", dir=self.tmp)
        writer = os.path.join(alone, "writer")
        shutil.copy(WRITER, writer)
        config = os.path.join(alone, "config")
        env = {k: v for k, v in os.environ.items() if k != "TARVIK_KEYSETS"}
        env.update(HOME=alone, XDG_CONFIG_HOME=config)
        for selector, password in (("1", "tarvik-support-1"), ("*", "tarvik-support")):
            with self.subTest(selector=selector):
                path, expected = self.write("example", selector, writer=writer, env=env)
                self.assertSameFiles(self.unrar(path, password), expected)

        os.makedirs(os.path.join(config, "tokarix-pin-tool"))
        configured = os.path.join(config, "tokarix-pin-tool", "keysets.ini")
        write_keysets(configured, [derive(PASSWORD_DEFAULT, "default", self.tmp)])
        path, expected = self.write("example", "*", writer=writer, env=env)
        self.assertSameFiles(self.unrar(path, PASSWORD_DEFAULT), expected)
        self.assertRefused(self.unrar(path, "tarvik-support"), expected)

        with open(configured, "w", encoding="utf-8") as f:
            f.write("[default]\nsalt = 00\n")
        path = os.path.join(alone, "broken.rar")
        run = subprocess.run([writer, "example", path, "*"], capture_output=True, text=True, env=env)
        self.assertEqual(run.returncode, 1)
        self.assertIn(configured, run.stderr)
        self.assertFalse(os.path.exists(path))

    # Catches: FTIME bit fields in the wrong places (the reader shows the date it decodes).
    def test_time_fields(self):
        path, _ = self.write("nested", "1", fixed_clock=True)
        result = self.unrar(path, PASSWORD_1)
        self.assertTrue(result["ok"], result)
        self.assertEqual({h["time"] for h in result["list"]}, {"2025-02-12T05:16:00.000"})

    # Catches: a save that writes an archive although its key set is missing (it must write nothing).
    def test_missing_key_set_writes_nothing(self):
        keysets = os.path.join(self.tmp, "only-default.ini")
        write_keysets(keysets, [derive(PASSWORD_DEFAULT, "default", self.tmp)])
        path = os.path.join(self.tmp, "none.rar")
        run = subprocess.run([WRITER, "example", path, "1"], capture_output=True, text=True,
                             env=dict(os.environ, TARVIK_KEYSETS=keysets))
        self.assertEqual(run.returncode, 1)
        self.assertIn(keysets, run.stderr)
        self.assertFalse(os.path.exists(path))


if __name__ == "__main__":
    unittest.main()
