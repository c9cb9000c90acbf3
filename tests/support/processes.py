"""Children of a test that never outlive it, a way to end them that always reaps, and the priority
the processes that carry a test's sound start at."""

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


# A desktop runs its sound server and players with the priority its realtime service grants;
# here, on a machine the rest of the suite keeps busy, an ordinary thread in the sound's path waits
# for a processor longer than the sound can wait now and then, and the break that leaves would be
# blamed on the recorder. So they start at SCHED_FIFO (below PipeWire's data threads' own), or
# failing that (a container can refuse realtime scheduling) the highest nice level, or failing
# that none.
_REALTIME_PRIORITY = "10"
_NICE_LEVEL = "-20"
_priority = None


def sound_priority_prefix():
    """The command prefix that starts a process in the sound's path at a high priority: what
    this machine allows, tried once."""
    global _priority
    if _priority is None:
        _priority = []
        for prefix, allowed in ((["chrt", "-f", _REALTIME_PRIORITY], ""),
                                (["nice", "-n", _NICE_LEVEL], _NICE_LEVEL)):
            try:
                tried = subprocess.run(prefix + ["nice"], stdin=subprocess.DEVNULL,
                                       capture_output=True, text=True, timeout=10)
            except OSError:
                continue
            # nice runs the command anyway when it may not raise the priority: ask it back.
            if tried.returncode == 0 and (not allowed or tried.stdout.strip() == allowed):
                _priority = prefix
                break
    return list(_priority)
