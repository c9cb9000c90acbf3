"""Runs the shipped micgrab against the scripted capture device in tests/fake_openal.

Each run gets a fresh working directory and a pipe as standard input whose write end only the
fake holds, so the "key press" (event key@N) arrives exactly after the Nth sample-count query.
"""
import dataclasses
import os
import resource
import signal
import subprocess
import tempfile
import time
import unittest

MICGRAB = os.environ["MICGRAB"]
# The same sources built with a WAV size limit of a few blocks (tests/micgrab_blackbox).
MICGRAB_SMALL_LIMIT = os.environ.get("MICGRAB_SMALL_LIMIT")
FAKE_OPENAL_DIR = os.environ["FAKE_OPENAL_DIR"]

BLOCK_FRAMES = 2205
BLOCK_BYTES = 4410
CAPTURE_SAMPLES = "0x312"
CONNECTED = "0x313"


@dataclasses.dataclass
class Run:
    returncode: int
    stdout: bytes
    stderr: bytes
    calls: list  # one string per OpenAL call, as the fake logged it
    capture: bytes  # Capture.wav after the run, None when there is no such file
    seconds: float
    workdir: str

    def left_behind(self):
        return sorted(os.listdir(self.workdir))

    def named(self, function):
        return [call for call in self.calls if call.startswith(function + "(")]

    def queries(self, param=CAPTURE_SAMPLES):
        return [call for call in self.named("alcGetIntegerv") if f", {param}, " in call]

    def stderr_lines(self):
        return self.stderr.decode().splitlines()


def _prepare_child(file_size_limit, ignored_signals):
    def apply():
        # As `ulimit -f` sets it: SIGXFSZ keeps its default action, which would kill micgrab.
        if file_size_limit is not None:
            resource.setrlimit(resource.RLIMIT_FSIZE, (file_size_limit, file_size_limit))
        for sig in ignored_signals:
            signal.signal(sig, signal.SIG_IGN)
    return apply


class MicgrabCase(unittest.TestCase):
    def setUp(self):
        scratch = tempfile.TemporaryDirectory(prefix="micgrab-")
        self.addCleanup(scratch.cleanup)
        self.scratch = scratch.name
        self.runs = 0

    def run_micgrab(self, *args, devices=("Mic A", "Mic B"), default="Mic A", open_fails=False,
                    counts="", events=(), hang=None, disconnect_ext=True, system_events=False,
                    typed_ahead=b"",
                    stdin_devnull=False, file_size_limit=None, prepare=None, stall_ms=None,
                    timeout=10, ignored_signals=(), during=None, stdout=subprocess.PIPE,
                    program=MICGRAB, wrapper=None):
        """Runs micgrab in a fresh working directory, handed to prepare() first.

        devices/default None mean the library answers NULL; counts uses the fake's syntax
        ("2205,2206x3") or a list of numbers; events are strings like "key@3". The run starts with
        ignored_signals ignored, as nohup or a shell's background job start it, and under
        the command line wrapper(workdir) returns, when given (one that runs micgrab, such as
        strace's); during(process)
        is called while it runs. stdout other than a pipe read to the end (a descriptor, a file)
        leaves the run's stdout empty."""
        self.runs += 1
        workdir = os.path.join(self.scratch, f"work{self.runs}")
        os.mkdir(workdir)
        self.log = os.path.join(self.scratch, f"openal{self.runs}.log")
        if prepare:
            prepare(workdir)
        env = {k: v for k, v in os.environ.items() if not k.startswith("FAKE_OPENAL_")}
        env["LD_LIBRARY_PATH"] = FAKE_OPENAL_DIR
        env["FAKE_OPENAL_LOG"] = self.log
        if devices is not None:
            # A name may hold a newline: the names are then parted by a byte none of them holds.
            env["FAKE_OPENAL_SEPARATOR"] = "\x1f"
            env["FAKE_OPENAL_DEVICES"] = "\x1f".join(devices)
        if default is not None:
            env["FAKE_OPENAL_DEFAULT"] = default
        if open_fails:
            env["FAKE_OPENAL_OPEN"] = "fail"
        if not disconnect_ext:
            env["FAKE_OPENAL_DISCONNECT_EXT"] = "absent"
        if system_events:
            env["FAKE_OPENAL_SYSTEM_EVENTS"] = "present"
        if not isinstance(counts, str):
            counts = ",".join(str(count) for count in counts)
        env["FAKE_OPENAL_COUNTS"] = counts
        env["FAKE_OPENAL_EVENTS"] = ",".join(events)
        if hang:
            env["FAKE_OPENAL_HANG"] = hang
        if stall_ms is not None:
            env["FAKE_OPENAL_STALL_MS"] = str(stall_ms)

        read_end, write_end = os.pipe()
        try:
            os.write(write_end, typed_ahead)
            env["FAKE_OPENAL_KEY_FD"] = str(write_end)
            started = time.monotonic()
            process = subprocess.Popen(
                [*(wrapper(workdir) if wrapper else ()), program, *args], cwd=workdir, env=env,
                stdin=subprocess.DEVNULL if stdin_devnull else read_end,
                stdout=stdout, stderr=subprocess.PIPE, pass_fds=(write_end,),
                preexec_fn=_prepare_child(file_size_limit, ignored_signals))
        finally:
            os.close(read_end)
            os.close(write_end)
        try:
            if during:
                during(process)
            out, stderr = process.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            process.kill()
            out, stderr = process.communicate()
            self.fail(f"micgrab still running after {timeout} s; stdout {out!r}, "
                      f"stderr {stderr!r}, calls {self._calls()[-5:]}")
        seconds = time.monotonic() - started

        capture = None
        path = os.path.join(workdir, "Capture.wav")
        if os.path.isfile(path):
            with open(path, "rb") as wav:
                capture = wav.read()
        return Run(process.returncode, out or b"", stderr, self._calls(), capture, seconds,
                   workdir)

    def wait_for_call(self, ending, timeout=10):
        """Waits until the fake has logged a call that ends with ending (" hangs")."""
        deadline = time.monotonic() + timeout
        while not any(call.endswith(ending) for call in self._calls()):
            if time.monotonic() > deadline:
                self.fail(f"no call ending {ending!r}; calls {self._calls()}")
            time.sleep(0.01)

    def _calls(self):
        if not os.path.exists(self.log):
            return []
        # A device's name may hold any byte; the fake logs it as it is.
        with open(self.log, errors="surrogateescape", newline="") as log:
            return log.read().split("\n")[:-1]
