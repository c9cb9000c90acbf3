"""What ends up in RadAruz.avi, and how each way of ending a run leaves it."""

import signal
import unittest

import xvfb
from camgrab_run import (ONE, OUT_WIDTH, ZERO, RecorderTestCase, difference_from_frame,
                         is_green, pixel, recorded_place, stripes_level, video_stream)

# Long enough that no run below reaches the end of it before the test ends the run.
LONG_VIDEO_FRAMES = 900
# JPEG at the writer's quality stays well below this on flat colours; a wrong flip, scale or
# frame is off by tens.
MAX_MEAN_DIFFERENCE = 4.0
# What bilinear halving makes of stripes alternating between those two colours.
STRIPES_MEAN = (sum(ONE) + sum(ZERO)) / 6


class RecordedFrames(RecorderTestCase):
    def test_every_frame_until_the_source_ends_is_recorded_scaled_and_flipped(self):
        run = self.start_from_file(self.video(24))
        self.assertEqual(run.finish(), 1)
        self.assertEqual(run.stdout, "")
        lines = run.stderr.splitlines()
        self.assertEqual(len(lines), 1, run.stderr)
        self.assertTrue(lines[0].startswith("camgrab: "), lines[0])
        self.assertIn("24 frames", lines[0])

        frames = self.assertRecording(run.output, 24)
        self.assertFramesInOrder(frames)
        # No click came, so the dot sits on frame pixel (0, 0): after the flip, bottom left.
        dot = recorded_place(0, 0)
        for index, recorded in enumerate(frames):
            with self.subTest(frame=index):
                self.assertLess(difference_from_frame(recorded, index, skip=dot),
                                MAX_MEAN_DIFFERENCE)
                self.assertAlmostEqual(stripes_level(recorded), STRIPES_MEAN,
                                       delta=MAX_MEAN_DIFFERENCE)
                self.assertTrue(is_green(pixel(recorded, OUT_WIDTH, *dot)))
                self.assertFalse(is_green(pixel(recorded, OUT_WIDTH, 0, 0)))

    def test_gray_frames_are_recorded_in_colour(self):
        run = self.start_from_file(self.video(6, "gray"))
        self.assertEqual(run.finish(), 1)
        self.assertEqual(run.stdout, "")
        self.assertNotEqual(video_stream(run.output)["pix_fmt"], "gray")
        frames = self.assertRecording(run.output, 6)
        self.assertFramesInOrder(frames)
        # Only a three-channel frame can carry the green dot.
        for recorded in frames:
            self.assertTrue(is_green(pixel(recorded, OUT_WIDTH, *recorded_place(0, 0))))


class EndOfRun(RecorderTestCase):
    def test_each_way_of_ending_completes_the_file_and_exits_0(self):
        endings = [
            ("q", lambda run, window: window.key("q")),
            ("window closed", lambda run, window: window.close()),
            ("SIGINT", lambda run, window: run.process.send_signal(signal.SIGINT)),
            ("SIGTERM", lambda run, window: run.process.send_signal(signal.SIGTERM)),
            ("SIGHUP", lambda run, window: run.process.send_signal(signal.SIGHUP)),
        ]
        for name, end in endings:
            with self.subTest(ending=name):
                run = self.start_from_file(self.video(LONG_VIDEO_FRAMES))
                window = self.window_of(run)
                window.wait_for_frame(5)
                end(run, window)
                self.assertEqual(run.finish(), 0, run.stderr)
                self.assertEqual((run.stdout, run.stderr), ("", ""))
                frames = self.assertRecording(run.output)
                self.assertGreaterEqual(len(frames), 6)
                self.assertLess(len(frames), LONG_VIDEO_FRAMES)
                self.assertFramesInOrder(frames)

    def test_q_waiting_at_the_first_key_wait_records_no_frame(self):
        run = self.start_from_file(self.video(LONG_VIDEO_FRAMES), hold=True)
        xvfb.wait_for(run.held, 20, "the window to be up")
        window = self.window_of(run)
        window.key("q")
        run.release()
        self.assertEqual(run.finish(), 0, run.stderr)
        self.assertEqual(run.stdout, "")
        self.assertRecording(run.output, 0)


if __name__ == "__main__":
    unittest.main()
