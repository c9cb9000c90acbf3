"""micgrab at a shell's terminal when the world around it is hostile: a device whose name is made
to act on the terminal, a standard output whose reader goes away or whose disk is full, and a
terminal that closes under it."""

import fcntl
import os
import select
import shlex
import shutil
import subprocess
import tempfile
import termios
import time
import unittest
import wave

import pulse
import wavcheck
from shell_screen import PROMPT, ShellScreen
from test_micgrab_console import after, status_lines

MICGRAB = os.environ["MICGRAB"]

# Retitles the window, clears the screen, turns what follows red, moves the cursor back over
# the line and forges a line of the report: what a device may advertise as its name.
HOSTILE_NAME = "\x1b]0;owned\x07\x1b[2J\x1b[31mRed\rX\bY\nstart capturing ... End"
HOSTILE_PRINTED = r"\x1b]0;owned\x07\x1b[2J\x1b[31mRed\x0dX\x08Y\x0astart capturing ... End"
FAILED_OUTPUT = ("micgrab: could not write the report to standard output (%s); the recording "
                 "went on, and Capture.wav was saved")


def shown(lines, text):
    """Whether text is on the screen, also where the terminal wrapped it."""
    return text in "".join(line.rstrip("\n") for line in lines)


class HostileCase(unittest.TestCase):
    def setUp(self):
        self.server = pulse.make_server().start()
        self.addCleanup(self.server.stop)
        self.folder = tempfile.mkdtemp(prefix="micgrab-hostile-")
        self.addCleanup(shutil.rmtree, self.folder, ignore_errors=True)
        self.wav = os.path.join(self.folder, "Capture.wav")

    def shell(self):
        screen = ShellScreen(self.server.client_env(), self.folder)
        self.addCleanup(screen.close)
        return screen

    def wait_for_blocks(self, screen, blocks):
        screen.wait_for(lambda lines: os.path.exists(self.wav) and os.path.getsize(self.wav)
                        >= wavcheck.HEADER_BYTES + wavcheck.BLOCK_BYTES * blocks, 10,
                        "%d blocks recorded" % blocks)

    def exit_status(self, screen, which="${PIPESTATUS[0]}"):
        lines = screen.run_and_wait("echo STATUS=" + which)
        return int([line for line in lines if line.startswith("STATUS=")][-1][7:])

    def assertFileWhole(self, blocks_at_least):
        self.assertEqual([], wavcheck.header_problems(self.wav))
        with wave.open(self.wav) as reader:
            frames = reader.getnframes()
        self.assertGreaterEqual(frames, blocks_at_least * wavcheck.BLOCK_FRAMES)
        probed = wavcheck.ffprobe_info(self.wav)
        self.assertAlmostEqual(float(probed["duration"]), frames / wavcheck.RATE, places=2)


class HostileDeviceName(HostileCase):
    """A source whose description holds escape sequences, control characters and a newline,
    made the default: the report shows them as visible escapes and the terminal is untouched."""

    def test_the_name_neither_acts_on_the_terminal_nor_forges_a_line(self):
        self.server._pactl("load-module", "module-remap-source", "master=%s.monitor" % pulse.SINK,
                           "source_name=hostile",
                           "source_properties=\"device.description='%s'\"" % HOSTILE_NAME)
        self.server._pactl("set-default-source", "hostile")
        screen = self.shell()
        title = screen._tmux("display-message", "-p", "#{pane_title}")
        screen.run(shlex.quote(MICGRAB))
        screen.wait_for(status_lines, 10, "a status line")
        screen.type("x")
        lines = screen.wait_for(lambda lines: after(lines, "audio file saved")[:1] == [PROMPT],
                                10, "the recording saved and the prompt back")

        # The report whole, each name on its line (the screen is wide enough for them).
        report = ["", "Available Capture Devices are:-", " " + HOSTILE_PRINTED,
                  "Monitor of Null Output", "", "Default Capture Device is", HOSTILE_PRINTED,
                  "start capturing ...", "Stop capturing ...", "audio file saved", PROMPT.rstrip()]
        self.assertEqual(report, [line.rstrip() for line in
                                  after(lines, PROMPT + shlex.quote(MICGRAB))][:len(report)])
        self.assertEqual({""}, {line.strip() for line in
                                after(lines, PROMPT + shlex.quote(MICGRAB))[len(report):]})
        # With the attributes tmux keeps for each cell: nothing coloured, the prompt included.
        self.assertNotIn("\x1b", screen._tmux("capture-pane", "-p", "-e"))
        self.assertEqual(title, screen._tmux("display-message", "-p", "#{pane_title}"))
        self.assertEqual(0, self.exit_status(screen, "$?"))


class BrokenOutput(HostileCase):
    """A reader that goes away or a full disk under standard output: the recording goes on to the
    key or the signal, the file is finished, the failure is said once on stderr with status 1,
    and the terminal is left in the modes it was found in."""

    def test_the_recording_outlives_its_reader(self):
        cases = [
            # (what, the command after micgrab, how the recording ends, the failure)
            ("head takes the first two lines", " | head -n 2", ("-l", "x"), "Broken pipe"),
            ("tee ends first at Ctrl-C", " | tee log", ("C-c",), "Broken pipe"),
            ("stdout on /dev/full", " >/dev/full", ("-l", "x"), "No space left on device"),
        ]
        for what, redirection, stop, reason in cases:
            with self.subTest(what):
                for name in ("Capture.wav", "before", "after"):
                    if os.path.exists(os.path.join(self.folder, name)):
                        os.remove(os.path.join(self.folder, name))
                screen = self.shell()
                # From a script, as the modes a program leaves are no interactive shell's to mend;
                # the script's trap only keeps it going after Ctrl-C (micgrab gets the default).
                screen.run("bash -c %s" % shlex.quote(
                    "trap true INT; stty -g >before; %s%s; echo STATUS=${PIPESTATUS[0]}; "
                    "stty -g >after" % (shlex.quote(MICGRAB), redirection)))
                self.wait_for_blocks(screen, 10)
                screen.keys(*stop)
                lines = screen.wait_for(lambda lines: any(line.startswith("STATUS=")
                                                          for line in lines), 10, "the end")
                # Ctrl-C reaches tee and micgrab at once: micgrab's last lines may still go into
                # the pipe before tee is gone, and are then written as far as micgrab can know.
                # Whichever it was, micgrab was not killed by the closed pipe.
                raced = stop == ("C-c",) and shown(lines, "STATUS=0")
                status = "STATUS=0" if raced else "STATUS=1"
                lines = screen.wait_for(lambda lines: after(lines, status)[:1] == [PROMPT],
                                        10, "%s and the prompt back" % status)
                failures = 1 if status == "STATUS=1" else 0
                if failures:
                    self.assertTrue(shown(lines, FAILED_OUTPUT % reason), "\n".join(lines))
                self.assertEqual(failures, "".join(lines).count("micgrab: "), "\n".join(lines))
                modes = []
                for name in ("before", "after"):
                    with open(os.path.join(self.folder, name)) as f:
                        modes.append(f.read())
                self.assertEqual(modes[0], modes[1])
                self.assertFileWhole(blocks_at_least=10)
                screen.close()


class ClosedTerminal(HostileCase):
    """The terminal's window closed mid-recording (its pseudo-terminal's master closed): micgrab
    gets SIGHUP and ends the recording as a key does. That the closing report cannot reach a
    terminal that hung up is no failure; a standard output that fails otherwise still is."""

    def read_until(self, master, text, timeout=10):
        seen = b""
        deadline = time.monotonic() + timeout
        while text not in seen:
            left = deadline - time.monotonic()
            self.assertGreater(left, 0, "never saw %r in %r" % (text, seen))
            if select.select([master], [], [], left)[0]:
                seen += os.read(master, 4096)
        return seen

    def test_a_closed_terminal_ends_the_recording_as_a_key_does(self):
        # (standard output, exit status, what the terminal shows before it closes)
        cases = [("the terminal", 0, b"start capturing ... "),
                 ("/dev/full", 1, b"recording ")]
        for output, status, shown in cases:
            with self.subTest(output=output):
                if os.path.exists(self.wav):
                    os.remove(self.wav)
                master, slave = os.openpty()
                try:
                    stdout = slave if output == "the terminal" else open(output, "wb")
                    process = subprocess.Popen(
                        [MICGRAB], cwd=self.folder, env=dict(self.server.client_env(), TERM="xterm"),
                        stdin=slave, stdout=stdout, stderr=slave, start_new_session=True,
                        preexec_fn=lambda: fcntl.ioctl(0, termios.TIOCSCTTY, 0))
                    self.addCleanup(lambda: process.poll() is None and process.kill())
                    if stdout is not slave:
                        stdout.close()
                    os.close(slave)
                    slave = None
                    self.read_until(master, shown)
                    deadline = time.monotonic() + 10
                    while os.path.getsize(self.wav) < wavcheck.HEADER_BYTES + 5 * wavcheck.BLOCK_BYTES:
                        self.assertLess(time.monotonic(), deadline, "micgrab never recorded")
                        time.sleep(0.05)
                finally:
                    if slave is not None:
                        os.close(slave)
                    os.close(master)
                self.assertEqual(status, process.wait(timeout=10))
                self.assertFileWhole(blocks_at_least=5)


if __name__ == "__main__":
    unittest.main()
