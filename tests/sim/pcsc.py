"""A small PC/SC client over pcsc-lite (ctypes), used by the rig to watch readers and by tests to act as
"another program" on the same token: reset it, hold it exclusively, hold a transaction.

Run as a program it performs one such action from a separate process:
    python3 pcsc.py reset "Virtual PCD 00 00"
    python3 pcsc.py hold "Virtual PCD 00 00" SECONDS [--exclusive|--transaction]
"""
import ctypes
import sys
import time

SCARD_S_SUCCESS = 0
SCARD_E_CANCELLED = 0x80100002
SCARD_E_TIMEOUT = 0x8010000A
SCARD_E_SHARING_VIOLATION = 0x8010000B
SCARD_E_NO_SMARTCARD = 0x8010000C
SCARD_E_READER_UNAVAILABLE = 0x80100017
SCARD_E_NO_SERVICE = 0x8010001D
SCARD_W_REMOVED_CARD = 0x80100069
SCARD_W_RESET_CARD = 0x80100068
SCARD_E_NO_READERS_AVAILABLE = 0x8010002E

SCARD_SCOPE_USER = 0
SCARD_SHARE_EXCLUSIVE = 1
SCARD_SHARE_SHARED = 2
SCARD_SHARE_DIRECT = 3
SCARD_PROTOCOL_T0 = 1
SCARD_PROTOCOL_T1 = 2
SCARD_LEAVE_CARD = 0
SCARD_RESET_CARD = 1
SCARD_UNPOWER_CARD = 2

SCARD_STATE_UNAWARE = 0x0000
SCARD_STATE_CHANGED = 0x0002
SCARD_STATE_UNKNOWN = 0x0004
SCARD_STATE_UNAVAILABLE = 0x0008
SCARD_STATE_EMPTY = 0x0010
SCARD_STATE_PRESENT = 0x0020
SCARD_STATE_EXCLUSIVE = 0x0080
SCARD_STATE_INUSE = 0x0100
SCARD_STATE_MUTE = 0x0200

DWORD = ctypes.c_ulong  # pcsc-lite on Linux: DWORD and LONG are the platform's long
LONG = ctypes.c_long
MAX_ATR_SIZE = 33


class SCARD_READERSTATE(ctypes.Structure):
    _fields_ = [
        ("szReader", ctypes.c_char_p),
        ("pvUserData", ctypes.c_void_p),
        ("dwCurrentState", DWORD),
        ("dwEventState", DWORD),
        ("cbAtr", DWORD),
        ("rgbAtr", ctypes.c_ubyte * MAX_ATR_SIZE),
    ]


class SCARD_IO_REQUEST(ctypes.Structure):
    _fields_ = [("dwProtocol", DWORD), ("cbPciLength", DWORD)]


_lib = None


def lib():
    """Loads libpcsclite.so.1 once; raises OSError when it is not installed."""
    global _lib
    if _lib is None:
        l = ctypes.CDLL("libpcsclite.so.1")
        l.SCardEstablishContext.argtypes = [DWORD, ctypes.c_void_p, ctypes.c_void_p, ctypes.POINTER(LONG)]
        l.SCardReleaseContext.argtypes = [LONG]
        l.SCardListReaders.argtypes = [LONG, ctypes.c_char_p, ctypes.c_char_p, ctypes.POINTER(DWORD)]
        l.SCardGetStatusChange.argtypes = [LONG, DWORD, ctypes.POINTER(SCARD_READERSTATE), DWORD]
        l.SCardConnect.argtypes = [LONG, ctypes.c_char_p, DWORD, DWORD, ctypes.POINTER(LONG), ctypes.POINTER(DWORD)]
        l.SCardReconnect.argtypes = [LONG, DWORD, DWORD, DWORD, ctypes.POINTER(DWORD)]
        l.SCardDisconnect.argtypes = [LONG, DWORD]
        l.SCardBeginTransaction.argtypes = [LONG]
        l.SCardEndTransaction.argtypes = [LONG, DWORD]
        l.SCardStatus.argtypes = [LONG, ctypes.c_char_p, ctypes.POINTER(DWORD), ctypes.POINTER(DWORD),
                                  ctypes.POINTER(DWORD), ctypes.POINTER(ctypes.c_ubyte), ctypes.POINTER(DWORD)]
        l.SCardTransmit.argtypes = [LONG, ctypes.POINTER(SCARD_IO_REQUEST), ctypes.POINTER(ctypes.c_ubyte), DWORD,
                                    ctypes.c_void_p, ctypes.POINTER(ctypes.c_ubyte), ctypes.POINTER(DWORD)]
        l.SCardCancel.argtypes = [LONG]
        l.pcsc_stringify_error.argtypes = [LONG]
        l.pcsc_stringify_error.restype = ctypes.c_char_p
        for f in ("SCardEstablishContext", "SCardReleaseContext", "SCardListReaders", "SCardGetStatusChange",
                  "SCardConnect", "SCardReconnect", "SCardDisconnect", "SCardBeginTransaction",
                  "SCardEndTransaction", "SCardStatus", "SCardTransmit", "SCardCancel"):
            getattr(l, f).restype = LONG
        _lib = l
    return _lib


def _u32(rv):
    return rv & 0xFFFFFFFF


class PcscError(Exception):
    def __init__(self, call, code):
        self.call = call
        self.code = code
        try:
            text = lib().pcsc_stringify_error(LONG(code)).decode(errors="replace")
        except OSError:
            text = ""
        super().__init__(f"{call}: 0x{code:08X} {text}")


def _check(call, rv):
    rv = _u32(rv)
    if rv != SCARD_S_SUCCESS:
        raise PcscError(call, rv)


_STATE_NAMES = ((SCARD_STATE_PRESENT, "present"), (SCARD_STATE_EMPTY, "empty"), (SCARD_STATE_MUTE, "mute"),
                (SCARD_STATE_UNAVAILABLE, "unavailable"), (SCARD_STATE_UNKNOWN, "unknown"),
                (SCARD_STATE_INUSE, "in use"), (SCARD_STATE_EXCLUSIVE, "exclusive"))


def describe_state(ev, events=None):
    """A reader's event state in words: "state 0x30012: empty, 3 events (1 since 2)"."""
    words = [name for bit, name in _STATE_NAMES if ev & bit]
    count = f"{ev >> 16} events" + (f" ({(ev >> 16) - events} since {events})" if events is not None else "")
    return f"state 0x{ev:04X}: {', '.join(words + [count])}"


class Context:
    """One PC/SC context (one client connection to pcscd)."""

    def __init__(self):
        self._h = LONG(0)
        _check("SCardEstablishContext", lib().SCardEstablishContext(SCARD_SCOPE_USER, None, None,
                                                                   ctypes.byref(self._h)))

    def close(self):
        if self._h.value:
            lib().SCardReleaseContext(self._h)
            self._h = LONG(0)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def __del__(self):
        try:
            self.close()
        except Exception:
            pass

    def readers(self):
        """Reader names; [] when there are none."""
        size = DWORD(0)
        rv = _u32(lib().SCardListReaders(self._h, None, None, ctypes.byref(size)))
        if rv == SCARD_E_NO_READERS_AVAILABLE:
            return []
        _check("SCardListReaders", rv)
        buf = ctypes.create_string_buffer(size.value)
        rv = _u32(lib().SCardListReaders(self._h, None, buf, ctypes.byref(size)))
        if rv == SCARD_E_NO_READERS_AVAILABLE:
            return []
        _check("SCardListReaders", rv)
        # A reader name is bytes from a driver: one that is no UTF-8 keeps its bytes (surrogateescape).
        return [n.decode(errors="surrogateescape") for n in buf.raw[:size.value].split(b"\0") if n]

    def state(self, reader):
        """(event state, ATR) of a reader right now, without connecting."""
        rs = SCARD_READERSTATE()
        rs.szReader = reader.encode(errors="surrogateescape")
        rs.dwCurrentState = SCARD_STATE_UNAWARE
        _check("SCardGetStatusChange", lib().SCardGetStatusChange(self._h, 0, ctypes.byref(rs), 1))
        return rs.dwEventState, bytes(rs.rgbAtr[:rs.cbAtr])

    def events(self, reader):
        """How many insertions and removals pcscd has counted on the reader (None when it cannot say)."""
        try:
            return self.state(reader)[0] >> 16
        except PcscError:
            return None

    def wait_state(self, reader, present, timeout=10.0, atr=None, events=None):
        """Waits until pcscd reports the reader with (present=True, and the ATR if given) or without a card;
        with events (a count from events()), only once pcscd has counted an insertion or removal since, so
        that what it still shows of an earlier card does not pass. Returns the ATR seen; raises
        TimeoutError naming what was last seen."""
        deadline = time.monotonic() + timeout
        last = None
        while True:
            try:
                ev, seen = self.state(reader)
                last = describe_state(ev, events)
                ok = bool(ev & SCARD_STATE_PRESENT) == present and (atr is None or not present or seen == atr)
                if ok and (not present or not ev & SCARD_STATE_MUTE) and (events is None or ev >> 16 != events):
                    return seen
            except PcscError as e:
                last = str(e)
            if time.monotonic() >= deadline:
                raise TimeoutError(f"{reader}: card {'present' if present else 'absent'} not seen "
                                   f"within {timeout:.1f} s (last: {last})")
            time.sleep(0.02)

    def connect(self, reader, share=SCARD_SHARE_SHARED, protocols=SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1):
        h = LONG(0)
        proto = DWORD(0)
        _check("SCardConnect", lib().SCardConnect(self._h, reader.encode(errors="surrogateescape"), share, protocols, ctypes.byref(h),
                                                  ctypes.byref(proto)))
        return Handle(h, proto.value, self)

    def cancel(self):
        lib().SCardCancel(self._h)


class Handle:
    """One card handle. Failures raise PcscError. It keeps its context alive (releasing a context ends
    its handles); with owns_context the context is released on disconnect."""

    def __init__(self, h, protocol, ctx=None, owns_context=False):
        self._h = h
        self.protocol = protocol
        self._ctx = ctx
        self.owns_context = owns_context

    def transmit(self, apdu):
        """Sends a command APDU (bytes); returns the response APDU, status word included."""
        send = (ctypes.c_ubyte * len(apdu)).from_buffer_copy(bytes(apdu))
        recv = (ctypes.c_ubyte * 260)()
        n = DWORD(len(recv))
        pci = SCARD_IO_REQUEST(self.protocol, ctypes.sizeof(SCARD_IO_REQUEST))
        _check("SCardTransmit", lib().SCardTransmit(self._h, ctypes.byref(pci), send, len(apdu), None, recv,
                                                    ctypes.byref(n)))
        return bytes(recv[:n.value])

    def begin(self):
        _check("SCardBeginTransaction", lib().SCardBeginTransaction(self._h))

    def end(self, disposition=SCARD_LEAVE_CARD):
        _check("SCardEndTransaction", lib().SCardEndTransaction(self._h, disposition))

    def reconnect(self, share=SCARD_SHARE_SHARED, init=SCARD_RESET_CARD,
                  protocols=SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1):
        proto = DWORD(0)
        _check("SCardReconnect", lib().SCardReconnect(self._h, share, protocols, init, ctypes.byref(proto)))
        self.protocol = proto.value

    def status(self):
        """(state, protocol, ATR) of the handle."""
        name_len = DWORD(0)
        state = DWORD(0)
        proto = DWORD(0)
        atr = (ctypes.c_ubyte * MAX_ATR_SIZE)()
        atr_len = DWORD(MAX_ATR_SIZE)
        rv = lib().SCardStatus(self._h, None, ctypes.byref(name_len), ctypes.byref(state), ctypes.byref(proto),
                               atr, ctypes.byref(atr_len))
        _check("SCardStatus", rv)
        return state.value, proto.value, bytes(atr[:atr_len.value])

    def disconnect(self, disposition=SCARD_LEAVE_CARD):
        try:
            if self._h.value:
                rv = lib().SCardDisconnect(self._h, disposition)
                self._h = LONG(0)
                _check("SCardDisconnect", rv)
        finally:
            if self.owns_context and self._ctx is not None:
                self._ctx.close()
                self._ctx = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        try:
            self.disconnect()
        except PcscError:
            pass


def open_handle(reader, share=SCARD_SHARE_SHARED):
    """A handle on a context of its own (released with the handle's disconnect)."""
    ctx = Context()
    try:
        h = ctx.connect(reader, share)
    except BaseException:
        ctx.close()
        raise
    h.owns_context = True
    return h


def reset_card(reader):
    """Resets the token in the reader as another PC/SC client would: connect, reconnect with reset,
    disconnect. Every other handle to it then meets SCARD_W_RESET_CARD."""
    with Context() as ctx:
        h = ctx.connect(reader)
        h.reconnect(init=SCARD_RESET_CARD)
        h.disconnect(SCARD_LEAVE_CARD)


def _main(argv):
    import argparse
    p = argparse.ArgumentParser(description="PC/SC actions of another program on a token")
    sub = p.add_subparsers(dest="cmd", required=True)
    r = sub.add_parser("reset", help="reset the token (connect, reconnect with reset, disconnect)")
    r.add_argument("reader")
    h = sub.add_parser("hold", help="hold the token for a while, then let it go")
    h.add_argument("reader")
    h.add_argument("seconds", type=float)
    g = h.add_mutually_exclusive_group()
    g.add_argument("--exclusive", action="store_true", help="exclusive connection (default)")
    g.add_argument("--transaction", action="store_true", help="shared connection inside a transaction")
    a = p.parse_args(argv)
    try:
        if a.cmd == "reset":
            reset_card(a.reader)
        else:
            with Context() as ctx:
                share = SCARD_SHARE_SHARED if a.transaction else SCARD_SHARE_EXCLUSIVE
                with ctx.connect(a.reader, share) as hd:
                    if a.transaction:
                        hd.begin()
                    print("held", flush=True)
                    time.sleep(a.seconds)
                    if a.transaction:
                        hd.end()
    except PcscError as e:
        print(e, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(_main(sys.argv[1:]))
