"""A PC/SC service of one's own: runs a program in mount and network namespaces of its own.

pcscd's socket path (/run/pcscd/pcscd.comm) and the virtual reader driver's TCP ports are fixed, so two
pcscds with virtual readers cannot share one machine. Inside these namespaces /run/pcscd is an empty
tmpfs and the loopback is a private one: a pcscd started there, the simulated cards and every client
started there see only each other, and the machine's own pcscd and /run/pcscd are not touched. USB
devices are hidden as well, so that such a pcscd never claims a real reader. The X servers' socket
folder is a private one too: an X server started with -displayfd picks its display by its abstract
socket, which is per network namespace, and would otherwise replace the socket file of a server of the
same number outside.

    enter()                                  # re-executes this process inside (once); returns the mode
    python3 namespaces.py -- CMD [ARG...]    # runs a command inside (where none can be made: as it is)
    python3 namespaces.py --probe            # prints the mode namespaces can be made in, or fails

Root gets plain namespaces; anyone else a user namespace mapping them to root in it. Where neither can
be made (a container without the capability, user namespaces disabled) enter() leaves the process where
it is, marks it "shared" and says so once; the rig then uses the machine's pcscd under its machine-wide
lock. The first process inside is a small keeper (a child subreaper): when the program ends, whatever
it left running inside is ended too.

No PID namespace: an X server decides by the process ids in the lock files of /tmp whether a display is
taken, and would take (and at its exit remove) another one's display whose server it cannot see.
"""
import ctypes
import fcntl
import os
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile

# "root" or "user" inside namespaces of our own, "shared" where none could be made; unset outside.
ENV = "TARVIK_RIG_NAMESPACES"
RUN_DIR = "/run/pcscd"
USB_DIR = "/dev/bus/usb"
X11_DIR = "/tmp/.X11-unix"

_MS_BIND = 0x1000
_MS_REC = 0x4000
_MNT_DETACH = 2
_SIOCGIFFLAGS = 0x8913
_SIOCSIFFLAGS = 0x8914
_IFF_UP = 0x1


def mode():
    """The mode of this process: "root", "user", "shared", or None when enter() has not run."""
    return os.environ.get(ENV) or None


def isolated():
    """True inside namespaces of our own (a pcscd there is ours alone)."""
    return mode() in ("root", "user")


def _unshare_args(m):
    args = [shutil.which("unshare") or "/usr/bin/unshare", "--mount", "--net"]
    if m == "user":
        args += ["--user", "--map-root-user"]
    return args


def probe():
    """The mode namespaces can be made in here ("root" / "user"), or (None, reason)."""
    if not shutil.which("unshare"):
        return None, "unshare is not installed"
    reason = "unknown"
    for m in (("root", "user") if os.geteuid() == 0 else ("user",)):
        try:
            r = subprocess.run([*_unshare_args(m), sys.executable, os.path.abspath(__file__), "--inside", m, "--",
                                "true"], capture_output=True, text=True, timeout=30)
        except (OSError, subprocess.TimeoutExpired) as e:
            reason = str(e)
            continue
        if r.returncode == 0:
            return m, ""
        reason = (r.stderr.strip().splitlines() or [f"exit status {r.returncode}"])[-1]
    return None, reason


def _stay_shared(reason):
    os.environ[ENV] = "shared"
    print(f"rig: no namespaces of our own here ({reason}); the tests share the machine's pcscd and wait "
          f"for each other", file=sys.stderr, flush=True)


def enter():
    """Re-executes the running Python program inside namespaces of its own, unless it already runs inside
    (or in a process marked shared). Returns the mode; never returns in the process that re-executes."""
    if mode():
        return mode()
    m, reason = probe()
    if m is None:
        _stay_shared(reason)
        return "shared"
    sys.stdout.flush()
    sys.stderr.flush()
    argv = [sys.executable, *sys.orig_argv[1:]]
    os.execv(_unshare_args(m)[0], [*_unshare_args(m), sys.executable, os.path.abspath(__file__), "--inside", m,
                                   "--", *argv])


def _libc():
    return ctypes.CDLL(None, use_errno=True)


def _check(rc, what):
    if rc != 0:
        e = ctypes.get_errno()
        raise OSError(e, f"{what}: {os.strerror(e)}")


def _mount(source, target, fstype, flags=0, data=None):
    _check(_libc().mount(source.encode(), target.encode(), fstype.encode() if fstype else None, flags,
                         data.encode() if data else None), f"mount {target}")


def _tmpfs(target):
    _mount("tmpfs", target, "tmpfs", 0, "mode=0755")


def _private_run_pcscd():
    """An empty tmpfs on /run/pcscd, without creating anything in the machine's /run."""
    if os.path.isdir(RUN_DIR):
        _tmpfs(RUN_DIR)
        return
    # No /run/pcscd to mount on: a tmpfs replaces /run, and every entry of the machine's /run is bound
    # back into it, beside a new empty pcscd folder.
    keep = tempfile.mkdtemp(prefix="tarvik-run-")
    try:
        _mount("/run", keep, None, _MS_BIND | _MS_REC)
        _tmpfs("/run")
        for name in os.listdir(keep):
            src, dst = os.path.join(keep, name), os.path.join("/run", name)
            if os.path.islink(src):
                os.symlink(os.readlink(src), dst)
                continue
            if os.path.isdir(src):
                os.mkdir(dst)
            else:
                open(dst, "w").close()
            _mount(src, dst, None, _MS_BIND | _MS_REC)
        os.mkdir(RUN_DIR, 0o755)
        _check(_libc().umount2(keep.encode(), _MNT_DETACH), f"umount {keep}")
    finally:
        os.rmdir(keep)


def _loopback_up():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        flags = struct.unpack("16sH", fcntl.ioctl(s, _SIOCGIFFLAGS, struct.pack("16sH22x", b"lo", 0))[:18])[1]
        fcntl.ioctl(s, _SIOCSIFFLAGS, struct.pack("16sH22x", b"lo", flags | _IFF_UP))


def _setup():
    _private_run_pcscd()
    _loopback_up()
    if os.path.isdir(USB_DIR):
        _tmpfs(USB_DIR)
    os.makedirs(X11_DIR, mode=0o1777, exist_ok=True)
    _mount("tmpfs", X11_DIR, "tmpfs", 0, "mode=1777")


def _children():
    try:
        with open(f"/proc/self/task/{os.getpid()}/children") as f:
            return [int(p) for p in f.read().split()]
    except OSError:
        return []


def _keep(argv):
    """Runs argv as a child; passes signals on; exits with its status once it and everything it left
    behind (orphans come to this process, a child subreaper) are gone."""
    _check(_libc().prctl(36, 1, 0, 0, 0), "PR_SET_CHILD_SUBREAPER")
    # The program ends with this keeper, should the keeper be killed.
    child = subprocess.Popen(argv, preexec_fn=lambda: _libc().prctl(1, signal.SIGTERM, 0, 0, 0))
    for s in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP, signal.SIGQUIT):
        signal.signal(s, lambda n, _f: child.send_signal(n) if child.returncode is None else None)
    code = None
    while code is None:
        try:
            pid, status = os.wait()
        except ChildProcessError:
            return 1
        if pid == child.pid:
            child.returncode = code = os.waitstatus_to_exitcode(status)
    # Leftovers: killed, and their own children (given to us as they are orphaned) in the next round.
    while True:
        left = _children()
        if not left:
            break
        for pid in left:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        for _ in left:
            try:
                os.wait()
            except ChildProcessError:
                break
    return code if code >= 0 else 128 - code


def main(argv):
    if argv[:1] == ["--probe"]:
        m, reason = probe()
        print(m or f"none: {reason}")
        return 0 if m else 1
    if argv[:1] == ["--inside"] and argv[2:3] == ["--"]:
        try:
            _setup()
        except OSError as e:
            print(f"namespaces: {e}", file=sys.stderr)
            return 125
        os.environ[ENV] = argv[1]
        return _keep(argv[3:])
    if argv[:1] == ["--"] and len(argv) > 1:
        if mode():
            os.execvp(argv[1], argv[1:])
        m, reason = probe()
        if m is None:
            _stay_shared(reason)
            os.execvp(argv[1], argv[1:])
        os.execv(_unshare_args(m)[0], [*_unshare_args(m), sys.executable, os.path.abspath(__file__), "--inside", m,
                                       "--", *argv[1:]])
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
