"""What ends up in RadAruz.avi, and how each way of ending a run leaves it.

Most of it on the shipping camgrab and the stand-in camera; a video file stands in where it shows
what no camera can: a gray frame, a key already waiting at the first key wait, and a stop signal
on a source that never keeps the loop waiting (on a camera, signals landing in the wait for a
frame are test_camera_faults' business).
"""

import os
import signal
import unittest

import fakecam
import xvfb
from camgrab_run import (OUT_HEIGHT, OUT_WIDTH, RecorderTestCase, is_green, pixel, rate_note,
                         recorded_place, video_stream, writer_settings)

# Long enough that no run below reaches the end of it before the test ends the run.
LONG_VIDEO_FRAMES = 900
# Frames each camera run serves at least before the test ends it.
CAMERA_FRAMES = 24
# The buffers camgrab asks of the camera (camgrab/preview_loop.h).
CAMERA_BUFFERS = 10
# JPEG at the writer's quality stays well below this on flat grays; a wrong flip, scale or
# frame is off by tens.
MAX_MEAN_DIFFERENCE = 4.0
# What bilinear halving makes of the camera's one-pixel stripes.
STRIPES_MEAN = (fakecam.shown_value(fakecam.WHITE, "YUYV") +
                fakecam.shown_value(fakecam.BLACK, "YUYV")) / 2
# The stripes in a recorded 640x480 YUYV frame, (left, top, right, bottom) with the ends
# excluded, in recorded pixels: units are 8x8 there, rows reversed.
_x, _y, _w, _h = fakecam.STRIPES
STRIPES_BOX = (8 * _x, OUT_HEIGHT - 8 * (_y + _h), 8 * (_x + _w), OUT_HEIGHT - 8 * _y)


def wait_for_served(run, count):
    """Waits until the camera has served count frames (the run must still be going)."""
    def served():
        if run.process.poll() is not None:
            raise AssertionError("camgrab ended (status %s) after %d frames served"
                                 % (run.process.returncode, len(run.camera()["served"])))
        return len(run.camera()["served"]) >= count
    xvfb.wait_for(served, 60, "%d frames served by the camera" % count)


def difference_from_camera_frame(image, number, skip):
    """Mean absolute difference between a recorded frame and 640x480 YUYV camera frame number
    halved and flipped, leaving out the stripes and the recorded pixels within 4 of skip."""
    size = (640, 480)
    total = count = 0
    for y in range(OUT_HEIGHT):
        source_y = 2 * (OUT_HEIGHT - 1 - y)
        for x in range(OUT_WIDTH):
            if abs(x - skip[0]) <= 4 and abs(y - skip[1]) <= 4:
                continue
            if STRIPES_BOX[0] <= x < STRIPES_BOX[2] and STRIPES_BOX[1] <= y < STRIPES_BOX[3]:
                continue
            expected = fakecam.shown_value(fakecam.luma(number, size, 2 * x, source_y), "YUYV")
            i = (y * OUT_WIDTH + x) * 3
            total += abs(image[i] - expected) + abs(image[i + 1] - expected) + \
                abs(image[i + 2] - expected)
            count += 3
    return total / count


def stripes_level(image):
    left, top, right, bottom = STRIPES_BOX
    values = [v for y in range(top + 1, bottom - 1)
              for v in image[(y * OUT_WIDTH + left + 1) * 3:(y * OUT_WIDTH + right - 1) * 3]]
    return sum(values) / len(values)


RATE_NOTES = {15: "", 30: rate_note(30, "half speed"), 60: rate_note(60, "quarter speed")}


class EveryFrame(RecorderTestCase):
    def test_every_served_frame_but_the_first_is_recorded_once_in_order(self):
        # A one-rate camera runs at its rate whatever camgrab asks for. Where the loop cannot keep
        # up, the frames the camera drops must leave no gap or double, and are counted.
        cases = [(fps, fmt, size) for fps in (15, 30) for fmt in ("YUYV", "MJPG")
                 for size in ((640, 480), (1280, 720))] + [(60, "YUYV", (640, 480))]
        for fps, fmt, size in cases:
            with self.subTest(fps=fps, fmt=fmt, size="%dx%d" % size):
                run = self.start_camera(fmt=fmt, size=size, fps=fps, fixed_rate=True)
                window = self.window_of(run)
                wait_for_served(run, CAMERA_FRAMES)
                window.key("q")
                # A busy machine (or a sanitizer build) can hold the loop up at any rate.
                self.assertEndedAsTheCameraAllows(run, RATE_NOTES[fps])
                self.assertEqual(run.stdout, "")
                frames = self.assertRecording(run.output)
                self.assertServedFramesRecorded(run, frames)
                self.assertGreaterEqual(len(frames), CAMERA_FRAMES - 1)


class RecordedFrames(RecorderTestCase):
    def record_until_q(self, env=None):
        """The stand-in camera recorded until q, with exit status 0 (1 only with the count of
        frames the camera dropped while a busy machine held the loop up) and every served frame
        but the first in the file: (run, frames)."""
        run = self.start_camera(env=env)
        window = self.window_of(run)
        wait_for_served(run, CAMERA_FRAMES)
        window.key("q")
        self.assertEndedAsTheCameraAllows(run)
        frames = self.assertRecording(run.output)
        self.assertServedFramesRecorded(run, frames)
        return run, frames

    def test_camera_frames_are_recorded_scaled_flipped_and_with_the_dot(self):
        run, frames = self.record_until_q()
        served = run.camera()["served"]
        # No click came, so the dot sits on frame pixel (0, 0): after the flip, bottom left.
        dot = recorded_place(0, 0)
        for number, recorded in zip(served[1:], frames):
            with self.subTest(frame=number):
                self.assertLess(difference_from_camera_frame(recorded, number, dot),
                                MAX_MEAN_DIFFERENCE)
                # Bilinear: picking pixels would give one of the two stripe colours.
                self.assertAlmostEqual(stripes_level(recorded), STRIPES_MEAN,
                                       delta=MAX_MEAN_DIFFERENCE)
                self.assertTrue(is_green(pixel(recorded, OUT_WIDTH, *dot)))
                self.assertFalse(is_green(pixel(recorded, OUT_WIDTH, 0, 0)))

    def test_the_camera_is_read_through_opencvs_v4l2_backend(self):
        # OpenCV tries GStreamer's v4l2src for a camera before its own V4L2 backend, and the
        # stand-in answers both, as a camera does. Only V4L2 hands camgrab the buffers' stamps
        # and the camera's own JPEG bytes, and takes the buffers camgrab asks for; v4l2src asks
        # for its own few. (An order the user sets is theirs, but the stand-in's descriptors do
        # not yet follow v4l2src closing them, so GStreamer's reading is not run here.)
        for name, setting in (("nothing", {}), ("an empty order",
                                                 {"OPENCV_VIDEOIO_PRIORITY_LIST": ""})):
            with self.subTest(setting=name):
                run = self.start_camera(env=dict(self.server.env, **setting))
                window = self.window_of(run)
                wait_for_served(run, CAMERA_FRAMES)
                window.key("q")
                self.assertEndedAsTheCameraAllows(run)
                self.assertIn(CAMERA_BUFFERS, run.camera()["reqbufs"], run.camera()["reqbufs"])
                self.assertEqual(run.stdout, "")
                self.assertServedFramesRecorded(run, self.assertRecording(run.output))

    def test_gray_frames_are_recorded_in_colour(self):
        # Only a file gives camgrab's loop a one-channel frame: OpenCV's camera backend converts
        # every pixel format to BGR itself.
        run = self.start_from_file(self.video(6, "gray"))
        self.assertEqual(run.finish(), 1)
        self.assertEqual(run.stdout, "")
        self.assertNotEqual(video_stream(run.output)["pix_fmt"], "gray")
        frames = self.assertRecording(run.output, 6)
        self.assertFramesInOrder(frames)
        # Only a three-channel frame can carry the green dot.
        for recorded in frames:
            self.assertTrue(is_green(pixel(recorded, OUT_WIDTH, *recorded_place(0, 0))))


    def test_each_writer_records_every_frame_and_the_fallback_is_silent(self):
        # GStreamer's writer where its plugins are there; without them OpenCV's FFmpeg writer,
        # and without FFmpeg OpenCV's own. Told apart by the file: GStreamer's AVI muxer names
        # its frames 00db, FFmpeg's signs the file with its Lavf version. The writers that could
        # not open say nothing: OpenCV logs each failed attempt at ERROR otherwise.
        writers = writer_settings(self)
        for writer, gstreamer, lavf in (("GStreamer", True, False), ("FFmpeg", False, True),
                                        ("OpenCV's own", False, False)):
            with self.subTest(writer=writer):
                # Nothing but camgrab's own lines, if any: record_until_q holds stderr to them.
                run, _ = self.record_until_q(env=dict(self.server.env, **writers[writer]))
                with open(run.output, "rb") as avi:
                    data = avi.read()
                self.assertEqual((b"00db" in data, b"Lavf" in data[:8192]), (gstreamer, lavf))


class EndOfRun(RecorderTestCase):
    def test_q_or_closing_the_window_completes_the_file_and_exits_0(self):
        endings = [
            ("q", lambda window: window.key("q")),
            ("window closed", lambda window: window.close()),
        ]
        for name, end in endings:
            with self.subTest(ending=name):
                run = self.start_camera()
                window = self.window_of(run)
                window.wait_for_frame(5)
                end(window)
                self.assertEndedAsTheCameraAllows(run)
                self.assertEqual(run.stdout, "")
                frames = self.assertRecording(run.output)
                self.assertGreaterEqual(len(frames), 5)
                self.assertServedFramesRecorded(run, frames)

    def test_stop_signals_complete_the_file_and_exit_0(self):
        for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            with self.subTest(signal=sig.name):
                run = self.start_from_file(self.video(LONG_VIDEO_FRAMES))
                window = self.window_of(run)
                window.wait_for_frame(5)
                run.process.send_signal(sig)
                self.assertEqual(run.finish(), 0, run.stderr)
                self.assertEqual((run.stdout, run.stderr), ("", ""))
                frames = self.assertRecording(run.output)
                self.assertGreaterEqual(len(frames), 6)
                self.assertLess(len(frames), LONG_VIDEO_FRAMES)
                self.assertFramesInOrder(frames)

    def test_q_waiting_at_the_first_key_wait_records_no_frame(self):
        # Only the file-fed loop can hold the run with its window up until the key is there.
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
