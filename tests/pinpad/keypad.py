"""The keypad test reader (keypad_reader.so, keypad_reader.c) from a test's side: the reader
configuration entries that make the rig's pcscd load it, the readers' token slots and the keypad's
control port.

    READERS = KeypadReaders(library)                  # one reader per mode
    class TestX(RigTestCase):
        extra_readers = READERS.confs()               # the rig's pcscd loads them beside the virtual readers
        def test_y(self):
            READERS.insert(tokens.Tx742(), "keypad", self.rig)
            READERS.keypad("keypad").enter("1234", "5678", "5678")   # keys for the next keypad request

The keypad's entries never travel back: `last()` gives the structure the reader was given (a template of
pad bytes), `shown()` the prompts of the display.
"""
import socket

import pcscd_ctl
import vpcd

MODES = ("keypad", "display", "plain", "mute", "lying")  # the default readers; "silent" is asked for by name
# Ports on the namespace's own loopback, clear of the virtual readers' (35963, 35964).
BASE_PORT = 36960


class Keypad:
    """The control port of one reader: each call is one line, answered once the reader took it."""

    def __init__(self, port):
        self.port = port

    def _send(self, line):
        with socket.create_connection(("127.0.0.1", self.port), timeout=5.0) as s:
            s.sendall(line.encode() + b"\n")
            reply = b""
            while not reply.endswith(b"\n"):
                chunk = s.recv(4096)
                if not chunk:
                    break
                reply += chunk
        reply = reply.decode().strip()
        if not reply.startswith("ok"):
            raise RuntimeError(f"keypad refused {line.split()[0]!r}: {reply}")
        return reply[2:].strip()

    def enter(self, *keys):
        """Queues keys: a string of digits is one entry ended by OK; "cancel", "timeout" and
        ("delay", seconds) are what they say."""
        for k in keys:
            if isinstance(k, tuple):
                self._send(f"delay {k[1]}")
            elif k in ("cancel", "timeout"):
                self._send(k)
            else:
                self._send(f"digits {k}")

    def clear(self):
        self._send("clear")

    def mode(self, mode):
        self._send(f"mode {mode}")

    def last(self):
        text = self._send("last")
        return bytes.fromhex(text) if text else b""

    def shown(self):
        return self._send("shown")

    def count(self):
        return int(self._send("count"))


class KeypadReaders:
    """One test reader per mode, each with its card port and control port."""

    def __init__(self, library, modes=MODES, base_port=BASE_PORT, names=None):
        """names: a reader name of one's own for some modes (mode -> name; any text but a quote or a line
        break, e.g. a hostile USB product string)."""
        self.library = str(library)
        self.modes = tuple(modes)
        self.base_port = base_port
        self.names = dict(names or {})
        self.slots = {}

    def friendly_name(self, mode):
        return self.names.get(mode, f"PinPad {mode.capitalize()}")

    def card_port(self, mode):
        return self.base_port + 2 * self.modes.index(mode)

    def control_port(self, mode):
        return self.card_port(mode) + 1

    def confs(self):
        """The reader configuration entries, one per mode, for the rig (RigTestCase.extra_readers)."""
        return [pcscd_ctl.ReaderConf(self.friendly_name(mode), self.library,
                                     device_name=f"/dev/null:{self.card_port(mode)}:{self.control_port(mode)}:{mode}",
                                     channel_id=i)
                for i, mode in enumerate(self.modes)]

    def name(self, mode, rig):
        """The reader's name as the rig's pcscd lists it."""
        return rig.extra_readers[self.modes.index(mode)]

    def keypad(self, mode):
        return Keypad(self.control_port(mode))

    def insert(self, card, mode, rig, timeout=10.0):
        """Puts a simulated token into the mode's reader; returns its name once pcscd sees the token."""
        slot = vpcd.VirtualSlot(card, 0, port=self.card_port(mode))
        slot.reader_name = self.name(mode, rig)
        slot.insert(timeout)
        self.slots[mode] = slot
        rig.ctx.wait_state(slot.reader_name, present=True, atr=bytes(card.atr), timeout=timeout)
        return slot.reader_name

    def remove(self, mode, rig, timeout=10.0):
        slot = self.slots.pop(mode, None)
        if slot is not None:
            slot.remove()
            rig.ctx.wait_state(slot.reader_name, present=False, timeout=timeout)

    def remove_all(self, rig):
        for mode in list(self.slots):
            self.remove(mode, rig)
