"""micgrab on a real server when what it records from is hostile or gives nothing: a device named
to act on a terminal, a source suspended or fed by nobody, a run killed before its first block."""

import os
import re
import signal
import subprocess
import time
import unittest
import wave

import pulse
import wavcheck
from micgrab_run import START_LINE, TONE_AMPLITUDE, ServerTestCase

# Retitles a terminal, clears it, turns it red, moves back over the line, forges a report line.
HOSTILE_NAME = "\x1b]0;owned\x07\x1b[2J\x1b[31mRed\rX\bY\nstart capturing ... End"
HOSTILE_PRINTED = r"\x1b]0;owned\x07\x1b[2J\x1b[31mRed\x0dX\x08Y\x0astart capturing ... End"

QUIET_LINE = re.compile(
    r"^micgrab: no sound came from the capture device for (\d+\.\d) s at (\d):(\d\d\.\d) into "
    r"the recording \(the source suspended, or nothing feeding it\); Capture.wav lacks that "
    r"time$")


def micgrab_lines(stderr):
    return [line for line in stderr.splitlines() if line.startswith("micgrab: ")]


def zero_blocks(samples):
    return sum(1 for i in range(0, len(samples), wavcheck.BLOCK_FRAMES)
               if not any(samples[i:i + wavcheck.BLOCK_FRAMES]))


class HostileName(ServerTestCase):
    """A source whose description holds escape sequences and a newline, made the default: the
    report shows its bytes as visible escapes, and the library still opens it by its name."""

    def test_the_report_escapes_the_name(self):
        self.server._pactl("load-module", "module-remap-source", "master=%s.monitor" % pulse.SINK,
                           "source_name=hostile",
                           "source_properties=\"device.description='%s'\"" % HOSTILE_NAME)
        self.addCleanup(self.server._pactl, "set-default-source", pulse.SINK + ".monitor")
        self.server._pactl("set-default-source", "hostile")
        run = self.run_micgrab()
        run.record_for(1.0)
        run.press()
        self.assertEqual(0, run.wait(), run.stderr)
        listed = run.stdout.split("\nDefault Capture Device is \n")[0]
        self.assertIn("\n " + HOSTILE_PRINTED + "\n", listed + "\n")
        self.assertTrue(run.stdout.endswith(
            "\nDefault Capture Device is \n%s\n%sStop capturing ... \naudio file saved\n"
            % (HOSTILE_PRINTED, START_LINE)), run.stdout)
        self.assertEqual("", run.stderr)
        # Sound came through the named source: the name reached the library unchanged.
        self.assertGreaterEqual(wavcheck.block_count(run.wav), 5)


class QuietSource(ServerTestCase):
    """A source that gives nothing. Where the server sends no frames (PulseAudio) the file lacks
    that time: the end says how long and where, status 1. Where it sends silence in time
    (PipeWire) the file holds the time as silence and the run is a success."""

    def use_pipe_source(self):
        fifo = os.path.join(self.server.base, "nobody-writes.fifo")
        module = self.server._pactl("load-module", "module-pipe-source", "source_name=quietpipe",
                                    "file=" + fifo, "rate=22050", "channels=1",
                                    "format=s16le").stdout.strip()
        self.addCleanup(self.server._pactl, "unload-module", module, check=False)
        self.addCleanup(self.server._pactl, "set-default-source", pulse.SINK + ".monitor")
        deadline = time.monotonic() + 10
        while self.server._pactl("set-default-source", "quietpipe", check=False).returncode:
            self.assertLess(time.monotonic(), deadline, "the pipe source never appeared")
            time.sleep(0.1)

    def suspend(self, suspended):
        state = "1" if suspended else "0"
        # The sink's monitor is the source: suspending the sink suspends it on both servers.
        self.server._pactl("suspend-sink", pulse.SINK, state)
        self.server._pactl("suspend-source", pulse.SINK + ".monitor", state, check=False)

    def assertQuietSaid(self, run, at_least, at_most, position):
        lines = micgrab_lines(run.stderr)
        self.assertEqual(1, len(lines), run.stderr)
        quiet = QUIET_LINE.match(lines[0])
        self.assertIsNotNone(quiet, lines[0])
        self.assertGreaterEqual(float(quiet.group(1)), at_least)
        self.assertLessEqual(float(quiet.group(1)), at_most + 0.05)
        where = int(quiet.group(2)) * 60 + float(quiet.group(3))
        self.assertLessEqual(abs(where - position), 0.5, lines[0])

    def test_a_pipe_source_nobody_writes_to(self):
        self.use_pipe_source()
        run = self.run_micgrab()
        started = run.wait_for_start()
        run.record_for(3.0)
        run.press()
        status = run.wait()
        ran = time.monotonic() - started
        samples = self.assertValidCapture(run.wav)
        self.assertTrue(run.stdout.endswith("Stop capturing ... \naudio file saved\n"))
        if self.stack.quiet_is_silence:
            self.assertEqual(0, status, run.stderr)
            self.assertEqual("", run.stderr)
            self.assertGreaterEqual(len(samples), (ran - 0.5) * wavcheck.RATE)
            self.assertEqual(zero_blocks(samples), wavcheck.block_count(run.wav))
        else:
            self.assertEqual(1, status)
            self.assertEqual([], list(samples))
            self.assertQuietSaid(run, 2.5, ran, 0.0)

    def test_a_source_suspended_in_the_middle(self):
        run = self.run_micgrab()
        started = run.wait_for_start()
        run.record_for(1.5)
        self.suspend(True)
        suspended = time.monotonic()
        time.sleep(3.0)
        self.suspend(False)
        quiet = time.monotonic() - suspended
        time.sleep(1.5)
        run.press()
        status = run.wait()
        ran = time.monotonic() - started
        samples = self.assertValidCapture(run.wav)
        recorded = len(samples) / wavcheck.RATE
        if self.stack.quiet_is_silence:
            self.assertEqual(0, status, run.stderr)
            self.assertEqual("", run.stderr)
            self.assertGreaterEqual(recorded, ran - 0.5)
            # PipeWire 0.3 fills the suspended time with silence; 1.4 keeps a sink that a
            # stream plays into running (its sound hiccups once, within a block) and the tone
            # goes on. Either way the file keeps the time and nothing may be reported.
            silenced = zero_blocks(samples) >= 25
            toned = len(wavcheck.quiet_blocks(samples, TONE_AMPLITUDE)) <= 2
            self.assertTrue(silenced or toned, "%d of %d blocks quiet" % (
                len(wavcheck.quiet_blocks(samples, TONE_AMPLITUDE)), len(samples) // 2205))
        else:
            self.assertEqual(1, status)
            self.assertLessEqual(recorded, ran - quiet + 0.5)
            self.assertQuietSaid(run, quiet - 0.5, quiet + 1.0, 1.5)

    def test_killed_before_its_first_block_leaves_an_empty_recording(self):
        # Readers take the file from its first moment: python's wave sees an empty sound.
        self.use_pipe_source()
        run = self.run_micgrab()
        run.wait_for_start()
        run.process.send_signal(signal.SIGKILL)
        self.assertEqual(-signal.SIGKILL, run.wait())
        self.assertValidCapture(run.wav)
        if not self.stack.quiet_is_silence:
            with open(run.wav, "rb") as f:
                self.assertEqual(wavcheck.HEADER_BYTES, len(f.read()))
            with wave.open(run.wav) as reader:
                self.assertEqual(0, reader.getnframes())
            self.assertEqual(0, wavcheck.soxi_info(run.wav)["samples"])


if __name__ == "__main__":
    unittest.main()
