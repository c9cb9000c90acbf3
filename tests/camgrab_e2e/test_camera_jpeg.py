"""A Motion-JPEG camera's frames, which camgrab decodes itself: a frame that cannot be decoded
must not end or spoil the recording, and a damaged one that still decodes is recorded as OpenCV
would have recorded it. (That the decoded pixels are OpenCV's is a unit test; every frame of an
undamaged MJPG camera recorded once, in order, is test_recording.EveryFrame.)"""

import unittest

import fakecam
from camgrab_run import RecorderTestCase
from test_camera_faults import wait_until_served

UNDECODABLE = ("camgrab: one frame from camera 0 could not be decoded (a damaged JPEG image) "
               "and was left out of RadAruz.avi\n")


MANY_GARBLED = [22, 32, 42, 52, 62]


class DamagedFrames(RecorderTestCase):
    def test_an_undecodable_frame_is_left_out_and_said_and_a_truncated_one_is_recorded(self):
        cases = [
            # (what the camera spoils, frame number, the frames left out, stderr)
            ("garbled", dict(garble_at=12), {12}, UNDECODABLE),
            ("truncated", dict(truncate_at=12), set(), ""),
            ("garbled, then truncated", dict(garble_at=12, truncate_at=13), {12}, UNDECODABLE),
            # More than the few undecodable frames before any good one after which OpenCV is
            # given the decoding back: after good ones, each is still left out, never recorded
            # as whatever OpenCV's decoder leaves in its frame.
            ("garbled five times", dict(garble_at=MANY_GARBLED), set(MANY_GARBLED),
             "camgrab: 5 frames from camera 0 could not be decoded (damaged JPEG images) and "
             "were left out of RadAruz.avi\n"),
        ]
        for name, damage, left_out, stderr in cases:
            with self.subTest(damage=name):
                run = self.start_camera(fmt="MJPG", fps=30, **damage)
                window = self.window_of(run)
                wait_until_served(run, max(left_out | {12}) + 18)
                window.key("q")
                self.assertEqual(run.finish(), 0, run.stderr)
                self.assertEqual((run.stdout, run.stderr), ("", stderr))
                frames = self.assertRecording(run.output)
                expected = [n for n in run.camera()["served"][1:] if n not in left_out]
                numbers = [fakecam.recorded_number(f) for f in frames]
                self.assertEqual(len(numbers), len(expected))
                # A truncated frame's number may be gone with its missing rows; every other
                # frame is itself, in order.
                truncated = damage.get("truncate_at")
                self.assertEqual([n for n, e in zip(numbers, expected) if e != truncated],
                                 [e for e in expected if e != truncated])


if __name__ == "__main__":
    unittest.main()
