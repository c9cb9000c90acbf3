"""Runs that cannot start, and the command line: a clear line on stderr, no window, no file."""

import errno
import os
import shutil
import subprocess
import tempfile
import unittest

import xvfb
from camgrab_run import CAMGRAB, OUTPUT_FILE, WINDOW_NAME, RecorderTestCase
from test_recording import wait_for_served


def unused_display():
    for number in range(900, 1000):
        if not (os.path.exists("/tmp/.X11-unix/X%d" % number) or
                os.path.exists("/tmp/.X%d-lock" % number)):
            return ":%d" % number
    raise RuntimeError("no free display number")


class StartFailures(RecorderTestCase):
    def assertFailedCleanly(self, run, *words):
        """Exit 1, one "camgrab: " line on stderr holding words, nothing else, no file."""
        self.assertEqual(run.status, 1, run.stderr)
        self.assertEqual(run.stdout, "")
        lines = run.stderr.splitlines()
        self.assertEqual(len(lines), 1, run.stderr)
        self.assertTrue(lines[0].startswith("camgrab: "), lines[0])
        for word in words:
            self.assertIn(word, lines[0])
        self.assertEqual(os.listdir(run.folder), [])

    def test_no_display_to_show_the_window_on(self):
        # Without the check the GUI library aborts the process (status 134). This Qt tries X11
        # unless told otherwise, Wayland first only in a Wayland session; its Wayland plugin is
        # not installed here (were it, no compositor would answer).
        without_display = dict(self.server.env)
        del without_display["DISPLAY"]
        for name in ("XDG_SESSION_TYPE", "XDG_CURRENT_DESKTOP", "XDG_SESSION_DESKTOP"):
            without_display.pop(name, None)
        cases = [
            ("DISPLAY unset", without_display, ["DISPLAY"]),
            ("no such display", dict(self.server.env, DISPLAY=unused_display()), ["display"]),
            ("WAYLAND_DISPLAY only", dict(without_display, WAYLAND_DISPLAY="wayland-0"),
             ["DISPLAY", "QT_QPA_PLATFORM=wayland"]),
            ("WAYLAND_DISPLAY in a Wayland session",
             dict(without_display, WAYLAND_DISPLAY="wayland-0", XDG_SESSION_TYPE="wayland"),
             ["Wayland", "DISPLAY"]),
            ("QT_QPA_PLATFORM=wayland", dict(self.server.env, QT_QPA_PLATFORM="wayland"),
             ["Wayland"]),
            ("QT_QPA_PLATFORM=xcb without DISPLAY", dict(without_display, QT_QPA_PLATFORM="xcb"),
             ["DISPLAY"]),
            ("QT_QPA_PLATFORM naming no plugin", dict(self.server.env, QT_QPA_PLATFORM="nosuch"),
             ['"nosuch"']),
        ]
        for name, env, words in cases:
            with self.subTest(case=name):
                run = self.start_from_file(self.video(3), env=env)
                run.finish()
                self.assertFailedCleanly(run, *words)

    def test_a_display_that_refuses_for_want_of_authorisation_is_named_as_such(self):
        # As under sudo: the session's X server takes only clients with its cookie.
        server = xvfb.Xvfb(cookie=os.urandom(16)).start()
        self.addCleanup(server.stop)
        wrong = os.path.join(tempfile.mkdtemp(prefix="camgrab-xauth-"), "xauthority")
        self.addCleanup(shutil.rmtree, os.path.dirname(wrong), True)
        xvfb.write_xauthority(wrong, os.urandom(16))
        cases = [
            ("no cookie", dict(server.env, XAUTHORITY=wrong + ".missing"), "Authorization"),
            ("a wrong cookie", dict(server.env, XAUTHORITY=wrong), "MIT-MAGIC-COOKIE-1"),
        ]
        for name, env, said in cases:
            with self.subTest(case=name):
                run = self.start_from_file(self.video(3), env=env)
                run.finish()
                self.assertFailedCleanly(run, server.display, "authorisation", said,
                                         "XAUTHORITY")
                self.assertNotIn("graphical session", run.stderr)
        # With the cookie the same server takes the window: the whole video is recorded.
        run = self.start_from_file(self.video(3), env=server.env)
        self.assertEqual(run.finish(), 1, run.stderr)
        self.assertIn("3 frames", run.stderr.splitlines()[-1])
        self.assertRecording(run.output, 3)

    def test_a_platform_that_needs_no_display_is_let_through(self):
        env = dict(self.server.env, QT_QPA_PLATFORM="offscreen")
        del env["DISPLAY"]
        run = self.start_from_file(self.video(3), env=env)
        # The whole video, then the end of the frames: the run was not refused.
        self.assertEqual(run.finish(), 1, run.stderr)
        self.assertIn("3 frames", run.stderr.splitlines()[-1])
        self.assertRecording(run.output, 3)

    def test_missing_camera(self):
        # No camera can be had here, so this is what the real program does on this machine.
        run = self.start([CAMGRAB])
        windows = []
        while run.process.poll() is None:
            windows += self.server.windows(WINDOW_NAME)
        run.finish()
        self.assertFailedCleanly(run, "camera 0")
        self.assertEqual(windows, [], "a window opened although there is no camera")

    def test_a_headless_machine_without_a_camera_is_told_of_both(self):
        # One line each, in one run: mending the first must not meet the second on the next.
        without_display = dict(self.server.env)
        del without_display["DISPLAY"]
        for case, argv_env in (("no camera", {}), ("a camera in no format camgrab reads",
                                                   {"fmt": "H264"})):
            with self.subTest(case=case):
                if argv_env:
                    run = self.start_camera(env=without_display, **argv_env)
                else:
                    run = self.start([CAMGRAB], env=without_display)
                run.finish()
                self.assertEqual((run.status, run.stdout), (1, ""), run.stderr)
                lines = run.stderr.splitlines()
                self.assertEqual(len(lines), 2, run.stderr)
                self.assertTrue(lines[0].startswith("camgrab: ") and "camera 0" in lines[0],
                                lines[0])
                self.assertTrue(lines[1].startswith("camgrab: no desktop") and
                                "DISPLAY" in lines[1], lines[1])
                self.assertEqual(os.listdir(run.folder), [])

    def test_a_camera_another_program_streams_from(self):
        # It opens, but every backend is refused it; some say so on stderr.
        run = self.start_camera(busy=True)
        run.finish()
        self.assertFailedCleanly(run, "camera 0")

    def test_a_camera_in_formats_camgrab_cannot_read_is_named_with_them(self):
        # OpenCV converts no compressed format but Motion-JPEG, and not the RGGB order of Bayer
        # (BA81 and GBRG it does, and GRBG from 4.10 on).
        cases = [
            ("H.264 only", "H264", "offers only H264,"),
            ("Bayer RGGB only", "RGGB", "offers only RGGB,"),
            ("H.264 and Bayer RGGB", "H264,RGGB", "offers only H264 and RGGB,"),
        ]
        for name, formats, said in cases:
            with self.subTest(camera=name):
                run = self.start_camera(fmt=formats)
                run.finish()
                self.assertFailedCleanly(run, "camera 0 " + said, "cannot read")

    def test_a_log_level_the_user_set_shows_the_backends_lines(self):
        env = dict(self.server.env, OPENCV_LOG_LEVEL="WARNING")
        for name, start in (("no camera", lambda: self.start([CAMGRAB], env=env)),
                            ("a busy camera", lambda: self.start_camera(env=env, busy=True))):
            with self.subTest(camera=name):
                run = start()
                self.assertEqual(run.finish(), 1, run.stderr)
                lines = run.stderr.splitlines()
                self.assertIn("camera 0", lines[-1])
                self.assertTrue(any("WARN" in line for line in lines[:-1]), run.stderr)

    def test_opencv_errors_are_shown_once_the_camera_is_open(self):
        # The backends are silenced only while camera 0 is looked for: what OpenCV says at ERROR
        # while recording (a failing writer, a camera gone wrong) must reach the user. The
        # stand-in camera logs OpenCV's level when it starts streaming, right after the open.
        error, warning = 2, 3  # cv::utils::logging::LOG_LEVEL_ERROR, LOG_LEVEL_WARNING
        for chosen, level in ((None, error), ("WARNING", warning)):
            with self.subTest(OPENCV_LOG_LEVEL=chosen):
                env = dict(self.server.env)
                env.pop("OPENCV_LOG_LEVEL", None)
                if chosen:
                    env["OPENCV_LOG_LEVEL"] = chosen
                run = self.start_camera(env=env)
                wait_for_served(run, 3)
                run.process.terminate()
                self.assertEndedAsTheCameraAllows(run)
                levels = [line for line in run.camera()["events"]
                          if line.startswith("opencv_log_level ")]
                self.assertEqual(levels, ["opencv_log_level %d" % level])

    def test_folder_where_the_file_cannot_be_created(self):
        folder = tempfile.mkdtemp(prefix="camgrab-readonly-")
        self.addCleanup(os.rmdir, folder)
        mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "ro,size=64k", "tmpfs", folder],
                                 capture_output=True)
        if mounted.returncode != 0:
            self.skipTest("cannot mount a read-only tmpfs: " + mounted.stderr.decode())
        self.addCleanup(subprocess.run, ["umount", folder], check=True)
        run = self.start_from_file(self.video(3), folder=folder)
        run.finish()
        self.assertFailedCleanly(run, OUTPUT_FILE, os.strerror(30))  # EROFS

    def test_help_and_version_print_to_stdout_only(self):
        # No display either: these must not need one.
        env = dict(os.environ)
        env.pop("DISPLAY", None)
        for argv, expected in ((["-h"], "Usage: camgrab"), (["--help"], "Usage: camgrab"),
                               (["--version"], "camgrab ")):
            with self.subTest(argv=argv):
                run = self.start([CAMGRAB] + argv, env=env)
                self.assertEqual(run.finish(), 0, run.stderr)
                self.assertEqual(run.stderr, "")
                self.assertTrue(run.stdout.startswith(expected), run.stdout)
                self.assertEqual(os.listdir(run.folder), [])

    def test_help_and_version_on_a_full_disk_are_a_failure_in_both_programs(self):
        # micgrab's answer, which camgrab gives too: the one line, status 1.
        for program, name in ((CAMGRAB, "camgrab"), (os.environ["MICGRAB"], "micgrab")):
            for argv in (["--help"], ["--version"]):
                with self.subTest(program=name, argv=argv), open("/dev/full", "w") as full, \
                        tempfile.TemporaryDirectory() as folder:
                    run = subprocess.run([program] + argv, stdout=full, stderr=subprocess.PIPE,
                                         text=True, timeout=30, cwd=folder)
                    self.assertEqual((run.returncode, run.stderr),
                                     (1, name + ": could not write to standard output: "
                                      + os.strerror(errno.ENOSPC) + "\n"))

    def test_other_arguments_are_warned_about_once_each(self):
        run = self.start([CAMGRAB, "--fps=30", "extra"])
        run.finish()
        self.assertEqual(run.stdout, "")
        lines = run.stderr.splitlines()
        for argument in ("--fps=30", "extra"):
            self.assertEqual(len([line for line in lines if "'%s'" % argument in line]), 1,
                             run.stderr)
        # Then the run goes on as without them, to the missing camera.
        self.assertEqual(len(lines), 3, run.stderr)
        self.assertIn("camera 0", lines[-1])


if __name__ == "__main__":
    unittest.main()
