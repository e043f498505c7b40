"""The fixture of every integration test: pcscd with the two virtual readers, simulated tokens in them,
the C++ driver programs, and a PC/SC client acting as another program on the same token.

    from rig import RigTestCase
    import tokens

    class TestSomething(RigTestCase):
        def test_pin_change(self):
            card = self.rig.insert(tokens.Tx742(), reader=0)    # waits until pcscd sees it
            out = self.rig.run_driver("card_layer", "--case", "x", env={...})
            self.assertEqual(out.returncode, 0, out.stderr)
            self.assertTrue(card.pin_is("5678"))

Importing this module moves the process into mount, network and PID namespaces of its own
(namespaces.py: it re-executes itself there once), so that its pcscd, its virtual readers and
everything it starts are its own and test processes run side by side; the machine's pcscd is never
used. RigTestCase starts that pcscd in setUpClass and stops it in tearDownClass, and takes every card
out after each test. Rig can also be used alone as a context manager.

Where no namespaces can be made, the process says so once and stays where it is: the rig then holds the
machine-wide lock from start to stop (other worktrees' tests run on the same machine), uses a running
pcscd or starts one, and stops only the pcscd it started. TARVIK_RIG_NAMESPACES=shared in the
environment asks for that mode.

When the rig cannot come up, the tests fail in CI (CI=true) and are skipped elsewhere.
"""
import os
import signal
import subprocess
import sys
import time
import unittest
from pathlib import Path

_here = Path(__file__).resolve().parent
_sim = _here.parent / "sim"
if str(_sim) not in sys.path:
    sys.path.insert(0, str(_sim))

import namespaces  # noqa: E402

namespaces.enter()

import pcsc  # noqa: E402
import pcscd_ctl  # noqa: E402
import vpcd  # noqa: E402
from pcscd_ctl import ReaderConf  # noqa: E402,F401

READERS = vpcd.READERS
SOURCE_DIR = Path(os.environ.get("TARVIK_SOURCE_DIR", _here.parent.parent))
BUILD_DIR = Path(os.environ.get("TARVIK_BUILD_DIR", SOURCE_DIR / "build"))
IN_CI = os.environ.get("CI", "").lower() in ("1", "true", "yes")


class Rig:
    """pcscd + virtual readers + simulated cards (under the rig lock where the machine is shared)."""

    def __init__(self, purpose=None, lock_timeout=900.0, friendly_name=None, extra_readers=(), pcscd_env=None,
                 exclusive=False):
        """friendly_name: None for the readers "Virtual PCD 00 00" / "Virtual PCD 00 01"; another name
        (e.g. "Virtual Token") serves the same two virtual readers under that name (a test of
        reader-name dependent behaviour).
        extra_readers: more readers for the rig's pcscd, each a ReaderConf (an IFD handler .so of one's
        own) or the text of a reader configuration entry; their names are in extra_readers once started.
        pcscd_env: more environment for pcscd (and so for the IFD handlers it loads).
        exclusive: hold the machine-wide lock even inside namespaces of our own (a benchmark that wants
        no other rig user beside it).
        A name, extra readers or pcscd_env need a pcscd of the rig's own: where the machine's pcscd is
        shared and already runs, the rig is unavailable."""
        self.purpose = purpose or " ".join(sys.argv)
        self._lock = pcscd_ctl.RigLock(self.purpose, lock_timeout, exclusive=exclusive)
        self.service = pcscd_ctl.PcscdService(friendly_name, extra_readers, pcscd_env)
        self.service.purpose = self.purpose
        self.readers = self.service.readers
        self.slots = [None, None]
        self._ctx = None
        self._reactions = []  # seconds pcscd took to see each card go in or out

    @property
    def extra_readers(self):
        """The names pcscd lists for the extra readers, in their order (once started)."""
        return list(self.service.extra_reader_names)

    def _index(self, reader):
        return reader if isinstance(reader, int) else self.readers.index(reader)

    def name(self, reader):
        """The reader's name (reader given by index or name)."""
        return self.readers[self._index(reader)]

    # --- life ---

    def start(self):
        self._lock.acquire()
        try:
            self.service.ensure()
            for r in self.readers:
                # A card left by a crashed run of someone else would confuse every expectation.
                self.ctx.wait_state(r, present=False, timeout=5.0)
        except BaseException:
            self.service.stop()
            self._lock.release()
            raise
        return self

    def stop(self):
        try:
            self.remove_all()
            self._close_ctx()
            self.service.stop()
        finally:
            self._lock.release()

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    @property
    def ctx(self):
        """A PC/SC context of the test process (re-established after a pcscd restart)."""
        if self._ctx is None:
            self._ctx = pcsc.Context()
        return self._ctx

    def _close_ctx(self):
        if self._ctx is not None:
            try:
                self._ctx.close()
            except Exception:
                pass
            self._ctx = None

    # --- cards ---

    def insert(self, card, reader=0, wait=True, timeout=None):
        """Puts a simulated card into a reader (index 0/1 or name); with wait, returns once pcscd reports
        it present with its ATR. Returns the card. timeout: see reaction_limit()."""
        timeout = timeout or self.reaction_limit()
        i = self._index(reader)
        if self.slots[i] is not None and self.slots[i].inserted:
            raise RuntimeError(f"{self.readers[i]} already holds a card")
        # pcscd polls the driver: it may still show the card taken out a moment ago. Put in now, this card
        # would take the other's place unseen (no removal, no insertion to tell the programs), and a wait
        # for "present" would pass on what is shown of the other.
        events = self._wait_shown_empty(i, timeout)
        slot = vpcd.VirtualSlot(card, i)
        slot.reader_name = self.readers[i]
        slot.insert(timeout)
        self.slots[i] = slot
        if wait:
            self._wait(i, slot, present=True, atr=bytes(card.atr), timeout=timeout, events=events)
        return card

    def remove(self, reader=0, wait=True, timeout=None):
        """Takes the card out of a reader; with wait, returns once pcscd reports the reader empty."""
        timeout = timeout or self.reaction_limit()
        i = self._index(reader)
        slot = self.slots[i]
        events = self._shown_events(i) if wait and slot is not None else None
        if slot is not None:
            slot.remove()
            self.slots[i] = None
        if wait:
            self._wait(i, slot, present=False, timeout=timeout, events=events)

    def remove_all(self):
        shown = [self._shown_events(i) if slot is not None else None for i, slot in enumerate(self.slots)]
        for i, slot in enumerate(self.slots):
            if slot is not None:
                slot.remove()
                self.slots[i] = None
        if self.service_running():
            for r, events in zip(self.readers, shown):
                try:
                    self.ctx.wait_state(r, present=False, timeout=5.0, events=events)
                except (TimeoutError, pcsc.PcscError):
                    pass

    def _wait_shown_empty(self, i, timeout):
        """Waits until pcscd shows reader i empty; returns its event count then (None without a pcscd)."""
        if not self.service_running():
            return None
        try:
            self.ctx.wait_state(self.readers[i], present=False, timeout=timeout)
        except TimeoutError as e:
            raise TimeoutError(f"{e}, before a card went in") from None
        except pcsc.PcscError:
            return None
        return self.ctx.events(self.readers[i])

    def _shown_events(self, i):
        """The event count while pcscd shows a card in reader i (its removal is still to be counted)."""
        try:
            ev, _ = self.ctx.state(self.readers[i])
        except pcsc.PcscError:
            return None
        return ev >> 16 if ev & pcsc.SCARD_STATE_PRESENT else None

    def reaction_limit(self):
        """How long a wait for pcscd to see a card go in or out lasts: 20 times the longest it has taken
        for this rig so far, and at least 10 s (it polls the driver every 0.4 s)."""
        return max(10.0, 20 * max(self._reactions, default=0.0))

    def _wait(self, i, slot, timeout, **kw):
        start = time.monotonic()
        try:
            self.ctx.wait_state(self.readers[i], timeout=timeout, **kw)
        except TimeoutError as e:
            seen = sorted(self._reactions)
            earlier = (f"pcscd saw this rig's {len(seen)} earlier cards go in or out within {seen[-1]:.2f} s "
                       f"(median {seen[len(seen) // 2]:.2f} s)" if seen else "no earlier card was seen")
            raise TimeoutError(f"{e}; {slot.describe() if slot else 'no card was in it'}; {earlier}") from None
        self._reactions.append(time.monotonic() - start)

    def slot(self, reader=0):
        return self.slots[self._index(reader)]

    def card(self, reader=0):
        s = self.slot(reader)
        return s.card if s else None

    def wait_present(self, reader=0, timeout=10.0):
        return self.ctx.wait_state(self.readers[self._index(reader)], present=True, timeout=timeout)

    def wait_absent(self, reader=0, timeout=10.0):
        self.ctx.wait_state(self.readers[self._index(reader)], present=False, timeout=timeout)

    # --- another program on the same token ---

    def reset_card(self, reader=0):
        """Resets the token from this process's own PC/SC connection (a different client of pcscd than
        the program under test)."""
        pcsc.reset_card(self.readers[self._index(reader)])

    def reset_card_from_other_process(self, reader=0):
        """The same from a separate process."""
        r = subprocess.run([sys.executable, str(_sim / "pcsc.py"), "reset", self.readers[self._index(reader)]],
                           capture_output=True, text=True, timeout=30)
        if r.returncode != 0:
            raise RuntimeError(f"reset from another process failed: {r.stderr.strip()}")

    def hold_exclusive(self, reader=0):
        """An exclusive connection to the token (use as a context manager; disconnect releases it)."""
        return pcsc.open_handle(self.readers[self._index(reader)], pcsc.SCARD_SHARE_EXCLUSIVE)

    def hold_transaction(self, reader=0):
        """A shared connection inside a transaction; end it with .end() and .disconnect()."""
        h = pcsc.open_handle(self.readers[self._index(reader)])
        try:
            h.begin()
        except BaseException:
            h.disconnect()
            raise
        return h

    def hold_in_other_process(self, reader=0, seconds=5.0, transaction=False, interpreter=sys.executable):
        """Another process holding the token (exclusive or in a transaction) for a while; returns the
        Popen once it holds it. Wait for it or let it end by itself. interpreter: the Python it runs under
        (a link of another name names the holder so)."""
        args = [str(interpreter), str(_sim / "pcsc.py"), "hold", self.readers[self._index(reader)], str(seconds)]
        if transaction:
            args.append("--transaction")
        p = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        line = p.stdout.readline()
        if line.strip() != "held":
            p.wait(10)
            raise RuntimeError(f"the holding process failed: {p.stderr.read().strip()}")
        return p

    # --- the service ---

    def service_running(self):
        return pcscd_ctl.pcscd_listening()

    def require_own_pcscd(self):
        """For tests that stop and start the service: they need the pcscd the rig started."""
        if not self.service.owned:
            msg = "pcscd was running before the rig and is not ours to stop"
            if IN_CI:
                raise AssertionError(msg)
            raise unittest.SkipTest(msg)

    def stop_pcscd(self, sig=signal.SIGTERM):
        """Stops the rig's own pcscd with sig (SIGKILL: as if it crashed)."""
        self.require_own_pcscd()
        self._close_ctx()
        self.service.stop(sig=sig)

    def start_pcscd(self):
        """Starts pcscd again after stop_pcscd(); cards still inserted reconnect by themselves."""
        self.service.start()

    def restart_pcscd(self):
        self.stop_pcscd()
        self.start_pcscd()

    # --- programs under test ---

    def driver_path(self, name):
        """Path of a built program: integ_<name> (tests/integration driver), or a plain program name
        (e.g. "tokarix-pin-tool") found under the build directory."""
        candidates = [f"integ_{name}", name] if not name.startswith("integ_") else [name]
        for c in candidates:
            for sub in ("tests", "tests/integration", "src", "tools", ""):
                p = BUILD_DIR / sub / c
                if p.is_file() and os.access(p, os.X_OK):
                    return p
        raise FileNotFoundError(f"program {name!r} is not built under {BUILD_DIR}")

    def run_driver(self, name, *args, env=None, timeout=120, input=None):
        """Runs a built program with extra environment; returns subprocess.CompletedProcess with text
        stdout/stderr. The programs must never print access codes, and neither may the test."""
        e = dict(os.environ)
        e.setdefault("QT_QPA_PLATFORM", "offscreen")
        if env:
            e.update({k: str(v) for k, v in env.items()})
        return subprocess.run([str(self.driver_path(name)), *map(str, args)], env=e, capture_output=True,
                              text=True, timeout=timeout, input=input)

    def start_driver(self, name, *args, env=None):
        """Starts a built program without waiting (for window tests that act while it runs)."""
        e = dict(os.environ)
        e.setdefault("QT_QPA_PLATFORM", "offscreen")
        if env:
            e.update({k: str(v) for k, v in env.items()})
        return subprocess.Popen([str(self.driver_path(name)), *map(str, args)], env=e, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True)


def start_rig(purpose, friendly_name=None, **kw):
    """Starts a Rig (keywords as Rig's); an unavailable rig is a failure in CI and a skip elsewhere."""
    try:
        return Rig(purpose, friendly_name=friendly_name, **kw).start()
    except (pcscd_ctl.RigUnavailable, OSError, pcsc.PcscError, TimeoutError) as e:
        if IN_CI:
            raise
        raise unittest.SkipTest(f"virtual token rig unavailable: {e}")


class RigTestCase(unittest.TestCase):
    """Base class: self.rig (class-wide: pcscd of its own, or the lock held, for the class), cards taken out
    after each test."""

    rig = None
    reader_friendly_name = None  # e.g. "Virtual Token": the readers get that name (see Rig)
    extra_readers = ()  # ReaderConf entries: readers of one's own beside the virtual ones (see Rig)
    pcscd_env = None  # more environment for the rig's pcscd

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.rig = start_rig(f"{cls.__module__}.{cls.__name__} (pid {os.getpid()})", cls.reader_friendly_name,
                            extra_readers=cls.extra_readers, pcscd_env=cls.pcscd_env)
        cls.addClassCleanup(cls.rig.stop)

    def setUp(self):
        super().setUp()
        self.addCleanup(self._cleanup_cards)

    def _cleanup_cards(self):
        # A test that stopped the service (or saw it die): bring it back for the next one. Asked of the
        # process, not of the socket: a loaded pcscd can leave a connection unanswered for a moment.
        if self.rig.service.started and not self.rig.service.alive:
            self.rig.start_pcscd()
        self.rig.remove_all()

    def insert(self, card, reader=0, **kw):
        return self.rig.insert(card, reader, **kw)
