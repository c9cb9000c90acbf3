"""camgrab started in a hostile process environment, on the stand-in camera: standard
descriptors closed, a descriptor limit too low for the window and the writer, RadAruz.avi or its
folder removed during the run, a DISPLAY that holds terminal controls. Each run either records
as usual or ends with the one line that says why, status 1; none hangs."""

import os
import shutil
import signal
import unittest

from camgrab_run import CAMGRAB, OUTPUT_FILE, RecorderTestCase
from test_camera_faults import wait_until_served

LOST_LINE = ("camgrab: RadAruz.avi was deleted while recording (the file removed, or its "
             "folder); the recording is lost\n")
DESCRIPTOR_REFUSAL = (
    "camgrab: camgrab may have only %d files open at once (ulimit -n), too few for the camera, "
    "the window and the recording; start it with a limit of 51 or more (ulimit -n 51)\n")


def in_shell(script):
    """camgrab started by sh after script: as a user's shell or a service would set it up."""
    return ["sh", "-c", script + '; exec "$0"', CAMGRAB]


class ProcessEnvironment(RecorderTestCase):
    def record(self, run, end="q", frames=10):
        """Lets the camera serve frames, then ends the run with q or SIGTERM."""
        window = self.window_of(run)
        wait_until_served(run, frames)
        if end == "q":
            window.key("q")
        else:
            run.process.send_signal(signal.SIGTERM)
        return run.finish(timeout=60)

    def test_descriptor_limits(self):
        # (shell setup, refused, how a recording run is ended): camgrab raises its soft limit to
        # the hard one, and refuses below 48 descriptors free beside its three.
        cases = [
            ("ulimit -n 5", True, None),
            ("ulimit -n 8", True, None),
            ("ulimit -n 12", True, None),
            ("ulimit -n 15", True, None),
            ("ulimit -n 17", True, None),
            ("ulimit -n 20", True, None),
            ("ulimit -n 50", True, None),
            ("ulimit -n 51", False, "q"),
            ("ulimit -S -n 15; ulimit -H -n 4096", False, "SIGTERM"),
        ]
        for script, refused, end in cases:
            with self.subTest(script):
                run = self.start_camera(argv=in_shell(script), fps=15)
                if refused:
                    self.assertEqual(run.finish(timeout=30), 1, run.stderr)
                    limit = int(script.split()[-1])
                    self.assertEqual((run.stdout, run.stderr), ("", DESCRIPTOR_REFUSAL % limit))
                    self.assertEqual(os.listdir(run.folder), [])
                    continue
                self.assertEqual(self.record(run, end), 0, run.stderr)
                self.assertEqual((run.stdout, run.stderr), ("", ""))
                self.assertServedFramesRecorded(run, self.assertRecording(run.output))

    def test_closed_standard_descriptors(self):
        # Left closed, they went to the next files opened: the camera's, an event descriptor,
        # RadAruz.avi itself as descriptor 2, where any line of camgrab's or a library's lands.
        # A camera fixed at 30 fps, so that the end has a line to say.
        run = self.start_camera(argv=in_shell("exec <&- >&- 2>&-"), fps=30, fixed_rate=True)
        window = self.window_of(run)
        wait_until_served(run, 10)
        standard = [os.readlink("/proc/%d/fd/%d" % (run.process.pid, fd)) for fd in (0, 1, 2)]
        self.assertEqual(standard, ["/dev/null"] * 3)
        window.key("q")
        self.assertEqual(run.finish(), 0)
        self.assertEqual((run.stdout, run.stderr), ("", ""))
        self.assertRecording(run.output)
        with open(run.output, "rb") as recorded:
            self.assertNotIn(b"camgrab", recorded.read())

    def test_the_file_or_its_folder_removed_during_the_run(self):
        for removed in ("file", "folder"):
            with self.subTest(removed=removed):
                run = self.start_camera(fps=15)
                window = self.window_of(run)
                wait_until_served(run, 10)
                if removed == "file":
                    os.remove(run.output)
                else:
                    shutil.rmtree(run.folder)
                wait_until_served(run, 20)
                window.key("q")
                self.assertEqual(run.finish(), 1, run.stderr)
                self.assertEqual((run.stdout, run.stderr), ("", LOST_LINE))
                self.assertFalse(os.path.exists(run.output))

    def test_terminal_controls_in_display_are_escaped(self):
        env = dict(self.server.env, DISPLAY=":\x1b]0;owned\x07\x1b[2J7")
        run = self.start_camera(env=env)
        self.assertEqual(run.finish(timeout=30), 1, run.stderr)
        self.assertIn('the display ":\\x1b]0;owned\\x07\\x1b[2J7"', run.stderr)
        self.assertEqual(run.stderr.count("\n"), 1, run.stderr)
        self.assertFalse(any(c in run.stderr for c in "\x1b\x07"), run.stderr)
        self.assertEqual(os.listdir(run.folder), [])


if __name__ == "__main__":
    unittest.main()
