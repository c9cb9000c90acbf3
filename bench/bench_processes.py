"""The bench's children: started so they die with it, reaped with wait4 for their CPU and
context switches; the log lines and the medians every part uses."""

import os
import signal
import statistics
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "tests", "support"))

from processes import die_with_parent  # noqa: E402

STARTED = time.monotonic()


def log(message):
    print("[%6.1f s] %s" % (time.monotonic() - STARTED, message), file=sys.stderr, flush=True)


def median(values):
    values = [v for v in values if v is not None]
    return statistics.median(values) if values else None


def spawn(args, **kwargs):
    kwargs.setdefault("stdin", subprocess.DEVNULL)
    kwargs.setdefault("stdout", subprocess.DEVNULL)
    kwargs.setdefault("stderr", subprocess.DEVNULL)
    die = die_with_parent(signal.SIGKILL)

    def prepare():
        die()
        # Started from a background job, SIGINT comes ignored; the recorders stop on it.
        signal.signal(signal.SIGINT, signal.SIG_DFL)
    return subprocess.Popen(args, preexec_fn=prepare, **kwargs)


def reap(process, timeout=20.0):
    """Waits for process with wait4; returns (seconds waited, rusage). Kills it after timeout."""
    start = time.monotonic()
    deadline = start + timeout
    while True:
        pid, status, usage = os.wait4(process.pid, os.WNOHANG)
        if pid == process.pid:
            process.returncode = os.waitstatus_to_exitcode(status)
            return time.monotonic() - start, usage
        if time.monotonic() > deadline:
            process.kill()
            _, status, usage = os.wait4(process.pid, 0)
            process.returncode = os.waitstatus_to_exitcode(status)
            return None, usage
        time.sleep(0.0002)


class SizeWatch(threading.Thread):
    """Notes every change of a file's size, with the time, for the first seconds of a run."""

    def __init__(self, path, seconds=60.0):
        super().__init__(daemon=True)
        self.path, self.seconds = path, seconds
        self.changes = []
        self.done = threading.Event()

    def run(self):
        end = time.monotonic() + self.seconds
        last = -1
        while not self.done.is_set() and time.monotonic() < end:
            try:
                size = os.stat(self.path).st_size
            except FileNotFoundError:
                size = -1
            if size != last:
                self.changes.append((time.monotonic(), size))
                last = size
            time.sleep(0.0003)

    def first_beyond(self, size):
        return next(((t, s) for t, s in self.changes if s > size), (None, None))


def cpu_of(args, **kwargs):
    p = spawn(args, **kwargs)
    wall_start = time.monotonic()
    _, usage = reap(p, timeout=300)
    if p.returncode != 0:
        raise RuntimeError("%s exited with %s" % (" ".join(args), p.returncode))
    return usage.ru_utime + usage.ru_stime, time.monotonic() - wall_start
