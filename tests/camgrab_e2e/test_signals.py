"""The signals that end a recording, and the ones camgrab must leave alone because whoever
started it ignored them (nohup; a background job of a non-interactive shell)."""

import signal
import unittest

from camgrab_run import FROM_FILE, RecorderTestCase

# Long enough that no run below reaches its end before the test ends the run.
LONG_VIDEO_FRAMES = 900
# Frames the window must move on by after an ignored signal: the loop clearly went on.
FRAMES_AFTER_IGNORED = 15


def ignoring(*signals):
    """A command prefix that starts the program with these signals ignored, as a shell does."""
    names = " ".join(signal.Signals(s).name[3:] for s in signals)
    return ["sh", "-c", "trap '' %s; exec \"$0\" \"$@\"" % names]


class StopSignals(RecorderTestCase):
    def test_stop_signals_finish_the_file_and_inherited_ignored_ones_stay_ignored(self):
        # (case, prefix of the command, signal sent mid-recording, whether it ends the run)
        cases = [
            ("SIGINT", [], signal.SIGINT, True),
            ("SIGTERM", [], signal.SIGTERM, True),
            ("SIGHUP", [], signal.SIGHUP, True),
            ("SIGQUIT", [], signal.SIGQUIT, True),
            ("SIGHUP under nohup", ["nohup"], signal.SIGHUP, False),
            ("SIGINT in a background job", ignoring(signal.SIGINT, signal.SIGQUIT),
             signal.SIGINT, False),
            ("SIGQUIT in a background job", ignoring(signal.SIGINT, signal.SIGQUIT),
             signal.SIGQUIT, False),
        ]
        for name, prefix, sent, ends in cases:
            with self.subTest(case=name):
                run = self.start(prefix + [FROM_FILE, self.video(LONG_VIDEO_FRAMES)])
                window = self.window_of(run)
                shown = window.shown_number(window.wait_for_frame(5))
                run.process.send_signal(sent)
                if not ends:
                    # Still recording: the window goes on showing new frames.
                    try:
                        window.wait_for_frame(shown + FRAMES_AFTER_IGNORED)
                    except (RuntimeError, TimeoutError):
                        if run.process.poll() is None:
                            raise
                    self.assertIsNone(run.process.poll(), "%s ended camgrab" % name)
                    run.process.send_signal(signal.SIGTERM)
                self.assertEqual(run.finish(), 0, run.stderr)
                self.assertEqual((run.stdout, run.stderr), ("", ""))
                frames = self.assertRecording(run.output)
                self.assertGreaterEqual(len(frames), shown + (0 if ends else FRAMES_AFTER_IGNORED))
                self.assertLess(len(frames), LONG_VIDEO_FRAMES)
                self.assertFramesInOrder(frames)


if __name__ == "__main__":
    unittest.main()
