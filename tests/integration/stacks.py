"""Where each thread of a program under test is, for the message of a wait that timed out: a hang seen
once then says what the program waited on."""
import os
import shutil
import subprocess


def threads(pid):
    """gdb's first frames of each thread (more of the main thread's), or without gdb the kernel's wait
    channel of each thread."""
    tasks = f"/proc/{pid}/task"
    if not os.path.isdir(tasks):
        return "(the program has ended)"
    if shutil.which("gdb"):
        try:
            r = subprocess.run(["gdb", "-p", str(pid), "-batch", "-ex", "thread apply all bt 12",
                                "-ex", "thread apply 1 bt 60"], capture_output=True, text=True, timeout=120)
            frames = [line for line in r.stdout.splitlines() if line.startswith(("Thread ", "#"))]
            if frames:
                return "\n".join(frames)[-12000:]
        except subprocess.TimeoutExpired:
            pass
    out = []
    for tid in sorted(os.listdir(tasks)):
        def read(name):
            try:
                with open(f"{tasks}/{tid}/{name}") as f:
                    return f.read().strip()
            except OSError:
                return "?"
        out.append(f"{tid} {read('comm')}: {read('wchan')} (syscall {read('syscall').split(' ')[0]})")
    return "\n".join(out)
