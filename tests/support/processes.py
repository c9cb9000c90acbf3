"""Children of a test that never outlive it, and a way to end them that always reaps."""

import ctypes
import signal
import subprocess

_PR_SET_PDEATHSIG = 1
_libc = ctypes.CDLL(None, use_errno=True)


def die_with_parent(sig=signal.SIGTERM):
    """A preexec_fn: the child gets sig when the test process dies, even by SIGKILL (a ctest
    timeout), so no server or player outlives the test that started it."""
    def arm():
        _libc.prctl(_PR_SET_PDEATHSIG, int(sig), 0, 0, 0)
    return arm


def end_process(process, sig=signal.SIGTERM, grace=5.0):
    """Asks process to end with sig (None: it was already asked), then SIGKILLs it; reaps it."""
    if process is None:
        return
    if process.poll() is None and sig is not None:
        try:
            process.send_signal(sig)
        except ProcessLookupError:
            pass
    try:
        process.wait(timeout=grace)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait(timeout=10)
