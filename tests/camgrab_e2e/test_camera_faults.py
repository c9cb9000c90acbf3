"""What a desktop and a disk do to a recording, for real: another camgrab in the same folder, a
RadAruz.avi that is no file, a disk that fills up, the X server going away. Each run ends with
a file that decodes without an error and whose index counts every frame in it."""

import os
import shutil
import signal
import stat
import subprocess
import tempfile
import time
import unittest

import xvfb
from camgrab_run import OUTPUT_FILE, RecorderTestCase, Window, WINDOW_NAME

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


class FaultTestCase(RecorderTestCase):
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
        folder = mount_tmpfs(self, "2m")
        run = self.start_from_file(self.video(LONG_VIDEO_FRAMES), folder=folder)
        run.finish()
        line = self.assertOneError(run, "nearly full")
        frames = self.assertRecording(run.output)
        self.assertGreater(len(frames), 10)
        self.assertLess(len(frames), LONG_VIDEO_FRAMES)
        self.assertIn("the %d frames" % len(frames), line)
        self.assertFramesInOrder(frames)


class DisplayLost(FaultTestCase):
    def test_the_x_server_going_away_leaves_the_file_complete(self):
        # Killing the server is part of the test: each round gets a server of its own.
        for after in (3, 12, 25):
            with self.subTest(frames_before=after):
                server = xvfb.Xvfb().start()
                self.addCleanup(server.stop)
                run = self.start_from_file(self.video(LONG_VIDEO_FRAMES), env=server.env)
                window = Window(server, server.find_window(WINDOW_NAME, process=run.process))
                window.wait_for_frame(after)
                server.process.kill()
                server.process.wait()
                run.finish()
                self.assertOneError(run, "display")
                frames = self.assertRecording(run.output)
                self.assertGreaterEqual(len(frames), after + 1)
                self.assertFramesInOrder(frames)


if __name__ == "__main__":
    unittest.main()
