"""End to end: the information window's report and support archive for simulated tokens in the virtual
readers, checked with the format's own reader (node-unrar-js) and the installed key set's password."""
import json
import os
import subprocess
import tempfile
import unittest
import urllib.parse
from pathlib import Path

import tokens
from rig import READERS, SOURCE_DIR, RigTestCase

KEYSETS = SOURCE_DIR / "resources" / "keysets.ini"
# The passwords the two sets of resources/keysets.ini were derived from (documented there).
PASSWORDS = {"default": "tarvik-support", "1": "tarvik-support-1"}
WINE_PREFIX = SOURCE_DIR / "tests" / "fixtures" / "wine"
UNRAR = SOURCE_DIR / "tests" / "node" / "unrar-read.js"

REG_ENTRIES = {
    "reg\\Quorvi Tokarix742 v1.txt",
    "reg\\Microsoft Base Smart Card Crypto Provider.txt",
    "reg\\Quorvi Cryptographic Provider.txt",
    "reg\\ScCertProp.txt",
}


def parse(stdout):
    lines, messages, saved = [], [], None
    for raw in stdout.splitlines():
        tag, _, text = raw.partition(" ")
        if tag == "LINE":
            lines.append(text)
        elif tag == "MESSAGE":
            messages.append(text)
        elif raw in ("SAVED", "NOT SAVED"):
            saved = raw == "SAVED"
    while lines and lines[-1] == "":
        lines.pop()
    return lines, messages, saved


def open_archive(path, password):
    env = dict(os.environ, ARCHIVE_PASSWORD=password)
    r = subprocess.run(["node", str(UNRAR), str(path)], capture_output=True, text=True, env=env, timeout=120)
    return json.loads(r.stdout) if r.stdout.strip() else {"ok": False, "message": r.stderr}


def opened_content(path, password):
    """The files that came out of the archive with this password. A wrong key turns the headers into noise,
    which the reader now and then takes for an empty archive without an error: refused means none came out."""
    arc = open_archive(path, password)
    return [f["name"] for f in arc.get("files", []) if not f["directory"]] if arc["ok"] else []


class TestCardInfo(RigTestCase):
    def run_report(self, family, type_text, *extra, env=None):
        e = {"WINEPREFIX": WINE_PREFIX, "TARVIK_KEYSETS": KEYSETS}
        e.update(env or {})
        r = self.rig.run_driver("cardinfo", "--reader", READERS[0], "--family", family, "--type", type_text,
                                *extra, env=e)
        self.assertEqual(r.returncode, 0, r.stderr)
        return parse(r.stdout)

    def check_archive(self, path, password, lines, atr):
        arc = open_archive(path, password)
        self.assertTrue(arc["ok"], arc.get("message"))
        files = {f["name"].replace("/", "\\"): f for f in arc["files"]}
        self.assertFalse(opened_content(path, "wrong password"), "opened with a wrong password")
        info = bytes.fromhex(files["info.txt"]["hex"]).decode("cp1251").split("\r\n")
        self.assertEqual(info[0], "VER = " + os.environ["TARVIK_VERSION"])
        self.assertEqual(info[1], "ATR = " + atr.hex().upper())
        self.assertRegex(info[2], r"^IFD = \d+\.\d+\.\d+\.\d+$")
        self.assertEqual(info[3:3 + len(lines)], lines)
        self.assertTrue(REG_ENTRIES <= set(files), sorted(files))
        self.assertNotIn("reg\\1.2.804.2.1.1.1.1.3.1.1.txt", files)
        provider = bytes.fromhex(files["reg\\Quorvi Cryptographic Provider.txt"]["hex"]).decode("cp1251")
        self.assertIn('"Quoted"="say "hi" \\ аб"\r\n', provider)
        self.assertIn('"Names"="a;b;"\r\n', provider)
        self.assertTrue(files["card"]["directory"] and files["reg"]["directory"])
        return files

    # Catches: a report line that the real stack (pcscd, vpcd, the token's answers) gets wrong, an
    # archive the format's reader cannot open with the support password, card entries missing from it.
    def test_tx742_report_and_archive(self):
        card = self.rig.insert(tokens.Tx742(), reader=0)
        with tempfile.TemporaryDirectory() as d:
            path = Path(d) / "card.rar"
            lines, messages, saved = self.run_report("tx742", "TX-742", "--save", path)
            self.assertEqual(messages, [])
            self.assertTrue(saved)
            self.assertEqual(lines[:3], ["-------- KmcInfo --------", "RDR " + READERS[0], "TPE TX-742"])
            self.assertRegex(lines[3], r"^UID [0-9A-F]{16}$")
            self.assertTrue(lines[4].startswith("ORD "))
            self.assertRegex(lines[6], r"^PIN \d+/\d+$")
            self.assertIn("CNT V", lines[9])
            self.assertIn("----- PC/SC Devices -----", lines)
            self.assertIn(READERS[1], lines)
            files = self.check_archive(path, PASSWORDS["default"], lines, bytes(card.atr))
            for name in ("_rsa_0002", "_rsa_0012", "_rsa_000B", "_rsa_0009", "_rsa_0202", "_dstu_0004",
                         "_dstu_0202", "_dstu_public", "_data_0004"):
                self.assertIn("card\\" + name, files)
            self.assertEqual(bytes.fromhex(files["card\\_rsa_000B"]["hex"]), tokens._filler(200, 0x000B))

    # Catches: a card-supplied object name that the format's reader cannot open, that escapes the card
    # folder on extraction, or that loses its original bytes (a cp1251 name support can no longer read).
    def test_object_names_kept_and_harmless(self):
        names = ["Ключ".encode("cp1251"), b"../x:%y"]
        self.rig.insert(tokens.Tx742(data_objects=[(3, 0x1A, names[0]), (4, 0x02, names[1])]), reader=0)
        with tempfile.TemporaryDirectory() as d:
            path = Path(d) / "card.rar"
            lines, messages, saved = self.run_report("tx742", "TX-742", "--save", path)
            self.assertEqual(messages, [])
            self.assertTrue(saved)
            arc = open_archive(path, PASSWORDS["default"])
            self.assertTrue(arc["ok"], arc.get("message"))
            files = {f["name"].replace("/", "\\") for f in arc["files"]}
            objects = sorted(f for f in files if f.startswith("card\\_data_") and f != "card\\_data_0004")
            self.assertEqual(objects, ["card\\_data_%2E.%2Fx%3A%25y_4_(02)", "card\\_data_%CA%EB%FE%F7_3_(1A)"])
            for entry in objects:
                self.assertNotIn("..", entry)
            # What support reads back: the card's bytes, the cp1251 name as the token holds it.
            decoded = sorted(urllib.parse.unquote_to_bytes(f[len("card\\_data_"):].rsplit("_", 2)[0]) for f in objects)
            self.assertEqual(decoded, sorted(names))
            self.assertEqual(decoded[1].decode("cp1251"), "Ключ")

    # Catches: the "-1" key set not used for the archive, a Keybox export entry misnamed or cut wrongly.
    def test_keybox_report_and_archive_with_key_set_1(self):
        card = self.rig.insert(tokens.Keybox(2), reader=0)
        with tempfile.TemporaryDirectory() as d:
            path = Path(d) / "card.rar"
            lines, messages, saved = self.run_report("keybox2", "Keybox V2", "--save", path, "--key-set-1")
            self.assertEqual(messages, [])
            self.assertTrue(saved)
            self.assertFalse(opened_content(path, PASSWORDS["default"]), "opened with the other set's password")
            files = self.check_archive(path, PASSWORDS["1"], lines, bytes(card.atr))
            self.assertEqual(bytes.fromhex(files["card\\id_version_100.bin"]["hex"]),
                             bytes((0x10 + i) & 0xFF for i in range(64)))
            self.assertEqual(bytes.fromhex(files["card\\f_0201_V3_2048.bin"]["hex"]), bytes([3, 0, 0, 1]))

    # Catches: a failed save reported as success or without naming the file, an existing archive
    # damaged by a save that could not be completed (a disk that fills up; a folder that is a file).
    def test_save_failures_keep_old_file(self):
        self.rig.insert(tokens.Tx742(), reader=0)
        with tempfile.TemporaryDirectory() as d:
            under_file = Path(d) / "plain" / "card.rar"
            (Path(d) / "plain").write_bytes(b"not a folder")
            lines, messages, saved = self.run_report("tx742", "TX-742", "--save", under_file)
            self.assertFalse(saved)
            self.assertEqual(len(messages), 1)
            self.assertIn(str(under_file), messages[0])

            # A small file system that is full: tests run as root, which folder permissions do not stop.
            mnt = Path(d) / "small"
            mnt.mkdir()
            r = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64k", "tmpfs", str(mnt)], capture_output=True,
                               text=True)
            if r.returncode != 0:
                self.skipTest(f"cannot mount a small file system here: {r.stderr.strip()}")
            try:
                old = mnt / "card.rar"
                old.write_bytes(b"old archive " * 100)
                fd = os.open(mnt / "filler", os.O_WRONLY | os.O_CREAT)
                try:
                    while True:
                        os.write(fd, b"\0" * 1024)
                except OSError:
                    pass
                finally:
                    os.close(fd)
                lines, messages, saved = self.run_report("tx742", "TX-742", "--save", old)
                self.assertFalse(saved)
                self.assertEqual(len(messages), 1)
                self.assertIn(str(old), messages[0])
                self.assertEqual(old.read_bytes(), b"old archive " * 100)
                self.assertEqual(sorted(p.name for p in mnt.iterdir()), ["card.rar", "filler"])

                # The same folder mounted read-only: a folder that cannot be written, even by root.
                os.unlink(mnt / "filler")
                r = subprocess.run(["mount", "-o", "remount,ro", str(mnt)], capture_output=True, text=True)
                self.assertEqual(r.returncode, 0, r.stderr)
                lines, messages, saved = self.run_report("tx742", "TX-742", "--save", old)
                self.assertFalse(saved)
                self.assertEqual(len(messages), 1)
                self.assertIn(str(old), messages[0])
                self.assertEqual(old.read_bytes(), b"old archive " * 100)
            finally:
                subprocess.run(["umount", str(mnt)], check=False)


if __name__ == "__main__":
    unittest.main()
