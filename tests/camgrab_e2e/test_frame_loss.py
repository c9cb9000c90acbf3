"""Which frames count as lost: only those the camera dropped because camgrab was behind. A camera
that delivers fewer frames than it reports (a webcam in dim light), or stamps frames late, loses
none; frames dropped while camgrab is held up are counted exactly, at any rate.

The shipping camgrab on the stand-in camera. Its drops are real: a frame that finds no free
buffer is dropped. To drop an exact number, the camera keeps its filled buffers from camgrab (as
if camgrab were held up) until that many were dropped, with four buffers so that this takes
less than camgrab's wait for a stalled camera.
"""

import unittest

from camgrab_run import RecorderTestCase, dropped_between_served, rate_note
from test_camera_faults import wait_until_served

DIM_LIGHT = ("camgrab: camera 0 delivered 5 fps, not the 15 it reports (a camera lengthens its "
             "exposure in dim light); RadAruz.avi, declared at 15, plays at 3 times the speed it "
             "was taken at\n")


class FrameLoss(RecorderTestCase):
    def record(self, frames, **settings):
        """A run of camgrab on the camera until it has served that many frames, ended by q."""
        run = self.start_camera(**settings)
        window = self.window_of(run)
        wait_until_served(run, frames)
        window.key("q")
        run.finish()
        return run

    def test_a_camera_slower_than_it_reports_loses_nothing_and_its_rate_is_named(self):
        run = self.record(20, fps=15, deliver_fps=5)
        self.assertEqual((run.status, run.stdout, run.stderr), (0, "", DIM_LIGHT))
        self.assertServedFramesRecorded(run, self.assertRecording(run.output))

    def test_frames_dropped_while_camgrab_is_held_up_are_counted_exactly(self):
        cases = [
            # (camera, settings, what camgrab says before the loss)
            ("15 fps", {"fps": 15}, ""),
            ("30 fps", {"fps": 30, "fixed_rate": True}, rate_note(30, "half speed")),
            ("60 fps", {"fps": 60, "fixed_rate": True}, rate_note(60, "quarter speed")),
            ("slowed to 5 fps", {"fps": 15, "deliver_fps": 5}, DIM_LIGHT),
        ]
        for name, camera, said in cases:
            with self.subTest(camera=name):
                run = self.record(40, max_buffers=4, withhold_at=20, withhold_drops=2, **camera)
                fps = camera["fps"]
                dropped = dropped_between_served(run.camera())
                # At 60 fps a busy machine may make the camera drop more on its own.
                self.assertGreaterEqual(len(dropped), 2, run.camera()["events"])
                if fps < 60:
                    self.assertEqual(len(dropped), 2, run.camera()["events"])
                self.assertEqual(run.status, 1, run.stderr)
                self.assertTrue(run.stderr.startswith(said), run.stderr)
                self.assertRegex(run.stderr[len(said):],
                                 r"^camgrab: %d frames the camera delivered were lost "
                                 % len(dropped))
                self.assertEqual(len(run.stderr.splitlines()), 1 + said.count("\n"), run.stderr)
                self.assertServedFramesRecorded(run, self.assertRecording(run.output))

    def test_frames_stamped_up_to_a_period_late_are_no_loss(self):
        # 5 s at 30 fps, each frame ready and stamped up to 95 % of a period late: gaps of up to
        # 1.95 periods, some followed by one of 0.05. A busy machine may still hold camgrab up
        # for longer than its ten buffers last, and the camera then drops frames for real.
        run = self.start_camera(fps=30, fixed_rate=True, jitter=95)
        window = self.window_of(run)
        wait_until_served(run, 150)
        window.key("q")
        self.assertEndedAsTheCameraAllows(run, rate_note(30, "half speed"))
        self.assertServedFramesRecorded(run, self.assertRecording(run.output))


if __name__ == "__main__":
    unittest.main()
