"""pcscd for the virtual readers, and the machine-wide lock that lets one user at a time drive them.

Only one pcscd can serve a socket path, and the virtual reader driver's ports are fixed. Inside
namespaces of our own (namespaces.py) a process has both to itself: RigLock is then a no-op unless asked
to be exclusive, and PcscdService always starts a pcscd of its own. Outside (the demo, or where no
namespaces can be made) the two virtual readers are shared by every user of the machine: whoever drives
them holds RigLock; PcscdService uses a running pcscd when it serves the virtual readers, starts one
otherwise, and stops only a pcscd it started itself.
"""
import errno
import fcntl
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time

import namespaces
import pcsc
from vpcd import READERS

LOCK_PATH = "/tmp/tarvik-vpcd.lock"
SOCKET_PATH = "/run/pcscd/pcscd.comm"
VPCD_CONF = "/etc/reader.conf.d/vpcd"
# Set in the environment of the lock holder's children, so that a helper program they start (the demo,
# another rig user) does not wait for a lock its own parent holds.
LOCK_HELD_ENV = "TARVIK_VPCD_LOCK_HELD"
# A folder in the environment: every pcscd the rig starts logs at debug level (no APDUs) into a file there,
# which is kept when it stops (scripts/soak-tests.sh -l keeps those of failed runs).
LOG_DIR_ENV = "TARVIK_PCSCD_LOG_DIR"


class RigLock:
    """Exclusive flock on LOCK_PATH, reentrant within one process.

    Inside namespaces of our own nothing is shared, and the lock is taken only when exclusive is set
    (a benchmark that wants no other rig user beside it)."""

    _depth = 0
    _fd = None

    def __init__(self, purpose="", timeout=900.0, on_wait=None, exclusive=False):
        self.purpose = purpose
        self.timeout = timeout
        self.on_wait = on_wait  # called once with the holder's description when the lock is busy
        self.exclusive = exclusive

    def acquire(self):
        cls = RigLock
        needed = self.exclusive or not namespaces.isolated()
        if cls._depth == 0 and needed and not os.environ.get(LOCK_HELD_ENV):
            fd = os.open(LOCK_PATH, os.O_RDWR | os.O_CREAT, 0o666)
            deadline = time.monotonic() + self.timeout
            while True:
                try:
                    fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
                    break
                except OSError as e:
                    if e.errno not in (errno.EWOULDBLOCK, errno.EAGAIN):
                        os.close(fd)
                        raise
                if self.on_wait is not None:
                    self.on_wait(self.holder())
                    self.on_wait = None
                if time.monotonic() >= deadline:
                    holder = self.holder()
                    os.close(fd)
                    raise TimeoutError(f"the virtual readers stayed busy for {self.timeout:.0f} s "
                                       f"({LOCK_PATH} held by: {holder or 'unknown'})")
                time.sleep(0.1)
            os.ftruncate(fd, 0)
            os.write(fd, f"{os.getpid()} {self.purpose}\n".encode())
            cls._fd = fd
            os.environ[LOCK_HELD_ENV] = str(os.getpid())
        cls._depth += 1
        return self

    def release(self):
        cls = RigLock
        if cls._depth == 0:
            return
        cls._depth -= 1
        if cls._depth == 0 and cls._fd is not None:
            os.environ.pop(LOCK_HELD_ENV, None)
            os.ftruncate(cls._fd, 0)
            fcntl.flock(cls._fd, fcntl.LOCK_UN)
            os.close(cls._fd)
            cls._fd = None

    @staticmethod
    def holder():
        try:
            with open(LOCK_PATH) as f:
                return f.read().strip()
        except OSError:
            return ""

    def __enter__(self):
        return self.acquire()

    def __exit__(self, *exc):
        self.release()


def pcscd_listening():
    """True when something accepts connections on pcscd's socket."""
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    try:
        s.settimeout(1.0)
        s.connect(SOCKET_PATH)
        return True
    except OSError:
        return False
    finally:
        s.close()


def _die_with_parent():
    # An orphaned pcscd would outlive a killed test run and could not be restarted by the next one.
    try:
        import ctypes
        ctypes.CDLL(None, use_errno=True).prctl(1, 15)  # PR_SET_PDEATHSIG, SIGTERM
    except Exception:
        pass


class RigUnavailable(RuntimeError):
    """pcscd or the virtual readers cannot be brought up on this machine."""


def reader_names(friendly_name):
    """The two readers pcscd makes of one vpcd configuration entry."""
    return (f"{friendly_name} 00 00", f"{friendly_name} 00 01")


class ReaderConf:
    """One more reader for the rig's pcscd: an IFD handler of one's own, as a reader configuration entry.

    pcscd loads libpath and opens the channel by device_name (any text the handler understands, e.g. a
    socket path) or, when device_name is None, by channel_id. pcscd lists it as "<friendly_name> 00 00"."""

    def __init__(self, friendly_name, libpath, device_name="/dev/null", channel_id=0):
        if '"' in friendly_name or "\n" in friendly_name:
            raise ValueError("a reader name without quotes and line breaks")
        self.friendly_name = friendly_name
        self.libpath = str(libpath)
        self.device_name = None if device_name is None else str(device_name)
        self.channel_id = channel_id

    def text(self):
        lines = [f'FRIENDLYNAME "{self.friendly_name}"']
        if self.device_name is not None:
            lines.append(f"DEVICENAME {self.device_name}")
        lines += [f"LIBPATH {self.libpath}", f"CHANNELID {self.channel_id:#x}"]
        return "\n".join(lines) + "\n"


class PcscdService:
    """Makes sure pcscd serves both virtual readers; remembers whether it started pcscd itself.

    A pcscd it starts reads its reader configuration from a folder of its own (pcscd --config): the
    virtual readers' entry of the system, under friendly_name when one is given ("Virtual Token" makes
    "Virtual Token 00 00" / "... 00 01"), and the extra_readers (ReaderConf). env: more environment for
    pcscd (an IFD handler runs inside pcscd and sees only pcscd's environment).
    Outside namespaces of our own, a pcscd already running is used as it is, which only works for the
    system's configuration: a friendly name, extra readers or env need a pcscd of our own."""

    def __init__(self, friendly_name=None, extra_readers=(), env=None):
        self.proc = None
        self.started = False  # this object has started a pcscd (it may since have been stopped)
        self.log_path = None
        self.log_kept = None  # the folder of LOG_DIR_ENV the log stays in
        self.purpose = ""  # who started it, the first line of a kept log
        self.friendly_name = friendly_name
        self.extra_readers = list(extra_readers)
        self.env = dict(env or {})
        self.readers = READERS if friendly_name is None else reader_names(friendly_name)
        self.extra_reader_names = []
        self._conf_dir = None

    @property
    def owned(self):
        return self.proc is not None

    @property
    def alive(self):
        """The pcscd this object started is running (whether or not its socket answers right now)."""
        return self.proc is not None and self.proc.poll() is None

    @property
    def customised(self):
        return self.friendly_name is not None or bool(self.extra_readers) or bool(self.env)

    def ensure(self, timeout=20.0):
        if pcscd_listening():
            # A running pcscd lists its configured readers at once; the vpcd ones or nothing.
            self.wait_readers(1.0 if self.customised else 5.0)
            return
        self.start(timeout)

    def start(self, timeout=20.0):
        if self.proc is not None and self.proc.poll() is None:
            raise RuntimeError("pcscd started by this rig is still running")
        if pcscd_listening():
            raise RigUnavailable("another pcscd is running; it is not ours to restart")
        exe = "/usr/sbin/pcscd"
        if not os.path.exists(exe):
            raise RigUnavailable("pcscd is not installed (Debian package pcscd)")
        if not os.path.exists("/usr/lib/pcsc/drivers/serial/libifdvpcd.so"):
            raise RigUnavailable("the virtual reader driver is not installed (Debian package vsmartcard-vpcd)")
        # Never with APDU logging, which would record access codes.
        args = [exe, "--foreground", "--config", self._write_config()]
        self.log_kept = os.environ.get(LOG_DIR_ENV) or None
        if self.log_kept:
            os.makedirs(self.log_kept, exist_ok=True)
            args.append("--debug")
        fd, self.log_path = tempfile.mkstemp(prefix=f"tarvik-pcscd-{os.getpid()}-", suffix=".log",
                                             dir=self.log_kept)
        if self.log_kept:
            os.write(fd, f"# {self.purpose}\n".encode())
        self.proc = subprocess.Popen(args, stdout=fd, stderr=subprocess.STDOUT,
                                     stdin=subprocess.DEVNULL, start_new_session=True,
                                     preexec_fn=_die_with_parent, env={**os.environ, **self.env})
        os.close(fd)
        self.started = True
        deadline = time.monotonic() + timeout
        while not pcscd_listening():
            if self.proc.poll() is not None:
                log = self.log_tail()
                self.proc = None
                self._clean_files()
                raise RigUnavailable(f"pcscd exited at start: {log}")
            if time.monotonic() >= deadline:
                log = self.log_tail()
                self.stop()
                raise RigUnavailable(f"pcscd did not open {SOCKET_PATH} within {timeout:.0f} s: {log}")
            time.sleep(0.05)
        try:
            self.wait_readers(max(1.0, deadline - time.monotonic()))
        except RigUnavailable as e:
            log = self.log_tail()
            self.stop()
            raise RigUnavailable(f"{e}; pcscd said: {log}") from None

    def _write_config(self):
        if self._conf_dir is None:
            self._conf_dir = tempfile.mkdtemp(prefix="tarvik-readers-")
        lines = []
        with open(VPCD_CONF) as f:
            for line in f:
                if line.split()[:1] == ["FRIENDLYNAME"] and self.friendly_name is not None:
                    line = f'FRIENDLYNAME "{self.friendly_name}"\n'
                lines.append(line)
        with open(os.path.join(self._conf_dir, "vpcd"), "w") as f:
            f.writelines(lines)
        for i, r in enumerate(self.extra_readers):
            with open(os.path.join(self._conf_dir, f"extra{i}"), "w", errors="surrogateescape") as f:
                f.write(r.text() if isinstance(r, ReaderConf) else str(r))
        return self._conf_dir

    def _extra_names(self):
        names = []
        for r in self.extra_readers:
            if isinstance(r, ReaderConf):
                names.append(r.friendly_name)
            else:
                for line in str(r).splitlines():
                    if line.split()[:1] == ["FRIENDLYNAME"]:
                        names.append(line.split(None, 1)[1].strip().strip('"'))
        return names

    def wait_readers(self, timeout=20.0):
        deadline = time.monotonic() + timeout
        seen = []
        err = None
        while True:
            try:
                with pcsc.Context() as ctx:
                    seen = ctx.readers()
                extra = [[r for r in seen if r.startswith(name + " ")] for name in self._extra_names()]
                if all(r in seen for r in self.readers) and all(extra):
                    self.extra_reader_names = [found[0] for found in extra]
                    return
            except pcsc.PcscError as e:
                err = e
            if time.monotonic() >= deadline:
                raise RigUnavailable(f"pcscd does not list the readers {list(self.readers) + self._extra_names()} "
                                     f"within {timeout:.0f} s "
                                     f"(listed: {seen}; {err or 'no error'})")
            time.sleep(0.05)

    def stop(self, timeout=10.0, sig=signal.SIGTERM):
        """Stops the pcscd this object started (by its pid, with sig: SIGKILL leaves its files behind as a
        crash does); does nothing to any other."""
        if self.proc is None:
            return
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
            try:
                self.proc.wait(timeout)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(timeout)
        self.proc = None
        deadline = time.monotonic() + timeout
        while pcscd_listening() and time.monotonic() < deadline:
            time.sleep(0.05)
        self._clean_files()

    def _clean_files(self):
        if self.log_path and not self.log_kept:
            try:
                os.unlink(self.log_path)
            except OSError:
                pass
            self.log_path = None
        if self._conf_dir:
            shutil.rmtree(self._conf_dir, ignore_errors=True)
            self._conf_dir = None

    def log_tail(self, n=2000):
        try:
            with open(self.log_path, errors="replace") as f:
                return f.read()[-n:]
        except (OSError, TypeError):
            return ""
