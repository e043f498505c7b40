"""Virtual card framework for the vpcd reader driver.

A virtual card is a TCP client of the driver's port (35963 for "Virtual PCD 00 00", 35964 for
"Virtual PCD 00 01"). Every message either way is a 2-byte big-endian length and a payload; a 1-byte
payload from the reader is a control (0 power off, 1 power on, 2 reset, 4 send the ATR), a longer one a
command APDU answered by the response APDU. Closing the socket takes the card out of the reader.

    card = SomeCard()                  # a Card subclass: atr + process()
    slot = VirtualSlot(card, reader=0)
    slot.insert()                      # connects (retrying until the driver listens), serves in a thread
    ...
    slot.remove()                      # closes the socket: the card is out

Every APDU is recorded in card.log. Its str() shows only command headers and lengths, never data bytes,
so a log can go into a failure message without revealing an access code.
"""
import socket
import struct
import threading
import time

HOST = "127.0.0.1"
PORTS = (35963, 35964)
READERS = ("Virtual PCD 00 00", "Virtual PCD 00 01")

CTRL_OFF, CTRL_ON, CTRL_RESET, CTRL_ATR = 0, 1, 2, 4


class PullCard(Exception):
    """Raised by Card.intercept to take the card out of the reader during a command.

    PullCard(): the command gets no answer (the driver then hands pcscd an empty response, and later
    commands fail until pcscd notices the card gone). PullCard(answer): answers first, then leaves."""

    def __init__(self, answer=None):
        super().__init__("card pulled")
        self.answer = answer


class Exchange:
    __slots__ = ("command", "response")

    def __init__(self, command, response):
        self.command = command
        self.response = response

    @property
    def header(self):
        return self.command[:4]

    @property
    def sw(self):
        return int.from_bytes(self.response[-2:], "big") if len(self.response) >= 2 else None

    def __repr__(self):
        # Data bytes may be codes or responses: only the header, lengths and the status word are shown.
        c = self.command
        s = c[:4].hex(" ").upper()
        if len(c) > 4:
            s += f" +{len(c) - 4} bytes"
        r = self.response
        if r is None:
            return s + " -> (pulled)"
        sw = r[-2:].hex().upper() if len(r) >= 2 else "?"
        return s + f" -> {sw}" + (f" +{len(r) - 2} bytes" if len(r) > 2 else "")


class ApduLog:
    """Thread-safe record of the exchanges a card saw. Redacted str(); raw bytes only on request."""

    def __init__(self):
        self._lock = threading.Lock()
        self._items = []

    def add(self, command, response):
        with self._lock:
            self._items.append(Exchange(bytes(command), None if response is None else bytes(response)))

    def clear(self):
        with self._lock:
            self._items.clear()

    def mark(self):
        """A position for since()."""
        with self._lock:
            return len(self._items)

    def since(self, mark=0):
        with self._lock:
            return list(self._items[mark:])

    def __len__(self):
        with self._lock:
            return len(self._items)

    def __iter__(self):
        return iter(self.since())

    def headers(self, mark=0):
        """Command headers (CLA INS P1 P2) as upper-case hex strings like "80240005": safe to print."""
        return [e.header.hex().upper() for e in self.since(mark)]

    def commands(self, mark=0):
        """Raw command APDUs. They may hold codes: compare them, never print them."""
        return [e.command for e in self.since(mark)]

    def count(self, header_prefix, mark=0):
        """Number of commands whose header starts with the given hex text, e.g. "8024" or "00A40400"."""
        return sum(1 for h in self.headers(mark) if h.startswith(header_prefix.upper().replace(" ", "")))

    def __str__(self):
        return "\n".join(repr(e) for e in self.since())

    __repr__ = __str__


class Card:
    """Base of every simulated card: an ATR and a command handler.

    Subclasses implement process(apdu) -> response bytes (data + SW1 SW2) and may extend power_on() /
    power_off() to drop volatile state (selection, pending challenge, security state).
    The framework holds card.lock while it calls into the card; tests that change state from their own
    thread while the card is inserted can take it too.
    """

    atr = b"\x3B\x00"

    def __init__(self):
        self.lock = threading.RLock()
        self.log = ApduLog()
        self.powered = False
        self.power_ups = 0
        self.resets = 0
        # intercept(command) -> None (answer normally), bytes (answer these instead) or raise PullCard.
        self.intercept = None

    def power_on(self):
        self.powered = True
        self.power_ups += 1

    def power_off(self):
        self.powered = False

    def reset(self):
        self.resets += 1
        self.power_on()

    def process(self, apdu):
        return b"\x6D\x00"

    def respond(self, apdu):
        with self.lock:
            try:
                resp = self.intercept(apdu) if self.intercept else None
                if resp is None:
                    resp = self.process(bytes(apdu))
            except PullCard as p:
                self.log.add(apdu, p.answer)
                raise
            self.log.add(apdu, resp)
            return resp


def _recv_exact(sock, n):
    buf = b""
    while len(buf) < n:
        # The driver writes length and payload separately: without quick acks every exchange
        # waits for the delayed-ack timer.
        try:
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_QUICKACK, 1)
        except OSError:
            pass
        chunk = sock.recv(n - len(buf))
        if not chunk:
            raise EOFError
        buf += chunk
    return buf


class VirtualSlot:
    """Puts a Card into one of the virtual readers.

    insert() connects to the driver's port and serves the card in a background thread. While inserted,
    a connection that the driver closes (pcscd stopped) is made again as soon as the port listens again,
    as a card left in a reader comes back when the service restarts. remove() takes the card out.
    """

    def __init__(self, card, reader=0, host=HOST, port=None):
        self.card = card
        self.reader = reader
        self.reader_name = READERS[reader]
        self.host = host
        self.port = port if port is not None else PORTS[reader]
        self._thread = None
        self._stop = threading.Event()
        self._connected = threading.Event()
        self._sock_lock = threading.Lock()
        self._sock = None
        self.pulled = threading.Event()
        self.connections = 0
        self.error = None
        # time.monotonic() of the last connection made and of the last removal (for reaction measurements)
        self.connected_at = None
        self.removed_at = None
        # What the driver asked of the card on this connection, and when it last did (for failure messages).
        self.heard_at = None
        self.atr_requests = 0

    def describe(self):
        """The card's side of the connection in words, for a failure message."""
        now = time.monotonic()
        if self._sock is None:
            left = f", the last closed {now - self.removed_at:.1f} s ago" if self.removed_at else ""
            return f"the card is not connected to {self.host}:{self.port} ({self.connections} connections{left})"
        heard = (f"the driver's last message {now - self.heard_at:.1f} s ago, {self.atr_requests} ATR requests"
                 if self.heard_at else "the driver has not written to it")
        return (f"the card's socket connected {now - self.connected_at:.1f} s ago (connection {self.connections}); "
                f"{heard}; {port_queue(self.port)}")

    @property
    def inserted(self):
        return self._thread is not None and self._thread.is_alive()

    @property
    def connected(self):
        return self._connected.is_set()

    def insert(self, timeout=10.0):
        """Starts serving; waits until the TCP connection to the driver stands (not until pcscd noticed)."""
        if self.inserted:
            raise RuntimeError(f"a card is already inserted in {self.reader_name}")
        self._stop.clear()
        self._connected.clear()
        self.pulled.clear()
        self._thread = threading.Thread(target=self._run, name=f"vcard-{self.reader}", daemon=True)
        self._thread.start()
        if not self._connected.wait(timeout):
            self.remove()
            raise TimeoutError(f"the virtual reader on {self.host}:{self.port} did not accept the card "
                               f"within {timeout:.1f} s (is pcscd with the vpcd driver running?)")
        return self

    def remove(self, timeout=5.0):
        """Takes the card out: closes the socket and ends the thread."""
        self._stop.set()
        with self._sock_lock:
            if self._sock is not None:
                self.removed_at = time.monotonic()
                try:
                    self._sock.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
        if self._thread is not None:
            self._thread.join(timeout)
            self._thread = None
        self._connected.clear()

    def _run(self):
        while not self._stop.is_set():
            try:
                sock = socket.create_connection((self.host, self.port), timeout=1.0)
            except OSError:
                self._stop.wait(0.05)
                continue
            sock.settimeout(None)
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            with self._sock_lock:
                if self._stop.is_set():
                    sock.close()
                    break
                self._sock = sock
            self.connections += 1
            self.connected_at = time.monotonic()
            self.heard_at = None
            self.atr_requests = 0
            self._connected.set()
            answered = False  # pulled after answering: the card is out once the socket is closed
            try:
                self._serve(sock)
            except PullCard as p:
                self._stop.set()
                answered = p.answer is not None
                if not answered:
                    # The driver waits for this command's answer and sees the card go only at the close
                    # below: whoever it then tells may look at once.
                    self._pulled()
            except (EOFError, OSError):
                pass
            except Exception as e:  # a fault in a simulator: keep it for the test to see
                self.error = e
                self._stop.set()
            finally:
                with self._sock_lock:
                    self._sock = None
                sock.close()
                with self.card.lock:
                    self.card.power_off()
            if answered:
                # Only now: a test woken by the answer could reach the driver while the socket still stood,
                # and its next command would then get an empty answer instead of failing.
                self._pulled()
            if not self._stop.is_set():
                self._stop.wait(0.05)

    def _pulled(self):
        self.removed_at = time.monotonic()
        self.pulled.set()

    def _serve(self, sock):
        card = self.card
        while True:
            (n,) = struct.unpack(">H", _recv_exact(sock, 2))
            payload = _recv_exact(sock, n) if n else b""
            self.heard_at = time.monotonic()
            if n == 1:
                ctrl = payload[0]
                with card.lock:
                    if ctrl == CTRL_OFF:
                        card.power_off()
                    elif ctrl == CTRL_ON:
                        card.power_on()
                    elif ctrl == CTRL_RESET:
                        card.reset()
                    elif ctrl == CTRL_ATR:
                        self.atr_requests += 1
                        atr = bytes(card.atr)
                        sock.sendall(struct.pack(">H", len(atr)) + atr)
                continue
            if n == 0:
                continue
            try:
                resp = bytes(card.respond(payload))
            except PullCard as p:
                if p.answer is not None:
                    sock.sendall(struct.pack(">H", len(p.answer)) + bytes(p.answer))
                raise
            sock.sendall(struct.pack(">H", len(resp)) + resp)


def port_queue(port):
    """What the kernel holds for the driver's listening port, in words: connections it completed that the
    driver has not accepted yet, and handshakes left half-open (its accept queue is full)."""
    try:
        with open("/proc/net/tcp") as f:
            rows = [line.split() for line in f.readlines()[1:]]
    except OSError:
        return "the driver's port cannot be looked at"
    local = [r for r in rows if int(r[1].split(":")[1], 16) == port]
    listening = [r for r in local if r[3] == "0A"]
    if not listening:
        return f"nothing listens on port {port}"
    waiting = int(listening[0][4].split(":")[1], 16)  # a listener's rx_queue: its accept queue
    half_open = sum(1 for r in local if r[3] == "03")
    return f"port {port}: {waiting} connections not accepted yet, {half_open} half-open"


def wait_until(predicate, timeout=5.0, interval=0.02):
    """Polls predicate() until it is true; returns its last value."""
    deadline = time.monotonic() + timeout
    while True:
        v = predicate()
        if v or time.monotonic() >= deadline:
            return v
        time.sleep(interval)
