"""The utility under remote control (integ_faults) for the fault tests and the benchmarks: start it,
send it commands, wait for what it shows. Codes go to it on standard input and are never printed."""
import os
import queue
import subprocess
import threading
import time

import stacks

STATUS_NO_CARD = "<носитель не подключен>"


class AppGone(AssertionError):
    pass


class App:
    """integ_faults running; each output line is kept with the time it arrived."""

    def __init__(self, rig, *switches, env=None, preexec_fn=None):
        e = dict(os.environ)
        e.setdefault("QT_QPA_PLATFORM", "offscreen")
        e.update(env or {})
        self.proc = subprocess.Popen([str(rig.driver_path("faults")), *switches], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=e, bufsize=1,
                                     preexec_fn=preexec_fn)
        self.lines = []
        self._q = queue.Queue()
        self._err = []
        threading.Thread(target=self._pump, args=(self.proc.stdout, self._q), daemon=True).start()
        threading.Thread(target=self._pump, args=(self.proc.stderr, None), daemon=True).start()
        self.status = None
        self.readers = None
        self.dialog = None
        self.ready = False
        self.messages = []
        self.report = []

    def _pump(self, stream, q):
        for line in stream:
            if q is None:
                self._err.append(line)
            else:
                q.put(line.rstrip("\n"))
        if q is not None:
            q.put(None)

    def stderr(self):
        return "".join(self._err)[-3000:]

    def threads(self):
        return stacks.threads(self.proc.pid) if self.proc.poll() is None else "(the program has ended)"

    # --- reading ---

    def _take(self, line):
        self.lines.append(line)
        tag, _, rest = line.partition(" ")
        if tag == "STATUS":
            t, _, s = rest.partition(" ")
            self.status = tuple(s.split("\t"))
        elif tag == "READERS":
            t, _, s = rest.partition(" ")
            parts = s.split("\t")
            self.readers = (int(parts[0]), parts[1:])
        elif tag == "DIALOG":
            t, cls, state = rest.split(" ")
            self.dialog = cls if state == "open" else None
        elif tag == "READY":
            self.ready = rest.split(" ")[1] == "1"
        elif tag == "MESSAGE":
            t, _, m = rest.partition(" ")
            owner, _, text = m.partition(" ")
            icon, _, text = text.partition(": ")
            self.messages.append((owner, icon, text))
        elif tag == "REPORT":
            self.report.append(rest)

    def wait(self, predicate, timeout=15.0, what="the expected state"):
        """Reads output until predicate(self) holds; returns the line that made it hold."""
        if predicate(self):
            return None
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError(f"timed out waiting for {what}; status {self.status}, readers {self.readers}, "
                                     f"dialog {self.dialog}, messages {self.messages}\nlast output:\n"
                                     + "\n".join(self.lines[-25:]) + "\n" + self.stderr()
                                     + "\nthe program's threads:\n" + self.threads())
            try:
                line = self._q.get(timeout=left)
            except queue.Empty:
                continue
            if line is None:
                raise AppGone(f"the utility ended while waiting for {what} (exit {self.proc.wait()})\n{self.stderr()}")
            self._take(line)
            if predicate(self):
                return line

    def wait_status(self, type_text, pin=None, timeout=15.0):
        def ok(a):
            s = a.status
            return s is not None and s[0] == type_text and (pin is None or s[1] == pin)
        self.wait(ok, timeout, f"the display to show {type_text!r} {pin or ''}")
        return self.status

    def wait_dialog(self, cls, timeout=15.0):
        self.wait(lambda a: a.dialog == cls, timeout, f"dialog {cls}")

    def wait_ready(self, cls, timeout=15.0):
        """Until dialog cls shows with its OK button enabled (it may first wait for the token)."""
        self.wait(lambda a: a.dialog == cls and a.ready, timeout, f"dialog {cls} ready")

    def wait_closed(self, timeout=15.0):
        self.wait(lambda a: a.dialog is None, timeout, "the dialog to close")

    def wait_messages(self, n, timeout=15.0):
        self.wait(lambda a: len(a.messages) >= n, timeout, f"{n} message(s)")
        return self.messages

    def wait_done(self, cmd, timeout=30.0):
        self.wait(lambda a: bool(a.lines) and a.lines[-1] == "DONE " + cmd, timeout, f"command {cmd!r} to finish")

    # --- acting ---

    def send(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()

    def command(self, line, timeout=30.0):
        self.send(line)
        self.wait_done(line, timeout)

    def fill(self, *fields):
        """Types the three fields of the open code dialog (codes never appear in any output)."""
        self.proc.stdin.write("fill\n" + "".join(f + "\n" for f in fields))
        self.proc.stdin.flush()
        self.wait_done("fill")

    def quit(self, timeout=15.0):
        if self.proc.poll() is None:
            try:
                self.send("quit")
            except (BrokenPipeError, OSError):
                pass
            try:
                self.proc.wait(timeout)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self._close()
        return self.proc.returncode

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self._close()

    def _close(self):
        for s in (self.proc.stdin, self.proc.stdout, self.proc.stderr):
            try:
                s.close()
            except (OSError, ValueError):
                pass
