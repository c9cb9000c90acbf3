"""A display that cannot keep up with the window, and frames the camera delivered that camgrab
could not take: the recording keeps every frame, and a loss is never silent.

The shipping camgrab on the stand-in camera (at the 15 frames a second camgrab asks for), its
window on an Xvfb without MIT-SHM reached through slowx's byte-rate proxy, as over ssh -X: a
640x480 frame is 1.2 MB on that link.
"""

import signal
import unittest

import slowx
import xvfb
from camgrab_run import RecorderTestCase, dropped_between_served
from test_recording import wait_for_served

# Six seconds of the camera's frames.
FRAMES = 90


class SlowDisplay(RecorderTestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = xvfb.Xvfb(shared_memory=False).start()
        cls.videos = None

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()

    def test_a_slow_display_skips_frames_in_the_window_and_none_in_the_file(self):
        for megabytes_per_second in (8, 3):
            with self.subTest(link="%d MB/s" % megabytes_per_second):
                display = slowx.SlowDisplay(self.server, megabytes_per_second * 1e6).start()
                self.addCleanup(display.stop)
                run = self.start_camera(env=display.env)
                self.window_of(run)
                wait_for_served(run, FRAMES)
                run.process.send_signal(signal.SIGTERM)
                self.assertEqual(run.finish(timeout=120), 0, run.stderr)
                self.assertEqual(run.stderr, "")
                camera = run.camera()
                self.assertEqual(dropped_between_served(camera), [])
                frames = self.assertRecording(run.output)
                self.assertServedFramesRecorded(run, frames)
                # The window was not given up: it kept showing frames, as many as the link
                # could carry (the frames are 1.2 MB each).
                self.assertGreater(display.stop(), 4 * 1.2e6)

    def test_frames_the_camera_dropped_are_counted_and_the_run_fails(self):
        # At 0.5 MB/s one frame in the window holds the loop up 2 s: more frames come meanwhile
        # than the camera has buffers for, and the driver drops the rest, which only the
        # frames' timestamps can tell.
        display = slowx.SlowDisplay(self.server, 0.5e6).start()
        self.addCleanup(display.stop)
        run = self.start_camera(env=display.env)
        self.window_of(run)
        wait_for_served(run, 60)
        run.process.send_signal(signal.SIGTERM)
        self.assertEqual(run.finish(), 1, run.stderr)
        dropped = dropped_between_served(run.camera())
        self.assertGreater(len(dropped), 5)
        lines = run.stderr.splitlines()
        self.assertEqual(len(lines), 1, run.stderr)
        self.assertRegex(lines[0], r"^camgrab: %d frames the camera delivered were lost between "
                         r"0:0\d\.\d and 0:\d\d\.\d into the recording: .*RadAruz.avi lacks them"
                         % len(dropped))
        frames = self.assertRecording(run.output)
        self.assertServedFramesRecorded(run, frames)


if __name__ == "__main__":
    unittest.main()
