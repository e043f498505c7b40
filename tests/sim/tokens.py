"""Simulated tokens of every supported family, with the state a real token keeps: access codes with tries
counters, a file tree with applications, a pending challenge and the administrator's key.

Every family is a Token subclass (a vpcd.Card). Build one with keyword arguments for what a test needs,
insert it with the rig, and read its state back afterwards:

    card = Tx742(pin="1234", pin_max=3)
    ...                         # the utility changes the PIN
    assert card.pin_is("5678")  # compares bytes on the card; prints nothing
    card.tries(0x05)            # tries counter byte as the card reports it, e.g. 0x32

Codes are given as str (encoded in code page 1251, as the utility sends them) or bytes, and are stored
padded to 8 bytes with the family's pad byte, as the token was personalised; a command carrying a code
padded otherwise is a wrong code.

Administrator response (EXTERNAL AUTHENTICATE): the first 8 bytes of HMAC-SHA1(admin key, challenge),
where the challenge is the 8 bytes of the last GET CHALLENGE. Every token uses DEMO_ADMIN_KEY unless
given admin_key=. admin_response.py prints the response for a challenge.

Status words: 9000 success; 63Cx wrong code or response, x tries left (63CF for a code without a limit);
6983 blocked; 6A88 reference not found or not active; 6A82 file or application not found; 6A83 record or
object not found; 6985 no challenge pending; 6982 set-PIN without administrator authentication; 6986 no
current file; 6B00 offset beyond the file; 6282 end of file before Le; 6700 wrong length; 6A86 wrong P1/P2;
6D00 instruction not supported; 6E00 class not supported.
"""
import hashlib
import hmac
import os

import vpcd

# The administrator key of the simulated tokens (demo and tests): 16 bytes, hex below.
DEMO_ADMIN_KEY = bytes.fromhex("3A6F1C22B4D95E07818C4DA0F3376B19")
DEMO_PIN = "1234"
DEMO_PUK = "12345678"

REF_PIN = 0x05
REF_PUK = 0x06

AID_RSA = bytes.fromhex("FA515254525341 44".replace(" ", ""))
AID_DSTU = bytes.fromhex("FA515254534734313435")
AID_DATA = bytes.fromhex("FA515254444154416175")
AID_742M = bytes.fromhex("FA51525444533244")[:7]


def admin_response(challenge, key=DEMO_ADMIN_KEY):
    """The administrator's 8-byte response to an 8-byte challenge."""
    return hmac.new(bytes(key), bytes(challenge), hashlib.sha1).digest()[:8]


def crc16_x25(data):
    """CRC-16/X.25 (check value 0x906E over b"123456789")."""
    crc = 0xFFFF
    for b in data:
        crc ^= b
        for _ in range(8):
            crc = (crc >> 1) ^ 0x8408 if crc & 1 else crc >> 1
    return crc ^ 0xFFFF


def check_number(data):
    """The check number that the challenge-response window shows beside an 8-byte field."""
    return crc16_x25(data) % 89 + 11 if data else 11


def with_tck(atr_hex):
    """ATR bytes from hex text with the check byte appended (the ATRs here all indicate T=1)."""
    b = bytes.fromhex(atr_hex)
    tck = 0
    for x in b[1:]:
        tck ^= x
    return b + bytes([tck])


# ATRs of the simulated tokens. TA1 (byte 2) varies on real tokens; the recognition ignores its low nibble.
ATRS = {
    "Keybox V1": with_tck("3B B7 18 00 81 31 70 73 10 4B 42 4F 58 56 31"),
    "Keybox V2": with_tck("3B B7 18 00 81 31 70 43 10 4B 42 4F 58 56 32"),
    "Keybox V3": with_tck("3B B7 11 00 81 31 70 43 10 4B 42 4F 58 56 33"),
    "Keybox V4": with_tck("3B B7 18 00 81 31 70 43 10 4B 42 4F 58 56 34"),
    "Keybox V5": with_tck("3B B7 13 00 81 31 70 43 10 4B 42 4F 58 56 35"),
    "TX-742": with_tck("3B 98 13 81 31 FE 43 30 51 52 54 00 00 00 07"),
    "TX-742m": with_tck("3B 98 18 81 31 FE 43 30 51 52 54 00 00 00 10"),
    "FlashKey-1": with_tck("3B 98 11 81 31 FE 43 30 51 52 53 00 00 00 02"),
    "TX-615": with_tck("3B B7 18 00 81 31 FE 43 20 28 43 36 31 35 02"),
    "TX-615 (old)": with_tck("3B B7 18 00 81 31 FE 43 20 28 43 36 31 30 01"),
    "PAYCARD-RSA1": with_tck("3B F9 18 00 00 81 31 F0 45 4E 42 55 03 00 03 20 04 03"),
    "unrecognised": with_tck("3B 8A 80 01 53 49 4D 2D 47 45 4E 45 52 49"),
}


def _sw(sw, data=b""):
    return bytes(data) + sw.to_bytes(2, "big")


def _bytes(code):
    if code is None:
        return None
    return code.encode("cp1251") if isinstance(code, str) else bytes(code)


class EF:
    """A transparent file (data) or a record file (records). size overrides the size the selection
    reports, for files whose reported size is not their content's length."""

    def __init__(self, fid, data=b"", records=None, attr=None, sfi=None, size=None):
        self.fid = fid
        self.data = bytearray(data)
        self.records = [bytes(r) for r in records] if records is not None else None
        self.attr = None if attr is None else bytes(attr)  # value of the tag-86 object, or none
        # sfi None: derived from a small FID; 0: the file has no short identifier.
        self.sfi = (fid if 0 < fid < 0x20 else None) if sfi is None else (sfi or None)
        self.size = size

    @property
    def reported_size(self):
        if self.size is not None:
            return self.size
        if self.records is not None:
            return sum(len(r) for r in self.records)
        return len(self.data)

    def fcp(self):
        # Size object first, the security attributes right after it: the card models read them so.
        body = b"\x80\x02" + self.reported_size.to_bytes(2, "big")
        if self.attr is not None:
            body += bytes([0x86, len(self.attr)]) + self.attr
        body += b"\x82\x01" + (b"\x02" if self.records is not None else b"\x01")
        body += b"\x83\x02" + self.fid.to_bytes(2, "big")
        if self.sfi is not None:
            body += bytes([0x88, 0x01, self.sfi << 3])
        return bytes([0x62, len(body)]) + body


class DF:
    """A dedicated file or application. Optional contents read by family commands:
    key_slots (list of None or (label, 64-byte public key)), data_objects (list of (num1, num2, name)),
    containers (name -> (size, second value)), objects (list of (id, num1, num2, kind))."""

    def __init__(self, fid=None, aid=None, select_response=None):
        self.fid = fid
        self.aid = None if aid is None else bytes(aid)
        self.select_response = select_response
        self.parent = None
        self.children = []
        self.key_slots = None
        self.data_objects = None
        self.containers = None
        self.objects = None

    def add(self, node):
        if isinstance(node, DF):
            node.parent = self
        self.children.append(node)
        return node

    def child(self, fid):
        for c in self.children:
            if c.fid == fid:
                return c
        return None

    def remove(self, fid):
        self.children = [c for c in self.children if c.fid != fid]

    def walk(self):
        yield self
        for c in self.children:
            if isinstance(c, DF):
                yield from c.walk()

    def fcp(self):
        if self.select_response is not None:
            return bytes(self.select_response)
        body = b"\x82\x01\x38"
        if self.fid is not None:
            body += b"\x83\x02" + self.fid.to_bytes(2, "big")
        if self.aid is not None:
            body += bytes([0x84, len(self.aid)]) + self.aid
        return bytes([0x62, len(body)]) + body


class Code:
    """An access code or key with its tries counter. max_tries 0: not active; unlimited: counter FF."""

    def __init__(self, value, pad, max_tries, tries=None, unlimited=False):
        self.pad = pad
        self.value = self.block(value) if value is not None else None
        self.max = max_tries
        self.left = max_tries if tries is None else tries
        self.unlimited = unlimited

    def block(self, code):
        b = _bytes(code)[:8]
        return b + bytes([self.pad]) * (8 - len(b))

    @property
    def active(self):
        return self.unlimited or self.max > 0

    @property
    def counter(self):
        if self.unlimited:
            return 0xFF
        if self.max <= 0:
            return 0
        return (self.max << 4) | self.left

    def set_counter(self, n):
        if n == 0xFF:
            self.unlimited = True
        else:
            self.unlimited = False
            self.max, self.left = n >> 4, n & 0x0F

    def check(self, ok):
        """Counts an attempt; returns the status word."""
        if not self.active:
            return 0x6A88
        if self.unlimited:
            return 0x9000 if ok else 0x63CF
        if self.left == 0:
            return 0x6983
        if ok:
            self.left = self.max
            return 0x9000
        self.left -= 1
        return 0x63C0 | self.left


class Apdu:
    def __init__(self, raw):
        self.raw = raw
        self.cla, self.ins, self.p1, self.p2 = raw[0], raw[1], raw[2], raw[3]
        self.data = b""
        self.le = None
        self.bad_length = False
        if len(raw) == 5:
            self.le = raw[4]
        elif len(raw) > 5:
            lc = raw[4]
            self.data = raw[5:5 + lc]
            rest = raw[5 + lc:]
            if len(self.data) < lc or len(rest) > 1:
                self.bad_length = True
            elif rest:
                self.le = rest[0]


class Token(vpcd.Card):
    """The behaviour all families share. Subclasses set the class attributes and build their file tree
    in build(); keyword arguments configure codes and counters."""

    name = "token"
    pad = 0x00
    cr_ref = 0x11

    def __init__(self, atr=None, pin=DEMO_PIN, puk=DEMO_PUK, pin_max=3, puk_max=5, cr_max=None, pin_tries=None,
                 puk_tries=None, cr_tries=None, admin_key=DEMO_ADMIN_KEY, pad=None, uid=None, info_flags=None,
                 version_text=b" ver 01.25 ", free_memory=0x1000, counters=None, no_pin=False, info_length=None,
                 **build_args):
        super().__init__()
        if atr is not None:
            self.atr = bytes(atr)
        if pad is not None:
            self.pad = pad
        self.admin_key = bytes(admin_key)
        self.uid = bytes(uid) if uid is not None else bytes.fromhex("5449CE0000A1B2C3")
        self.info_flags = self.default_info_flags if info_flags is None else info_flags
        # Bytes of a code's information record served (None: all 10); below 8 the tries counter is missing.
        self.info_length = info_length
        self.version_text = bytes(version_text)
        self.free_memory = free_memory
        self.codes = {}
        if not no_pin:
            self.codes[REF_PIN] = Code(pin, self.pad, pin_max, pin_tries)
        self.codes[REF_PUK] = Code(puk, self.pad, puk_max, puk_tries)
        cr_max = self.default_cr_max if cr_max is None else cr_max
        self.codes[self.cr_ref] = Code(None, self.pad, cr_max, cr_tries)
        # Other counters a family reports (reference -> counter byte) without a code behind them.
        self.counters = dict(counters or {})
        self.mf = DF(0x3F00)
        self.codes_df = self.mf
        self.current_df = self.mf
        self.current_ef = None
        self.challenge = None
        self.next_challenge = None  # set to fix the next challenge (tests); random otherwise
        self.admin_ok = False
        self.build(**build_args)

    default_cr_max = 0
    default_info_flags = 0x00

    def build(self):
        pass

    # --- state read back by tests (never print codes: these compare) ---

    def pin_is(self, code):
        with self.lock:
            c = self.codes.get(REF_PIN)
            return c is not None and c.value == c.block(code)

    def puk_is(self, code):
        with self.lock:
            c = self.codes[REF_PUK]
            return c.value == c.block(code)

    def tries(self, ref):
        """The tries counter byte of a reference, as the card reports it (None when it has none)."""
        with self.lock:
            if ref in self.codes:
                return self.codes[ref].counter
            return self.counters.get(ref)

    def tries_left(self, ref):
        with self.lock:
            return self.codes[ref].left

    def set_tries(self, ref, left):
        with self.lock:
            self.codes[ref].left = left

    def block_code(self, ref):
        self.set_tries(ref, 0)

    def find(self, *path):
        """The DF or EF at a path of FIDs (ints) or AIDs (bytes) from the master file."""
        node = self.mf
        for p in path:
            if isinstance(p, (bytes, bytearray)):
                node = next((d for d in self.mf.walk() if d.aid == bytes(p)), None)
            else:
                node = node.child(p) if isinstance(node, DF) else None
            if node is None:
                raise KeyError(f"no file at {path!r}")
        return node

    # --- card life ---

    def power_on(self):
        super().power_on()
        self.current_df = self.mf
        self.current_ef = None
        self.challenge = None
        self.admin_ok = False

    def power_off(self):
        super().power_off()
        self.challenge = None
        self.admin_ok = False

    def process(self, raw):
        if len(raw) < 4:
            return _sw(0x6700)
        a = Apdu(raw)
        if a.bad_length:
            return _sw(0x6700)
        handler = self.handlers().get((a.cla, a.ins))
        if handler is None:
            known_cla = any(c == a.cla for c, _ in self.handlers())
            return _sw(0x6D00 if known_cla else 0x6E00)
        return handler(a)

    def handlers(self):
        return {
            (0x00, 0xA4): self.cmd_select,
            (0x00, 0xB0): self.cmd_read_binary,
            (0x00, 0xB2): self.cmd_read_record,
            (0x00, 0x84): self.cmd_get_challenge,
            (0x00, 0x82): self.cmd_external_authenticate,
            (0x80, 0x24): self.cmd_change_reference,
            (0x80, 0xF2): self.cmd_tries,
            (0x80, 0xF4): self.cmd_set_pin,
            (0x80, 0xF6): self.cmd_identity,
            (0x80, 0x3F): self.cmd_version,
        }

    # --- file system ---

    def select_node(self, node):
        if isinstance(node, DF):
            self.current_df = node
            self.current_ef = None
        else:
            self.current_ef = node

    def selection_response(self, node, a):
        if a.p2 & 0x0C == 0x0C:
            return _sw(0x9000)
        return _sw(0x9000, node.fcp() if isinstance(node, EF) else node.fcp())

    def mf_selectable(self):
        return True

    def cmd_select(self, a):
        node = None
        if a.p1 == 0x00:
            if len(a.data) != 2:
                return _sw(0x6700)
            fid = int.from_bytes(a.data, "big")
            if fid == 0x3F00:
                if not self.mf_selectable():
                    return _sw(0x6988)
                node = self.mf
            elif self.current_df.fid == fid:
                node = self.current_df
            else:
                node = self.current_df.child(fid)
        elif a.p1 == 0x08:
            if len(a.data) % 2:
                return _sw(0x6700)
            node = self.mf
            for i in range(0, len(a.data), 2):
                fid = int.from_bytes(a.data[i:i + 2], "big")
                node = node.child(fid) if isinstance(node, DF) else None
                if node is None:
                    break
        elif a.p1 == 0x04:
            node = next((d for d in self.mf.walk() if d.aid is not None and d.aid == a.data), None)
        else:
            return _sw(0x6A86)
        if node is None:
            return _sw(0x6A82)
        self.select_node(node)
        return self.selection_response(node, a)

    def cmd_read_binary(self, a):
        if a.p1 & 0x80:
            sfi = a.p1 & 0x1F
            ef = next((c for c in self.current_df.children if isinstance(c, EF) and c.sfi == sfi), None)
            if ef is None:
                return _sw(0x6A82)
            self.current_ef = ef
            offset = a.p2
        else:
            ef = self.current_ef
            if ef is None:
                return _sw(0x6986)
            offset = (a.p1 << 8) | a.p2
        if ef.records is not None:
            return _sw(0x6981)
        if offset > len(ef.data):
            return _sw(0x6B00)
        want = 256 if not a.le else a.le
        chunk = bytes(ef.data[offset:offset + want])
        if len(chunk) < want and a.le:
            return _sw(0x6282, chunk)
        return _sw(0x9000, chunk)

    def cmd_read_record(self, a):
        if a.p2 != 0x04:
            return _sw(0x6A86)
        ef = self.current_ef
        if ef is None:
            return _sw(0x6986)
        if ef.records is None:
            return _sw(0x6981)
        if not 1 <= a.p1 <= len(ef.records):
            return _sw(0x6A83)
        return _sw(0x9000, ef.records[a.p1 - 1])

    # --- codes ---

    def code_visible(self):
        d = self.current_df
        while d is not None:
            if d is self.codes_df:
                return True
            d = d.parent
        return False

    def cmd_tries(self, a):
        if a.p1 == 0x80:
            # Information record of a code: byte 5 flags, byte 7 the tries counter.
            code = self.codes.get(a.p2) if self.code_visible() else None
            if code is None:
                return _sw(0x6A88)
            rec = bytes([a.p2, 0x01, 0x00, 0x08, 0x08, self.info_flags, 0x00, code.counter, 0x00, 0x00])
            return _sw(0x9000, rec if self.info_length is None else rec[:self.info_length])
        if a.p1 != 0x00:
            return _sw(0x6A86)
        if self.code_visible() and a.p2 in self.codes:
            return _sw(0x9000, bytes([self.codes[a.p2].counter]))
        if a.p2 in self.counters:
            return _sw(0x9000, bytes([self.counters[a.p2]]))
        return _sw(0x6A88)

    def cmd_change_reference(self, a):
        if len(a.data) != 16:
            return _sw(0x6700)
        if a.p1 == 0x00:
            target = a.p2
            checked = a.p2
        elif a.p1 == 0x01 and a.p2 == REF_PUK:
            target = REF_PIN
            checked = REF_PUK
        else:
            return _sw(0x6A86)
        if not self.code_visible() or checked not in self.codes or target not in self.codes:
            return _sw(0x6A88)
        code = self.codes[checked]
        if code.value is None:
            return _sw(0x6A88)
        sw = code.check(hmac.compare_digest(code.value, a.data[:8]))
        if sw == 0x9000:
            t = self.codes[target]
            t.value = bytes(a.data[8:16])
            if target != checked:
                t.left = t.max
        return _sw(sw)

    def cmd_get_challenge(self, a):
        if a.p1 or a.p2:
            return _sw(0x6A86)
        n = a.le or 8
        if n != 8:
            return _sw(0x6700)
        self.challenge = bytes(self.next_challenge) if self.next_challenge is not None else os.urandom(8)
        self.next_challenge = None
        self.admin_ok = False
        return _sw(0x9000, self.challenge)

    def cmd_external_authenticate(self, a):
        if len(a.data) != 8:
            return _sw(0x6700)
        key = self.codes.get(a.p2) if a.p2 == self.cr_ref else None
        if key is None or not key.active:
            return _sw(0x6A88)
        if self.challenge is None:
            return _sw(0x6985)
        challenge, self.challenge = self.challenge, None  # one response per challenge
        if key.left == 0 and not key.unlimited:
            return _sw(0x6983)
        ok = hmac.compare_digest(admin_response(challenge, self.admin_key), bytes(a.data))
        sw = key.check(ok)
        self.admin_ok = sw == 0x9000
        return _sw(sw)

    def cmd_set_pin(self, a):
        # 80 F4 01 05 0A: 05, the new tries counter, the new PIN (8 bytes); after the administrator's response.
        if a.p1 != 0x01 or a.p2 != REF_PIN:
            return _sw(0x6A86)
        if len(a.data) != 10 or a.data[0] != REF_PIN:
            return _sw(0x6700)
        if not self.admin_ok:
            return _sw(0x6982)
        if self.info_flags & 0x10 and self.current_df is not self.mf:
            return _sw(0x6986)  # this token keeps the PIN record at the master file
        if REF_PIN not in self.codes:
            return _sw(0x6A88)
        pin = self.codes[REF_PIN]
        pin.value = bytes(a.data[2:10])
        pin.set_counter(a.data[1])
        self.admin_ok = False
        return _sw(0x9000)

    def cmd_identity(self, a):
        if a.p1 == 0x00 and a.p2 == 0x00:
            return _sw(0x9000, self.uid[:a.le or 8])
        return _sw(0x6A86)

    def cmd_version(self, a):
        if a.p1 == 0x80 and a.p2 == 0x01:
            return _sw(0x9000, self.version_text)
        return _sw(0x6A86)


# ---------------------------------------------------------------------------------------------------
# Keybox (V1, V2, V3, V5 and V4 by ATR)
# ---------------------------------------------------------------------------------------------------

# Keybox configurations that make each model designation hold (keyword arguments of Keybox).
_KB = dict(os_text=b"TARVIK20", df42=True, files=(), size0201=4, v3_0201=False, rec=False, ref8=False)
KEYBOX_DESIGNATIONS = {
    "581204.310-??": dict(_KB, df42=False),
    "581204.310-02": dict(_KB),
    "581204.310-01": dict(_KB, os_text=b"TARVIK10"),
    "581204.310-kmcpassive": dict(_KB, os_text=b"TARVIK10", files=(0x0202,)),
    "581204.310-03": dict(_KB, files=(0x0203,)),
    "581204.310-04": dict(_KB, v3_0201=True, size0201=2048, rec=True),
    "581204.310-06": dict(_KB, size0201=8000, rec=True),
    "581204.310-08": dict(_KB, files=(0x0204,)),
    "581204.310-09": dict(_KB, files=(0x0204,), size0201=8000),
    "581204.310-10": dict(_KB, files=(0x0203, 0x0204), size0201=12500),
    "581204.310-11": dict(_KB, files=(0x0203, 0x0204)),
    "581204.310-13": dict(_KB, size0201=13000, rec=True),
    "581204.310-16": dict(_KB, v3_0201=True, size0201=13000, rec=True),
    "581204.310-17": dict(_KB, v3_0201=True, size0201=13000, rec=True, ref8=True),
    "581204.310-18": dict(_KB, files=(0x0203, 0x0204), size0201=12501),
}

V3_ATTR = bytes.fromhex("80 01 02 03 04 05 06 07 08".replace(" ", ""))


class Keybox(Token):
    """Keybox tokens. Application DF42 under the master file holds the codes and the files:
    0004 the version file (SFI 4), 0201 the container file (tag 86 starting 80 when it is in the newer
    container format), and optionally 0202 to 0207.

    Model designation inputs: os_text (answer of 80 F6 00 01), df42, files (which of 0202..0207 exist),
    size0201 (None: no file 0201), v3_0201, rec (the version file answers to short identifier 4), ref8
    (a counter under reference 08). See KEYBOX_DESIGNATIONS; the defaults give "581204.310-02"."""

    name = "Keybox V2"
    pad = 0x00
    cr_ref = 0x11

    def __init__(self, version=2, **kw):
        self.name = f"Keybox V{version}"
        kw.setdefault("atr", ATRS[self.name])
        super().__init__(**kw)

    def build(self, os_text=b"TARVIK20", df42=True, files=(), size0201=2048, v3_0201=True, rec=False, ref8=False,
              version_size=100):
        self.os_text = bytes(os_text)
        if ref8:
            self.counters[0x08] = 0x55
        if not df42:
            return
        app = self.mf.add(DF(0xDF42))
        self.codes_df = app
        # The one-byte read at offset 8 by short identifier 4 succeeds only when the version file has it.
        app.add(EF(0x0004, bytes((0x10 + i) & 0xFF for i in range(version_size)), sfi=4 if rec else 0))
        if size0201 is not None:
            app.add(EF(0x0201, bytes([0x03, 0x00, 0x00, 0x01]) + bytes(max(0, size0201 - 4)),
                       attr=V3_ATTR if v3_0201 else None))
        for fid in files:
            app.add(EF(fid, bytes([fid & 0xFF, 0xA0, 0xA1, 0xA2]) + bytes(60)))

    def cmd_identity(self, a):
        if a.p1 == 0x00 and a.p2 == 0x01:
            return _sw(0x9000, self.os_text)
        return super().cmd_identity(a)


# ---------------------------------------------------------------------------------------------------
# TX-615 and its old variant
# ---------------------------------------------------------------------------------------------------

TX615_DESIGNATIONS = {
    "581204.120-02": dict(),
    "581204.120-02 (inited)": dict(counter20=0x33),
    "581204.120-02 patners": dict(size0201=132),
    "581204.120-02 (inited) patners": dict(counter20=0x33, size0201=132),
}


class Tx615(Token):
    """TX-615 tokens. Application DF42 holds the codes and the files 0004 (version), 0005, 0009 (two
    records), 0201 and 0202. Designation inputs: counter20 (the counter of reference 20; EE on a token
    that was not initialised, None for none) and size0201 (132 on partners' tokens)."""

    name = "TX-615"
    pad = 0x00
    cr_ref = 0x17

    def __init__(self, old=False, **kw):
        self.name = "TX-615 (old)" if old else "TX-615"
        kw.setdefault("atr", ATRS[self.name])
        super().__init__(**kw)

    def build(self, counter20=0xEE, size0201=64, version_size=40):
        if counter20 is not None:
            self.counters[0x20] = counter20
        app = self.mf.add(DF(0xDF42))
        self.codes_df = app
        app.add(EF(0x0004, bytes((0x30 + i) & 0xFF for i in range(version_size)), sfi=4))
        app.add(EF(0x0005, bytes(range(32)), sfi=5))
        app.add(EF(0x0009, records=[bytes([1]) * 20, bytes([2]) * 20], size=0x0C20, sfi=9))
        if size0201 is not None:
            app.add(EF(0x0201, bytes(size0201)))
        app.add(EF(0x0202, bytes(range(48))))


# ---------------------------------------------------------------------------------------------------
# TX-742, FlashKey-1, PAYCARD-RSA1
# ---------------------------------------------------------------------------------------------------

# Sizes: a = RSA file 0008 // 260, b = DSTU file 0008 // 512, c = (data file 0017 + 512) // 1024,
# t = first byte of the DSTU application's file 0004.
TX742_DESIGNATIONS = {
    "583317.250-01": dict(no_pin=True),
    "583317.250-??": dict(rsa0008=2080, dstu0008=3072, data0017=10752, t=0x07),
    "583317.250-03": dict(rsa0008=2080, dstu0008=3072, data0017=10240),
    "583317.250-04": dict(rsa0008=1040, dstu0008=2048, data0017=18432),
    "583317.250-05": dict(rsa0008=1300, dstu0008=2048, data0017=17408),
    "583317.250-06": dict(rsa0008=2080, dstu0008=3072, data0017=10752, t=0x05),
    "583317.250-06 (v2)": dict(rsa0008=1560, dstu0008=3072, data0017=4096, t=0x08),
}


def _filler(n, seed):
    return bytes((seed + 7 * i) & 0xFF for i in range(n))


class Tx742(Token):
    """TX-742 tokens (also the base of FlashKey-1 and PAYCARD-RSA1). The codes live at the master file.
    Applications by AID: RSA keys (files 0002, 0012, 000B, 0009, 0202, 0008), DSTU 4145 keys (files
    0004 with the key format byte first, 0202, 0008; key slots), data (files 0004, 0017; data objects;
    the container object). Designation inputs: see TX742_DESIGNATIONS; dstu=False / data=False leave an
    application out. needs_session_reset: the master file answers 6988 after power-up until the session
    reset command 80 7A 01 00 arrives. container: (name, size) of the container object or None."""

    name = "TX-742"
    pad = 0xFF
    cr_ref = 0x11
    default_cr_max = 5
    default_info_flags = 0x10

    def __init__(self, **kw):
        kw.setdefault("atr", ATRS[self.name])
        super().__init__(**kw)
        self.session_resets = 0

    def build(self, rsa0008=2080, dstu0008=3072, data0017=10752, t=0x05, dstu=True, data=True,
              needs_session_reset=False, container=(b"ArcanaV3", 0x0400), key_slots=None, data_objects=None):
        self.needs_session_reset = needs_session_reset
        self.session_open = False
        rsa = self.mf.add(DF(0x1001, AID_RSA))
        for fid, n in ((0x0002, 64), (0x0012, 130), (0x000B, 200), (0x0009, 20), (0x0202, 270), (0x0008, rsa0008)):
            rsa.add(EF(fid, _filler(n, fid)))
        if dstu:
            d = self.mf.add(DF(0x1002, AID_DSTU))
            d.add(EF(0x0004, bytes([t]) + _filler(15, 4), sfi=4))
            d.add(EF(0x0202, _filler(100, 2)))
            d.add(EF(0x0008, _filler(dstu0008, 8)))
            if key_slots is None:
                key_slots = [(b"Key one", bytes(range(64))), None, (b"Signature", bytes(range(64, 128)))]
            d.key_slots = list(key_slots)
        if data:
            d = self.mf.add(DF(0x1003, AID_DATA))
            d.add(EF(0x0004, _filler(40, 0x44)))
            d.add(EF(0x0017, _filler(data0017, 0x17)))
            d.data_objects = list(data_objects) if data_objects is not None else [(3, 0x1A, b"KEYS"),
                                                                                 (260, 0x01, b"CERT01")]
            d.containers = {} if container is None else {bytes(container[0]): (container[1], 0x0001)}

    def power_on(self):
        super().power_on()
        self.session_open = not self.needs_session_reset

    def mf_selectable(self):
        return self.session_open

    def handlers(self):
        h = super().handlers()
        h.update({
            (0x80, 0x7A): self.cmd_session_reset,
            (0x80, 0x30): self.cmd_find_object,
            (0x80, 0x40): self.cmd_free_memory,
            (0x80, 0x5A): self.cmd_key_record,
            (0x80, 0x32): self.cmd_enum,
        })
        return h

    def cmd_session_reset(self, a):
        if a.p1 != 0x01 or a.p2 != 0x00 or len(a.data) != 8:
            return _sw(0x6A86)
        self.session_resets += 1
        self.session_open = True
        return _sw(0x9000)

    def cmd_find_object(self, a):
        if len(a.data) != 18:
            return _sw(0x6700)
        objs = self.current_df.containers
        found = objs.get(bytes(a.data[2:10])) if objs is not None else None
        if found is None:
            return _sw(0x6A82)
        size, second = found
        return _sw(0x9000, size.to_bytes(2, "big") + second.to_bytes(2, "big"))

    def cmd_free_memory(self, a):
        return _sw(0x9000, b"\x00" + self.free_memory.to_bytes(3, "big"))

    def cmd_key_record(self, a):
        slots = self.current_df.key_slots
        if slots is None:
            return _sw(0x6A82)
        if a.p1 >= len(slots):
            return _sw(0x6A83)
        slot = slots[a.p1]
        if slot is None:
            return _sw(0x6A88)
        label, key = slot
        if a.p2 == 0x00:
            return _sw(0x9000, (bytes(label)[:48] + bytes(64))[:64])
        if a.p2 == 0x06:
            return _sw(0x9000, (bytes(key) + bytes(64))[:64])
        return _sw(0x6A86)

    def cmd_enum(self, a):
        objs = self.current_df.data_objects
        if objs is None:
            return _sw(0x6A82)
        if a.p1 >= len(objs):
            return _sw(0x6A83)
        num1, num2, name = objs[a.p1]
        return _sw(0x9000, num1.to_bytes(2, "big") + num2.to_bytes(2, "big") + (bytes(name)[:16] + bytes(16))[:16])


class FlashKey1(Tx742):
    name = "FlashKey-1"


class PayCard(Tx742):
    """PAYCARD-RSA1: a TX-742 whose administrator key is reference 08."""
    name = "PAYCARD-RSA1"
    cr_ref = 0x08


# ---------------------------------------------------------------------------------------------------
# TX-742m
# ---------------------------------------------------------------------------------------------------

class Tx742m(Token):
    """TX-742m tokens. One application (selected by its 7-byte AID; the selection answers 02 first while
    the token wants a session reset, 01 otherwise) holding the codes, files 0002 and 0004 and the
    objects (id, num1, num2, kind) that 80 32 enumerates (P1 01 first, 00 next)."""

    name = "TX-742m"
    pad = 0xFF
    cr_ref = 0x11
    default_cr_max = 5

    def __init__(self, **kw):
        kw.setdefault("atr", ATRS[self.name])
        super().__init__(**kw)
        self.session_resets = 0

    def build(self, wants_reset=False, objects=None):
        self.wants_reset = wants_reset
        self.reset_pending = wants_reset
        app = self.mf.add(DF(0x4D00, AID_742M))
        app.add(EF(0x0002, _filler(150, 2)))
        app.add(EF(0x0004, _filler(30, 4)))
        app.objects = list(objects) if objects is not None else [
            (0x00010203, 260, 0x0100, 0x02), (0x00000007, 1, 0x0020, 0x01), (0x0A0B0C0D, 2, 0x0003, 0x03),
            (0x11223344, 3, 0x0004, 0x04)]
        self.app = app
        self.codes_df = app
        self.cursor = None

    def power_on(self):
        super().power_on()
        self.reset_pending = self.wants_reset
        self.cursor = None

    def selection_response(self, node, a):
        if node is self.app:
            return _sw(0x9000, bytes([0x02 if self.reset_pending else 0x01, 0x00, 0x07]))
        return super().selection_response(node, a)

    def handlers(self):
        h = super().handlers()
        h.update({(0x80, 0x7A): self.cmd_session_reset, (0x80, 0x32): self.cmd_enum})
        return h

    def cmd_session_reset(self, a):
        if a.p1 != 0x01 or a.p2 != 0x00 or len(a.data) != 8:
            return _sw(0x6A86)
        self.session_resets += 1
        self.reset_pending = False
        return _sw(0x9000)

    def cmd_enum(self, a):
        objs = self.current_df.objects
        if objs is None:
            return _sw(0x6A82)
        if a.p1 == 0x01:
            self.cursor = 0
        elif a.p1 == 0x00 and self.cursor is not None:
            self.cursor += 1
        else:
            return _sw(0x6985)
        if self.cursor >= len(objs):
            return _sw(0x6A83)
        oid, num1, num2, kind = objs[self.cursor]
        return _sw(0x9000, oid.to_bytes(4, "big") + num1.to_bytes(2, "big") + num2.to_bytes(2, "big") +
                   bytes([0x00, kind]))


# ---------------------------------------------------------------------------------------------------
# A card the utility does not know
# ---------------------------------------------------------------------------------------------------

class Unrecognised(vpcd.Card):
    """A smart card of no supported family: answers 6E00 to the proprietary class, 6A82 to selections."""

    name = "unrecognised"

    def __init__(self, atr=None):
        super().__init__()
        self.atr = bytes(atr) if atr is not None else ATRS["unrecognised"]

    def process(self, raw):
        if len(raw) < 4:
            return _sw(0x6700)
        if raw[0] != 0x00:
            return _sw(0x6E00)
        if raw[1] == 0xA4:
            return _sw(0x6A82)
        return _sw(0x6D00)


FAMILIES = {
    "Keybox V1": lambda **kw: Keybox(version=1, **kw),
    "Keybox V2": lambda **kw: Keybox(version=2, **kw),
    "Keybox V3": lambda **kw: Keybox(version=3, **kw),
    "Keybox V4": lambda **kw: Keybox(version=4, **kw),
    "Keybox V5": lambda **kw: Keybox(version=5, **kw),
    "TX-615": lambda **kw: Tx615(**kw),
    "TX-615 (old)": lambda **kw: Tx615(old=True, **kw),
    "TX-742": lambda **kw: Tx742(**kw),
    "FlashKey-1": lambda **kw: FlashKey1(**kw),
    "TX-742m": lambda **kw: Tx742m(**kw),
    "PAYCARD-RSA1": lambda **kw: PayCard(**kw),
    "unrecognised": lambda **kw: Unrecognised(**kw),
}


def make(name, **kw):
    """A simulated token by display name (the keys of FAMILIES)."""
    return FAMILIES[name](**kw)
