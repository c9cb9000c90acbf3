"""camgrab's status line in a real terminal: one line that fits however wide the terminal is,
follows a resize, never holds up the recording when the terminal stops taking output (Ctrl-S),
and is gone when the recording ends."""

import os
import re
import shlex
import shutil
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "camgrab_e2e"))

import fakecam  # noqa: E402
import xvfb  # noqa: E402
from camgrab_run import (CAMGRAB, FILE_PICTURE, FROM_FILE, WINDOW_NAME,  # noqa: E402
                         RecorderTestCase, Window, camera_picture)
from tmux_screen import Screen, exit_status  # noqa: E402

# Long enough that no run below reaches its end before the test ends the run.
LONG_VIDEO_FRAMES = 1500

TIME = r"\d+:\d\d\.\d"
# The form each width gets: the longest that leaves the last column free.
WITH_KEY = re.compile(r"^recording %s  (\d+) frames?  camera \d+\.\d fps, file 15 fps  "
                      r"q in window: stop$" % TIME)
FULL = re.compile(r"^recording %s  (\d+) frames?  camera \d+\.\d fps, file 15 fps$" % TIME)
NO_FILE_RATE = re.compile(r"^recording %s  (\d+) frames?  camera \d+\.\d fps$" % TIME)
NUMBERS = re.compile(r"^%s  (\d+) frames?  \d+\.\d fps$" % TIME)
FRAMES_ONLY = re.compile(r"^%s  (\d+) frames?$" % TIME)
ANY_FORM = (WITH_KEY, FULL, NO_FILE_RATE, NUMBERS, FRAMES_ONLY)

# Redraws come every half second, at tens of frames each: by then the line was redrawn often.
FRAMES_BEFORE_LOOKING = 60
# How long the terminal is kept stopped, and how far the window must move on meanwhile.
STOPPED_SECONDS = 3.0
FRAMES_WHILE_STOPPED = 40


def written(lines):
    return [line.rstrip() for line in lines if line.strip()]


def status_frames(lines, form):
    """The frame count of the status line when the screen shows that one line alone in form."""
    shown = written(lines)
    if len(shown) != 1:
        return None
    match = form.match(shown[0])
    return int(match.group(1)) if match else None


def resize(screen, width):
    screen._tmux("resize-window", "-x", str(width))


def press_control(screen, key):
    screen._tmux("send-keys", "C-" + key)


def ended(lines):
    return exit_status(lines) is not None


class CamgrabTerminal(RecorderTestCase):
    def run_in_terminal(self, width, camera_log=None, then=None, first=None):
        """camgrab in a terminal width columns wide: fed from a video, or with camera_log, the
        shipping camgrab on the stand-in camera, which logs there what it served. The shell runs
        the command first before it and then after it, and reports camgrab's exit status."""
        folder = tempfile.mkdtemp(prefix="camgrab-term-")
        self.addCleanup(shutil.rmtree, folder, True)
        # The window of the run before must be gone, or it would be taken for this one's.
        xvfb.wait_for(lambda: not self.server.windows(WINDOW_NAME), 20, "the last window to go")
        if camera_log is None:
            command = "%s %s" % (shlex.quote(FROM_FILE), shlex.quote(self.video(LONG_VIDEO_FRAMES)))
            env, picture = self.server.env, FILE_PICTURE
        else:
            command = shlex.quote(CAMGRAB)
            env = fakecam.environment(self.server.env, log=camera_log)
            picture = camera_picture((640, 480))
        if then is not None:
            command += "; status=$?; %s; (exit $status)" % then
        if first is not None:
            # One shell for all: the terminal runs the command with an environment of its own.
            command = "bash -c %s" % shlex.quote(first + "; " + command)
        # Started in a terminal, camgrab is no child of ours to look its window up by, and the
        # window of the run before can linger on a busy server: found by name, it would be taken
        # for this run's.
        xvfb.wait_for(lambda: not self.server.windows(WINDOW_NAME), 20,
                      "the last run's window to go")
        screen = Screen(command, env, folder, width=width)
        self.addCleanup(screen.close)
        window = Window(self.server, self.server.find_window(WINDOW_NAME, timeout=20), picture)
        return screen, window, folder

    def wait_for_status(self, screen, form, at_least):
        return screen.wait_for(
            lambda lines: (status_frames(lines, form) or 0) >= at_least, 30,
            "one status line of %s with %d frames or more" % (form.pattern, at_least))

    def finish(self, screen, window, shown_after=()):
        window.key("q")
        lines = screen.wait_for(ended, 30, "camgrab's end")
        # The report of the shell alone: no status line, nor any piece of one, is left behind.
        self.assertEqual(written(lines), list(shown_after) + ["EXIT=0"])

    def test_the_line_fits_the_width_and_leaves_nothing_behind(self):
        for width, form in ((100, WITH_KEY), (76, FULL), (58, FULL), (57, NO_FILE_RATE),
                            (50, NO_FILE_RATE),
                            (30, NUMBERS), (20, FRAMES_ONLY), (17, None)):
            with self.subTest(width=width):
                screen, window, _ = self.run_in_terminal(width)
                if form is None:
                    # Too narrow for anything readable: no line at all.
                    window.wait_for_frame(FRAMES_BEFORE_LOOKING)
                    self.assertEqual(written(screen.text()), [])
                else:
                    lines = self.wait_for_status(screen, form, FRAMES_BEFORE_LOOKING)
                    self.assertLess(len(written(lines)[0]), width)
                self.finish(screen, window)

    def test_a_resized_terminal_gets_the_form_of_its_new_width(self):
        screen, window, _ = self.run_in_terminal(100)
        frames = status_frames(self.wait_for_status(screen, WITH_KEY, 1), WITH_KEY)
        for width, form in ((40, NUMBERS), (25, FRAMES_ONLY), (100, WITH_KEY)):
            resize(screen, width)
            # A later redraw in the new form, and no piece of the wider one left on screen.
            lines = self.wait_for_status(screen, form, frames + 1)
            frames = status_frames(lines, form)
        self.finish(screen, window)

    def test_resizes_while_the_camera_is_read_do_not_end_the_recording(self):
        # Each resize sends SIGWINCH; a handler for it would break OpenCV's wait for a V4L2 frame,
        # which then reads as a camera that stopped.
        logs = tempfile.mkdtemp(prefix="camgrab-term-camera-")
        self.addCleanup(shutil.rmtree, logs, True)
        log = os.path.join(logs, "camera.log")
        screen, window, folder = self.run_in_terminal(100, camera_log=log)
        frames = status_frames(self.wait_for_status(screen, WITH_KEY, 1), WITH_KEY)
        for width, form in ((50, NO_FILE_RATE), (100, WITH_KEY)) * 6:
            resize(screen, width)
            frames = status_frames(self.wait_for_status(screen, form, frames + 1), form)
        self.finish(screen, window)
        recorded = self.assertRecording(os.path.join(folder, "RadAruz.avi"))
        served = fakecam.read_log(log)["served"]
        self.assertEqual([fakecam.recorded_number(f) for f in recorded],
                         [number & 0xFFFF for number in served[1:]])

    def test_a_stopped_terminal_does_not_stop_the_recording(self):
        # The terminal's open file is the shell's too: it must not be left non-blocking.
        flags = "import fcntl, os; print('blocking' if fcntl.fcntl(2, fcntl.F_GETFL) & " \
                "os.O_NONBLOCK == 0 else 'non-blocking')"
        screen, window, folder = self.run_in_terminal(
            100, then="%s -c %s" % (shlex.quote(sys.executable), shlex.quote(flags)))
        self.wait_for_status(screen, WITH_KEY, 1)
        shown = window.shown_number(window.shot())
        # Ctrl-S: the terminal takes no more output until Ctrl-Q.
        press_control(screen, "s")
        stopped = time.monotonic()
        reached = window.shown_number(window.wait_for_frame(shown + FRAMES_WHILE_STOPPED))
        time.sleep(max(0.0, stopped + STOPPED_SECONDS - time.monotonic()))
        reached = max(reached, window.shown_number(window.shot()))
        press_control(screen, "q")
        # The line is back, counting the frames recorded while the terminal was stopped.
        self.wait_for_status(screen, WITH_KEY, reached + 1)
        self.finish(screen, window, shown_after=["blocking"])
        frames = self.assertRecording(os.path.join(folder, "RadAruz.avi"))
        self.assertGreater(len(frames), reached)
        self.assertFramesInOrder(frames)

    def test_a_file_size_limit_ends_the_run_in_one_line_and_leaves_the_terminal_as_found(self):
        logs = tempfile.mkdtemp(prefix="camgrab-term-camera-")
        self.addCleanup(shutil.rmtree, logs, True)
        log = os.path.join(logs, "camera.log")
        # Wide enough that the line is not wrapped; the modes before and after side by side.
        screen, window, folder = self.run_in_terminal(
            250, camera_log=log, first="stty -g; ulimit -f 900", then="stty -g")
        lines = screen.wait_for(ended, 120, "camgrab's end at the file size limit")
        shown = written(lines)
        self.assertEqual(len(shown), 4, shown)
        before, line, after, status = shown
        self.assertEqual((after, status), (before, "EXIT=1"))
        self.assertRegex(line, r"^camgrab: RadAruz\.avi came near the file size limit .*"
                               r"\(ulimit -f\), 900 KiB; recording stopped at \d+ KiB, .*; "
                               r"RadAruz\.avi holds the \d+ frames recorded until then$")
        frames = self.assertRecording(os.path.join(folder, "RadAruz.avi"))
        self.assertIn("the %d frames" % len(frames), line)
        served = fakecam.read_log(log)["served"]
        self.assertEqual([fakecam.recorded_number(f) for f in frames],
                         [number & 0xFFFF for number in served[1:len(frames) + 1]])


if __name__ == "__main__":
    unittest.main()
