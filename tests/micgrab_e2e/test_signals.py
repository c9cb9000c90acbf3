"""Stop signals at each moment of a run, signals ignored at start, and standard descriptors closed
at start, on a real server."""

import fcntl
import os
import signal
import termios
import time
import unittest

import wavcheck
from micgrab_run import START_LINE, WAITING_LINE, ServerTestCase, take_terminal, transcript

O_ASYNC = 0o20000
# What a shell reports for a program that ended on the signal, and what micgrab returns for one
# that came before the recording started.
EARLY_STATUS = {signal.SIGINT: 130, signal.SIGTERM: 143, signal.SIGHUP: 129, signal.SIGQUIT: 131}


def ignoring(sig):
    """A preexec_fn starting the program with sig ignored, as nohup (SIGHUP) or a shell's
    background job without job control (SIGINT, SIGQUIT) does."""
    def apply():
        signal.signal(sig, signal.SIG_IGN)
    return apply


def has_socket(pid):
    """Whether the process holds a socket: the library is talking to the server."""
    try:
        return any(os.readlink("/proc/%d/fd/%s" % (pid, fd)).startswith("socket:")
                   for fd in os.listdir("/proc/%d/fd" % pid))
    except OSError:
        return False


def wait_until(condition, timeout, what):
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            raise AssertionError("never " + what)
        time.sleep(0.02)


class StopSignalMoments(ServerTestCase):
    """Each stop signal at each moment, micgrab on a terminal: before the recording (the server
    does not answer, so the library blocks) it ends the program at once with 128 + the signal and
    no file; while recording it ends the recording as a key does. The terminal is left as found
    either way, O_ASYNC included."""

    shared_server = False

    def test_signals_by_moment(self):
        recording_server = self.start_server()
        frozen_server = self._new_server(self.addCleanup)
        self.freeze_connected_daemon(frozen_server)
        for moment in ("before the device opens", "recording"):
            for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGQUIT):
                with self.subTest(moment=moment, signal=sig.name):
                    master, slave = self.open_terminal()
                    before = termios.tcgetattr(slave)
                    if moment == "recording":
                        run = self.run_micgrab(env=recording_server.client_env(), stdin=slave,
                                               start_new_session=True,
                                               preexec_fn=take_terminal)
                        run.record_for(1.0)
                    else:
                        run = self.run_micgrab(env=frozen_server.client_env(), stdin=slave,
                                               start_new_session=True,
                                               preexec_fn=take_terminal)
                        wait_until(lambda: has_socket(run.process.pid), 10,
                                   "connected to the server")
                    asked = time.monotonic()
                    run.process.send_signal(sig)
                    code = run.wait(timeout=5)
                    self.assertLess(time.monotonic() - asked, 3.0)
                    self.assertEqual(before, termios.tcgetattr(slave))
                    self.assertEqual(0, fcntl.fcntl(slave, fcntl.F_GETFL) & O_ASYNC,
                                     "O_ASYNC left on the terminal")
                    if moment == "recording":
                        self.assertEqual("", run.stderr)
                    else:
                        # A busy machine may take two seconds to get this far.
                        self.assertIn(run.stderr, ("", WAITING_LINE))
                    if moment == "recording":
                        self.assertEqual(0, code)
                        self.assertEqual(transcript(recording_server.device_name), run.stdout)
                        samples = self.assertValidCapture(run.wav)
                        self.assertGreaterEqual(wavcheck.block_count(run.wav), 5)
                        self.assertToneIntact(samples)
                    else:
                        self.assertEqual(EARLY_STATUS[sig], code)
                        self.assertNotIn(START_LINE, run.stdout)
                        self.assertEqual([], os.listdir(run.cwd))


class IgnoredAtStart(ServerTestCase):
    """A signal ignored when micgrab starts (nohup's SIGHUP) stays ignored while it records."""

    def test_an_ignored_signal_does_not_end_the_recording(self):
        for sig in (signal.SIGHUP, signal.SIGINT, signal.SIGQUIT):
            with self.subTest(signal=sig.name):
                run = self.run_micgrab(preexec_fn=ignoring(sig))
                run.record_for(0.5)
                run.process.send_signal(sig)
                size = os.path.getsize(run.wav)
                wait_until(lambda: os.path.getsize(run.wav) >= size + 5 * wavcheck.BLOCK_BYTES,
                           10, "went on recording after the signal")
                self.assertIsNone(run.process.poll())
                run.press(b"x")
                self.assertEqual(0, run.wait(), run.stderr)
                self.assertEqual(transcript(self.server.device_name), run.stdout)
                self.assertToneIntact(self.assertValidCapture(run.wav))


class ClosedDescriptors(ServerTestCase):
    """Standard descriptors closed at start are opened on /dev/null before any library runs: a
    closed standard input is the end of input, so the recording ends at once; closed output
    still lets the recording run and end normally."""

    def test_closed_standard_descriptors(self):
        for fd in (0, 1, 2):
            with self.subTest(closed=fd):
                run = self.run_micgrab(preexec_fn=lambda fd=fd: os.close(fd))
                if fd == 0:
                    self.assertEqual(0, run.wait(), run.stderr)
                    with open(run.wav, "rb") as f:
                        self.assertEqual(wavcheck.HEADER_BYTES, len(f.read()))
                    self.assertEqual([], wavcheck.header_problems(run.wav))
                else:
                    wait_until(lambda: os.path.exists(run.wav) and os.path.getsize(run.wav)
                               >= wavcheck.HEADER_BYTES + 5 * wavcheck.BLOCK_BYTES, 10,
                               "recorded five blocks")
                    run.press(b"x")
                    self.assertEqual(0, run.wait(), run.stderr)
                    self.assertToneIntact(self.assertValidCapture(run.wav))
                expected_out = "" if fd == 1 else transcript(self.server.device_name)
                self.assertEqual(expected_out, run.stdout)
                self.assertEqual("", run.stderr)


if __name__ == "__main__":
    unittest.main()
