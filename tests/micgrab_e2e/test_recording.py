"""micgrab recording a known tone from a real capture device, and the ways a recording ends."""

import os
import shutil
import signal
import tempfile
import termios
import time
import unittest

import wavcheck
from micgrab_run import START_LINE, ServerTestCase, drain, report, transcript


class ToneRecording(ServerTestCase):
    """A recording stopped by the user holds exactly the sound that was played, block by block."""

    def test_byte_on_a_pipe_stops_a_recording_that_holds_the_tone(self):
        # A longer file left from an earlier run must be replaced, not written into: it is there
        # before micgrab starts, or the test's own write would land in micgrab's file.
        folder = tempfile.mkdtemp(prefix="micgrab-run-")
        self.addCleanup(shutil.rmtree, folder, True)
        with open(os.path.join(folder, "Capture.wav"), "wb") as f:
            f.write(b"\x55" * 1000000)
        run = self.run_micgrab(cwd=folder)
        started = run.wait_for_start()
        run.record_for(3.0)
        stopped = time.monotonic()
        run.press(b"x")
        self.assertEqual(0, run.wait(), run.stderr)

        self.assertEqual(transcript(self.server.device_name), run.stdout)
        self.assertEqual("", run.stderr)
        samples = self.assertValidCapture(run.wav)
        self.assertToneIntact(samples)

        blocks = wavcheck.block_count(run.wav)
        recorded_for = stopped - started
        self.assertLessEqual(abs(blocks - recorded_for / wavcheck.BLOCK_SECONDS),
                             self.stack.block_slack,
                             "%d blocks after %.2f s of capture" % (blocks, recorded_for))

        seconds = blocks * wavcheck.BLOCK_SECONDS
        soxi = wavcheck.soxi_info(run.wav)
        ffprobe = wavcheck.ffprobe_info(run.wav)
        params, _ = wavcheck.read_samples(run.wav)
        self.assertEqual((22050, 1, 16), (params.framerate, params.nchannels,
                                          8 * params.sampwidth))
        self.assertAlmostEqual(seconds, params.nframes / params.framerate, places=6)
        self.assertEqual((22050, 1, 16, blocks * wavcheck.BLOCK_FRAMES),
                         (soxi["rate"], soxi["channels"], soxi["bits"], soxi["samples"]))
        self.assertAlmostEqual(seconds, soxi["duration"], places=3)
        self.assertEqual((22050, 1, 16, "pcm_s16le"),
                         (ffprobe["rate"], ffprobe["channels"], ffprobe["bits"],
                          ffprobe["codec"]))
        self.assertAlmostEqual(seconds, ffprobe["duration"], places=3)


class KeyOnATerminal(ServerTestCase):
    """Started from a terminal, one key ends the recording: no Enter needed, nothing echoed, the
    terminal left as it was found and the key taken, so it does not run into the next command
    (Ctrl-D would end the shell)."""

    def test_one_key_ends_the_recording(self):
        # Enter matters on its own: in the terminal's line mode it is what would end a line.
        for key in (b"x", b"\r", b"\x04", b"\x1b[A"):
            with self.subTest(key=key):
                master, slave = self.open_terminal()
                before = termios.tcgetattr(slave)
                run = self.run_on_terminal(slave)
                run.record_for(1.0)
                during = termios.tcgetattr(slave)
                self.assertEqual(0, during[3] & (termios.ICANON | termios.ECHO),
                                 "the terminal is still in line mode or echoing while recording")
                os.write(master, key)
                self.assertEqual(0, run.wait(), run.stderr)

                self.assertEqual(transcript(self.server.device_name), run.stdout)
                self.assertEqual("", run.stderr)
                self.assertEqual(b"", drain(master), "the key was echoed")
                self.assertEqual(before, termios.tcgetattr(slave))
                self.assertEqual(b"", drain(slave, wait=1.0), "the key was left in the input")
                self.assertToneIntact(self.assertValidCapture(run.wav))


class StopSignals(ServerTestCase):
    """SIGKILL, which cannot be handled, still leaves a file that holds every block written (the
    signals that can be handled are in test_signals)."""

    def test_killed_recording_leaves_a_valid_file_with_all_its_blocks(self):
        run = self.run_micgrab()
        run.record_for(1.5)
        run.process.kill()
        self.assertEqual(-signal.SIGKILL, run.wait())
        self.assertEqual(report(self.server.device_name) + START_LINE, run.stdout)
        samples = self.assertValidCapture(run.wav, killed=True)
        self.assertGreaterEqual(wavcheck.sized_blocks(run.wav), 8)
        self.assertToneIntact(samples)


if __name__ == "__main__":
    unittest.main()
