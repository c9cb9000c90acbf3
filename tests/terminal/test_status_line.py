"""What a person sees in the terminal while recording: a live status line on standard error that
is gone again when the recording ends, and never a byte of it where stderr is no terminal."""

import os
import re
import shlex
import shutil
import tempfile
import time
import unittest

import pulse
from tmux_screen import Screen, exit_status


def ended(lines):
    return exit_status(lines) is not None

MICGRAB = os.environ["MICGRAB"]

# The console up to the recording, and as the recording leaves it, trailing blanks included.
REPORT = [
    "",
    "Available Capture Devices are:-",
    " Monitor of Null Output",
    "",
    "Default Capture Device is ",
    "Monitor of Null Output",
    "start capturing ... ",
]
FINAL_SCREEN = REPORT + ["Stop capturing ... ", "audio file saved", "EXIT=0"]

STATUS = re.compile(r"recording (\d+):(\d\d)\.(\d)  (\d+) KiB  (.*?)(  any key stops)?$")
KEY_HINT = "  any key stops"


def status_line(lines):
    for line in lines:
        match = STATUS.search(line)
        if match:
            return match
    return None


class MicgrabStatusLine(unittest.TestCase):
    def setUp(self):
        self.server = pulse.make_server().start()
        self.addCleanup(self.server.stop)
        self.folder = tempfile.mkdtemp(prefix="micgrab-term-")
        self.addCleanup(shutil.rmtree, self.folder, True)

    def run_in_terminal(self, command=shlex.quote(MICGRAB)):
        screen = Screen(command, self.server.client_env(), self.folder)
        self.addCleanup(screen.close)
        return screen

    def wait_for_blocks(self, blocks):
        path = os.path.join(self.folder, "Capture.wav")
        deadline = time.monotonic() + 10
        while not (os.path.exists(path) and os.path.getsize(path) >= 46 + 4410 * blocks):
            self.assertLess(time.monotonic(), deadline, "micgrab never recorded")
            time.sleep(0.05)

    def test_the_line_counts_up_shows_the_level_and_leaves_no_trace(self):
        self.server.play_tone(443.0, amplitude=16384)
        screen = self.run_in_terminal()
        first = status_line(screen.wait_for(status_line, 10, "a status line"))
        later = status_line(screen.wait_for(
            lambda lines: status_line(lines) and status_line(lines).group(0) != first.group(0)
            and int(status_line(lines).group(4)) > int(first.group(4)), 10, "the line redrawn"))
        # Half of full scale is -6 dBFS.
        self.assertRegex(later.group(5), r"^\[#{18}-{2}\]\s+-6\.\d dBFS$")
        self.assertEqual(KEY_HINT, later.group(6))
        screen.type("x")
        lines = screen.wait_for(ended, 10, "micgrab's end")
        self.assertEqual(lines[:len(FINAL_SCREEN)], FINAL_SCREEN)
        self.assertEqual(set(lines[len(FINAL_SCREEN):]), {""})

    def test_digital_silence_for_two_seconds_says_to_check_the_microphone(self):
        screen = self.run_in_terminal()
        started = screen.wait_for(status_line, 10, "a status line")
        self.assertNotIn("no signal", "\n".join(started))
        lines = screen.wait_for(lambda lines: status_line(lines) and "no signal" in
                                status_line(lines).group(5), 10, "the silence hint")
        self.assertEqual(status_line(lines).group(5), "no signal: check the microphone")
        seconds = int(status_line(lines).group(2)) + int(status_line(lines).group(3)) / 10
        self.assertGreaterEqual(seconds, 2.0)
        screen.type("q")
        lines = screen.wait_for(ended, 10, "micgrab's end")
        self.assertEqual(lines[:len(FINAL_SCREEN)], FINAL_SCREEN)

    def test_no_key_hint_where_standard_input_is_no_terminal(self):
        """Through a pipe a key on the terminal ends nothing: a line (or the end of the input)
        does, and the status line does not claim otherwise."""
        screen = self.run_in_terminal("head -c 1 | " + shlex.quote(MICGRAB))
        lines = screen.wait_for(status_line, 10, "a status line")
        self.assertIsNone(status_line(lines).group(6), "\n".join(lines))
        screen.type("x\r")
        self.assertEqual(0, exit_status(screen.wait_for(ended, 10, "micgrab's end")))

    def test_no_status_bytes_where_stderr_is_no_terminal(self):
        for target in ("2>stderr.txt", "2>&1 | cat >stdout-and-stderr.txt; true"):
            with self.subTest(stderr=target):
                for name in ("stderr.txt", "stdout-and-stderr.txt", "Capture.wav"):
                    if os.path.exists(os.path.join(self.folder, name)):
                        os.remove(os.path.join(self.folder, name))
                screen = self.run_in_terminal(shlex.quote(MICGRAB) + " " + target)
                self.wait_for_blocks(5)
                screen.type("x")
                screen.wait_for(ended, 10, "micgrab's end")
                name = "stderr.txt" if target.startswith("2>stderr") else "stdout-and-stderr.txt"
                with open(os.path.join(self.folder, name), "rb") as f:
                    written = f.read()
                self.assertNotIn(b"\r", written)
                self.assertNotIn(b"\x1b", written)
                self.assertNotIn(b"recording", written)

    def test_the_line_goes_to_stderr_and_the_report_to_stdout(self):
        """Each stream on the terminal alone, the other to a file: the line is drawn only where
        stderr goes, and the report's file holds the report's bytes and nothing else."""
        report = "\n".join(FINAL_SCREEN[:-1]) + "\n"
        cases = [
            # (redirection, the file, what it must hold, a status line on the screen)
            (">stdout.txt", "stdout.txt", report, True),
            ("2>stderr.txt", "stderr.txt", "", False),
        ]
        for redirection, name, held, drawn in cases:
            with self.subTest(redirection):
                for old in (name, "Capture.wav"):
                    if os.path.exists(os.path.join(self.folder, old)):
                        os.remove(os.path.join(self.folder, old))
                screen = self.run_in_terminal(shlex.quote(MICGRAB) + " " + redirection)
                if drawn:
                    screen.wait_for(status_line, 10, "a status line")
                else:
                    # 1.5 s recorded: many blocks, each of which would have drawn the line.
                    self.wait_for_blocks(15)
                    self.assertIsNone(status_line(screen.text()), "\n".join(screen.text()))
                screen.type("x")
                lines = screen.wait_for(ended, 10, "micgrab's end")
                self.assertEqual("EXIT=0", lines[0 if drawn else len(FINAL_SCREEN) - 1])
                if not drawn:
                    self.assertEqual(lines[:len(FINAL_SCREEN)], FINAL_SCREEN)
                with open(os.path.join(self.folder, name)) as f:
                    self.assertEqual(held, f.read())
                screen.close()


if __name__ == "__main__":
    unittest.main()
