"""What cameras, a desktop and a disk do to a recording: the camera's frame rate, a camera that
stalls or is unplugged, stop signals landing while camgrab waits for a frame, the window's own
chrome; and for real: another camgrab in the same folder, a RadAruz.avi that is no file, a disk
that fills up, the X server going away. Each run ends with a file that decodes without an error
and whose index counts every frame in it.

The shipping camgrab on the stand-in camera throughout, except where only camgrab_from_file can
show it: a folder whose RadAruz.avi must keep its frames in order across a refused second run.
"""

import os
import shutil
import signal
import stat
import subprocess
import tempfile
import time
import unittest

import camgrab_run
import fakecam
import xvfb
from camgrab_run import (OUTPUT_FILE, RecorderTestCase, Window, WINDOW_NAME, camera_picture,
                         dropped_between_served, rate_note)

LONG_VIDEO_FRAMES = 900


def mount_tmpfs(test, size):
    """A fresh tmpfs of that size, unmounted when the test ends; skips where none can be had."""
    folder = tempfile.mkdtemp(prefix="camgrab-tmpfs-")
    test.addCleanup(os.rmdir, folder)
    mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=" + size, "tmpfs", folder],
                             capture_output=True, text=True)
    if mounted.returncode != 0:
        test.skipTest("cannot mount a tmpfs: " + mounted.stderr.strip())
    test.addCleanup(subprocess.run, ["umount", folder], check=True)
    return folder


def served_count(run):
    return len(run.camera()["served"])


def wait_until_served(run, count, timeout=60):
    """Waits until the camera has served count frames; returns the time it saw that."""
    def served():
        if run.process.poll() is not None:
            raise AssertionError("camgrab ended (status %s) after %d frames served"
                                 % (run.process.returncode, served_count(run)))
        return served_count(run) >= count
    xvfb.wait_for(served, timeout, "%d frames served by the camera" % count)
    return time.monotonic()


def seconds_from_last_camera_event_to_finished_file(run):
    """From the camera's last log line (its last frame, or its stall or unplug right after) to
    the last write of RadAruz.avi (its index): file times, so a test process held up on a busy
    machine does not count."""
    return (os.stat(run.output).st_mtime_ns - os.stat(run.camera_log).st_mtime_ns) / 1e9


class FaultTestCase(RecorderTestCase):
    def assertServedPrefixRecorded(self, run, frames, unrecorded=1):
        """The frames are the camera's served frames from the second on, in order, and at most
        unrecorded served frames at the end are missing (the one in hand when the run ended)."""
        served = run.camera()["served"][1:]
        numbers = [fakecam.recorded_number(f) for f in frames]
        self.assertEqual(numbers, [n & 0xFFFF for n in served[:len(numbers)]])
        self.assertLessEqual(len(served) - len(numbers), unrecorded)

    def assertOneError(self, run, *words):
        """Exit 1 and one "camgrab: " line on stderr holding words (the GUI library may add its
        own lines, which start otherwise)."""
        self.assertEqual(run.status, 1, run.stderr)
        self.assertEqual(run.stdout, "")
        ours = [line for line in run.stderr.splitlines() if line.startswith("camgrab")]
        self.assertEqual(len(ours), 1, run.stderr)
        for word in words:
            self.assertIn(word, ours[0])
        return ours[0]


class CameraRate(FaultTestCase):
    def test_the_camera_is_asked_for_the_files_rate_and_a_camera_that_cannot_is_named(self):
        cases = [
            # (camera, its rate, what it answers to S_PARM last, what camgrab says)
            ("honours S_PARM", 30, False, (1, 15), ""),
            ("one rate, 30 fps", 30, True, (1, 30), rate_note(30, "half speed")),
            ("one rate, 60 fps", 60, True, (1, 60), rate_note(60, "quarter speed")),
        ]
        for name, fps, fixed, answer, stderr in cases:
            with self.subTest(camera=name):
                run = self.start_camera(fps=fps, fixed_rate=fixed)
                window = self.window_of(run)
                wait_until_served(run, 20)
                window.key("q")
                self.assertEndedAsTheCameraAllows(run, stderr)
                self.assertEqual(run.stdout, "")
                self.assertEqual(run.camera()["s_parm"][-1], answer)
                # Every frame once, whatever the rate.
                frames = self.assertRecording(run.output)
                self.assertServedFramesRecorded(run, frames)


class CameraEnds(FaultTestCase):
    STALL_AFTER = 20

    def test_a_camera_that_stalls_ends_the_run_within_3_s_of_its_last_frame(self):
        run = self.start_camera(fps=30, stall_after=self.STALL_AFTER)
        run.finish()
        self.assertOneError(run, "no frame for")
        self.assertLess(seconds_from_last_camera_event_to_finished_file(run), 3.0)
        frames = self.assertRecording(run.output, self.STALL_AFTER - 1)
        self.assertServedFramesRecorded(run, frames)

    def test_an_unplugged_camera_ends_the_run_within_1_s(self):
        run = self.start_camera(fps=30, unplug_after=self.STALL_AFTER)
        run.finish()
        self.assertOneError(run, "stopped delivering")
        self.assertNotRegex(run.stderr, r"(?m)^\[ *(FATAL|ERROR|WARN|INFO)", "OpenCV's own lines")
        self.assertLess(seconds_from_last_camera_event_to_finished_file(run), 1.0)
        frames = self.assertRecording(run.output, self.STALL_AFTER - 1)
        self.assertServedFramesRecorded(run, frames)

    def test_q_is_seen_while_a_stalled_camera_keeps_camgrab_waiting(self):
        run = self.start_camera(fps=30, stall_after=self.STALL_AFTER)
        window = self.window_of(run)
        wait_until_served(run, self.STALL_AFTER)
        window.key("q")
        # Before the stall would have ended the run, and as q ends it.
        self.assertEqual(run.finish(), 0, run.stderr)
        self.assertEqual(run.stderr, "")
        frames = self.assertRecording(run.output, self.STALL_AFTER - 1)
        self.assertServedFramesRecorded(run, frames)

    def test_a_slow_camera_is_not_taken_for_a_stalled_one(self):
        # At 1 frame a second the first recorded frame comes 1 to 2 s after the camera starts,
        # each one after a wait in which OpenCV's own limit runs out.
        run = self.start_camera(fps=1, fixed_rate=True)
        window = self.window_of(run)
        wait_until_served(run, 5)
        window.key("q")
        self.assertEqual(run.finish(), 0, run.stderr)
        self.assertEqual(run.stderr, rate_note(1, "15 times the speed it was taken at"))
        frames = self.assertRecording(run.output)
        self.assertGreaterEqual(len(frames), 4)
        # OpenCV drops the first frame unless its wait for it ran out; nothing else is lost.
        served = run.camera()["served"]
        numbers = [fakecam.recorded_number(f) for f in frames]
        self.assertIn(numbers, (served, served[1:]))


class StopSignals(FaultTestCase):
    # Each signal this many times: a fault that strikes 1 run in 3 escapes all of them once in
    # about 400 runs of the test per signal.
    ROUNDS = 5

    def test_a_stop_signal_while_camgrab_waits_for_a_frame_ends_the_run_as_q_does(self):
        # At 2 frames a second camgrab spends nearly all its time in OpenCV's wait for the
        # next frame; the signal lands at a different moment of that wait each round.
        for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGQUIT):
            for round_ in range(self.ROUNDS):
                with self.subTest(signal=sig.name, round=round_):
                    run = self.start_camera(fps=2, fixed_rate=True)
                    wait_until_served(run, 3)
                    time.sleep(0.1 * round_)
                    run.process.send_signal(sig)
                    self.assertEqual(run.finish(), 0, run.stderr)
                    self.assertEqual((run.stdout, run.stderr),
                                     ("", rate_note(2, "7.5 times the speed it was taken at")))
                    frames = self.assertRecording(run.output)
                    self.assertServedPrefixRecorded(run, frames)


class WindowChrome(FaultTestCase):
    def test_the_window_is_the_picture_and_a_right_click_opens_nothing(self):
        run = self.start_camera(fps=30)
        window = self.window_of(run)
        window.wait_for_frame(3)
        self.assertEqual((window.offset, window.geometry[2:]), ((0, 0), (640, 480)))
        # Qt's context menu would hold the loop in a loop of its own: frames dropped, signals
        # not acted on until it closed.
        before = self.server.visible_windows()
        window.click_image(320, 240, 3)
        # 2 s of frames, given time for a busy machine; a menu would stop them for good.
        wait_until_served(run, served_count(run) + 30, timeout=20)
        self.assertEqual(self.server.visible_windows() - before, set())
        run.process.send_signal(signal.SIGTERM)
        self.assertEndedAsTheCameraAllows(run)
        self.assertServedFramesRecorded(run, self.assertRecording(run.output))


class OutputFileConflicts(FaultTestCase):
    def test_a_second_camgrab_in_the_same_folder_leaves_the_first_recording_alone(self):
        first = self.start_from_file(self.video(LONG_VIDEO_FRAMES))
        window = self.window_of(first)
        window.wait_for_frame(5)
        second = self.start_from_file(self.video(LONG_VIDEO_FRAMES), folder=first.folder)
        second.finish()
        self.assertOneError(second, "another camgrab", OUTPUT_FILE)
        self.assertEqual(self.server.windows(WINDOW_NAME, pid=second.process.pid), [])
        window.wait_for_frame(15)
        window.key("q")
        self.assertEqual(first.finish(), 0, first.stderr)
        self.assertEqual(first.stderr, "")
        frames = self.assertRecording(first.output)
        self.assertGreaterEqual(len(frames), 16)
        self.assertFramesInOrder(frames)

    def test_an_output_name_that_is_no_regular_file_is_refused_at_once(self):
        def fifo(path):
            os.mkfifo(path)

        def fifo_with_a_reader(path):
            os.mkfifo(path)
            reader = os.open(path, os.O_RDONLY | os.O_NONBLOCK)
            self.addCleanup(os.close, reader)

        cases = [
            ("FIFO", fifo, "is a FIFO", stat.S_ISFIFO),
            ("FIFO with a reader", fifo_with_a_reader, "is a FIFO", stat.S_ISFIFO),
            ("folder", os.mkdir, "is a folder", stat.S_ISDIR),
            ("symbolic link to /dev/null", lambda path: os.symlink("/dev/null", path),
             "is a device", stat.S_ISCHR),
        ]
        for name, make, kind, is_kind in cases:
            with self.subTest(case=name):
                folder = tempfile.mkdtemp(prefix="camgrab-")
                self.addCleanup(shutil.rmtree, folder, True)
                path = os.path.join(folder, OUTPUT_FILE)
                make(path)
                run = self.start_from_file(self.video(LONG_VIDEO_FRAMES), folder=folder)
                # Before anything could block: a writer opening the FIFO would wait for good.
                run.finish(timeout=20)
                self.assertOneError(run, OUTPUT_FILE, kind)
                self.assertEqual(os.listdir(folder), [OUTPUT_FILE])
                self.assertTrue(is_kind(os.stat(path).st_mode))


class DiskFaults(FaultTestCase):
    def test_a_disk_that_fills_up_ends_the_run_with_the_file_complete(self):
        # From a file: its busy frames fill a small disk in seconds, where the stand-in camera's
        # flat ones (800 bytes each, 15 a second) would take minutes.
        folder = mount_tmpfs(self, "2m")
        run = self.start_from_file(self.video(LONG_VIDEO_FRAMES), folder=folder)
        run.finish(timeout=120)
        line = self.assertOneError(run, "nearly full")
        frames = self.assertRecording(run.output)
        self.assertGreater(len(frames), 30)
        self.assertLess(len(frames), LONG_VIDEO_FRAMES)
        self.assertIn("the %d frames" % len(frames), line)
        self.assertFramesInOrder(frames)

    def test_a_disk_filled_by_another_program_is_never_a_success(self):
        # All at once, between two checks of the free space: the frames recorded after it
        # cannot be written, and the file cannot be completed, however the run then ends.
        folder = mount_tmpfs(self, "4m")
        run = self.start_camera(fps=30, folder=folder)
        wait_until_served(run, 20)
        # Unbuffered: a buffered file would meet the full disk again when it is closed.
        with open(os.path.join(folder, "filler"), "wb", buffering=0) as filler:
            try:
                while True:
                    filler.write(b"\0" * 65536)
            except OSError:
                pass
        # camgrab may see the full disk by itself first.
        more = served_count(run) + 20
        xvfb.wait_for(lambda: run.process.poll() is not None or served_count(run) >= more, 60,
                      "20 frames more served, or camgrab's end")
        if run.process.poll() is None:
            run.process.send_signal(signal.SIGTERM)
        run.finish(timeout=120)
        self.assertOneError(run, OUTPUT_FILE, "disk")


    def test_a_writer_that_throws_ends_the_run_as_a_failure_with_the_frames_before_it(self):
        # OpenCV's writer throws on a failed write (tests/camgrab_e2e/failing_writer.cpp, from
        # the fifth frame on): said once, exit 1, and what was written before it stays readable.
        env = dict(self.server.env, LD_PRELOAD=os.environ["FAILING_WRITER"],
                   FAILING_WRITER_AT="5")
        run = self.start_camera(env=env, fps=30)
        run.finish(timeout=120)
        self.assertOneError(run, "OpenCV's video writer failed (the stand-in writer failed)",
                            "recording stopped after 4 frames")
        self.assertEqual(len(self.assertRecording(run.output)), 4)


class SizeLimits(FaultTestCase):
    def test_a_file_size_limit_stops_the_run_near_it_with_the_file_complete(self):
        # A script's ulimit -f: without care the write past it kills camgrab with SIGXFSZ (exit
        # 153), the file cut and without its index. camgrab stops while what the writer in use
        # may still add fits: GStreamer's the frames inside its pipeline (two) and the next,
        # FFmpeg's its 256 KiB buffer and the next frame, OpenCV's own its 32 KiB buffer, the
        # frame past it and the next; a busy frame taken at 64 KiB, 8 KiB of chunk headers, and
        # an index of up to 24 bytes a frame. The stand-in's flat frames are about 800 bytes;
        # its buffers, a memory file, count against the limit too: one 640x480 buffer is 600 KiB.
        writers = camgrab_run.writer_settings(self)
        kib = 1024
        cases = [("GStreamer", 700, 200 * kib), ("GStreamer", 900, 200 * kib),
                 ("FFmpeg", 700, 328 * kib), ("OpenCV's own", 700, 168 * kib)]
        for writer, limit, may_add in cases:
            settings = writers[writer]
            with self.subTest(writer=writer, limit_kib=limit):
                script = 'ulimit -f %d; exec "$0"' % limit
                run = self.start_camera(fps=30, fixed_rate=True,
                                        env=dict(self.server.env, **settings),
                                        argv=["bash", "-c", script, camgrab_run.CAMGRAB])
                run.finish(timeout=120)
                self.assertEqual(run.status, 1, run.stderr)
                # The GUI library may add lines of its own, which start otherwise.
                lines = [line for line in run.stderr.splitlines() if line.startswith("camgrab")]
                limit_lines = [line for line in lines if "file size limit" in line]
                self.assertEqual(len(limit_lines), 1, run.stderr)
                line = limit_lines[0]
                others = [other for other in lines if other != line]
                self.assertEqual(others[0] + "\n", rate_note(30, "half speed"), run.stderr)
                # A busy machine may hold the loop up long enough for the camera to drop frames
                # at 30 a second: then, and only then, they are counted too.
                dropped = dropped_between_served(run.camera())
                if dropped:
                    self.assertEqual(len(others), 2, run.stderr)
                    self.assertRegex(others[1], r"^camgrab: %d frames? the camera delivered "
                                     r"(was|were) lost " % len(dropped))
                else:
                    self.assertEqual(len(others), 1, run.stderr)
                frames = self.assertRecording(run.output)
                size = os.path.getsize(run.output)
                self.assertIn("came near the file size limit camgrab runs under (ulimit -f), "
                              "%d KiB; recording stopped at %d KiB" % (limit, size // kib), line)
                self.assertIn("the %d frames" % len(frames), line)
                self.assertLessEqual(size, limit * kib)
                self.assertGreater(size, limit * kib - may_add - 24 * (len(frames) + 3),
                                   "%d frames" % len(frames))
                self.assertServedPrefixRecorded(run, frames)


class DisplayLost(FaultTestCase):
    def test_the_x_server_going_away_leaves_the_file_complete(self):
        # Killing the server is part of the test: each round gets a server of its own.
        for after in (3, 12, 25):
            with self.subTest(frames_before=after):
                server = xvfb.Xvfb().start()
                self.addCleanup(server.stop)
                run = self.start_camera(fps=30, env=server.env)
                window = Window(server, server.find_window(WINDOW_NAME, process=run.process),
                                camera_picture(run.frame_size))
                window.wait_for_frame(after)
                server.process.kill()
                server.process.wait()
                run.finish()
                self.assertOneError(run, "display went away")
                frames = self.assertRecording(run.output)
                self.assertGreaterEqual(len(frames), after)
                # The frame in hand when the process ended may be lost, not more.
                self.assertServedPrefixRecorded(run, frames, unrecorded=1)


if __name__ == "__main__":
    unittest.main()
