"""micgrab in a real terminal as a shell user meets it: job control, the stopping key taken from
the input, output stopped with Ctrl-S, narrow windows, a source that stops sending, and a file
size limit."""

import os
import re
import shlex
import shutil
import subprocess
import tempfile
import time
import unittest

import pulse
import wavcheck
from shell_screen import PROMPT, ShellScreen
from test_status_line import FINAL_SCREEN, REPORT
from tmux_screen import Screen, exit_status

MICGRAB = os.environ["MICGRAB"]
TONE_HZ = 443.0  # a dropped or repeated 0.1 s block breaks it
TONE_AMPLITUDE = 12000

STATUS = re.compile(r"recording \d+:\d\d\.\d")
O_NONBLOCK = os.O_NONBLOCK
O_ASYNC = 0o20000
# How long the job stays stopped after Ctrl-Z: many times the 0.2 s the capture device holds.
PAUSE_SECONDS = 2.0


def status_lines(lines):
    return [line for line in lines if STATUS.search(line)]


def after(lines, text):
    """The screen lines after the last one that is text; none when there is no such line."""
    found = [i for i, line in enumerate(lines) if line == text]
    return lines[found[-1] + 1:] if found else []


def wrapped(lines, columns):
    """lines as a terminal of that width shows them."""
    rows = []
    for line in lines:
        rows.extend([line[i:i + columns] for i in range(0, len(line), columns)] or [""])
    return rows


def written(lines):
    return [line for line in lines if line.strip()]


class TerminalCase(unittest.TestCase):
    def setUp(self):
        self.server = pulse.make_server().start()
        self.addCleanup(self.server.stop)
        self.folder = tempfile.mkdtemp(prefix="micgrab-console-")
        self.addCleanup(shutil.rmtree, self.folder, True)
        self.wav = os.path.join(self.folder, "Capture.wav")

    def shell(self, **size):
        screen = ShellScreen(self.server.client_env(), self.folder, **size)
        self.addCleanup(screen.close)
        return screen

    def size(self):
        return os.path.getsize(self.wav) if os.path.exists(self.wav) else 0

    def wait_for_blocks(self, blocks, timeout=10):
        deadline = time.monotonic() + timeout
        while self.size() < wavcheck.HEADER_BYTES + wavcheck.BLOCK_BYTES * blocks:
            self.assertLess(time.monotonic(), deadline, "micgrab never recorded %d blocks" % blocks)
            time.sleep(0.05)

    def wait_until_saved(self, screen, timeout=10):
        return screen.wait_for(lambda lines: after(lines, "audio file saved")[:1] == [PROMPT],
                               timeout, "the recording saved and the prompt back")

    def exit_status_of_last(self, screen):
        lines = screen.run_and_wait("echo EXIT=$?")
        return exit_status(reversed(lines))

    def shell_file_flags(self, screen):
        """The flags of the open file the shell shares with its jobs as standard input."""
        pid = screen._tmux("display-message", "-p", "#{pane_pid}").strip()
        with open("/proc/%s/fdinfo/0" % pid) as f:
            for line in f:
                if line.startswith("flags:"):
                    return int(line.split()[1], 8)
        raise AssertionError("no flags for the shell's input")


class JobControl(TerminalCase):
    """Ctrl-Z gives the terminal back before micgrab stops; fg takes single-key mode again; a
    job started in the background leaves the terminal and the keys to the shell until fg."""

    def test_stopped_continued_and_ended_by_one_key(self):
        screen = self.shell()
        before = screen.modes("before")
        started = time.monotonic()
        screen.run(shlex.quote(MICGRAB))
        screen.wait_for(status_lines, 10, "a status line")
        screen.keys("C-z")
        lines = screen.wait_for(lambda lines: any("Stopped" in l for l in lines), 10, "the stop")
        stopped = time.monotonic()
        self.assertEqual([], status_lines(lines), "status line left behind by the stop")
        # Stopped, the terminal is the shell's as it was: a command sees the same modes.
        self.assertEqual(before, screen.modes("stopped"))
        # Stopped for far longer than the device holds: a pause, not lost sound.
        time.sleep(max(0.0, PAUSE_SECONDS - (time.monotonic() - stopped)))

        screen.run("fg")
        screen.wait_for(lambda lines: status_lines(after(lines, PROMPT + "fg")), 10,
                        "the status line redrawn after fg")
        screen.type("q")  # one key, no Enter
        lines = self.wait_until_saved(screen)
        ran = time.monotonic() - started
        # Nothing echoed and no error line: the job's name as the shell says it, then micgrab's
        # last lines.
        self.assertEqual([MICGRAB, "Stop capturing ... ", "audio file saved", PROMPT],
                         written(after(lines, PROMPT + "fg")))
        self.assertEqual(0, self.exit_status_of_last(screen))
        self.assertEqual(before, screen.modes("after"))
        self.assertEqual([], wavcheck.header_problems(self.wav))
        # The paused time is not in the file (the audio server may hand over a little of what it
        # held back when the job goes on).
        recorded = wavcheck.block_count(self.wav) * wavcheck.BLOCK_SECONDS
        self.assertLess(recorded, ran - PAUSE_SECONDS / 2)
        self.assertEqual(0, self.shell_file_flags(screen) & (O_NONBLOCK | O_ASYNC))

    def test_started_in_the_background_then_brought_to_the_foreground(self):
        screen = self.shell()
        before = screen.modes("before")
        screen.run(shlex.quote(MICGRAB) + " &")
        self.wait_for_blocks(5)
        # Keys for the shell, not for the recording.
        lines = screen.run_and_wait("echo typed into the shell")
        self.assertIn("typed into the shell", lines)
        self.assertEqual(before, screen.modes("background"))
        self.assertEqual([], status_lines(screen.text()), "a background job drew on the prompt")
        self.assertNotIn("Stop capturing ... ", screen.text())
        grown = self.size()
        self.wait_for_blocks((grown - wavcheck.HEADER_BYTES) // wavcheck.BLOCK_BYTES + 3)

        screen.run("fg")
        screen.wait_for(lambda lines: status_lines(after(lines, PROMPT + "fg")), 10,
                        "the status line once in the foreground")
        screen.type("q")
        lines = self.wait_until_saved(screen)
        self.assertEqual([MICGRAB, "Stop capturing ... ", "audio file saved", PROMPT],
                         written(after(lines, PROMPT + "fg")), "the key was echoed")
        self.assertEqual(0, self.exit_status_of_last(screen))
        self.assertEqual(before, screen.modes("after"))
        self.assertEqual(0, self.shell_file_flags(screen) & (O_NONBLOCK | O_ASYNC))


class StoppingKey(TerminalCase):
    """The key that ends the recording is taken: it does not run into the next command, and
    Ctrl-D does not reach the shell as the end of its input."""

    def test_the_key_goes_no_further(self):
        for name, key in (("a letter", ("-l", "x")), ("Enter", ("Enter",)), ("Ctrl-D", ("C-d",))):
            with self.subTest(key=name):
                screen = self.shell()
                screen.run(shlex.quote(MICGRAB))
                screen.wait_for(status_lines, 10, "a status line")
                screen.keys(*key)
                self.wait_until_saved(screen)
                lines = screen.run_and_wait("echo ok")
                self.assertEqual(["ok", PROMPT], after(lines, PROMPT + "echo ok")[:2],
                                 "\n".join(lines))
                self.assertEqual(0, self.exit_status_of_last(screen))
                screen.close()


class StoppedOutput(TerminalCase):
    """With the terminal's output stopped (Ctrl-S) the status line is skipped, never waited for:
    the recording goes on and keeps every block."""

    def test_three_seconds_of_ctrl_s_lose_no_sound(self):
        self.server.play_tone(TONE_HZ, seconds=120, amplitude=TONE_AMPLITUDE)
        screen = self.shell()
        screen.run(shlex.quote(MICGRAB))
        screen.wait_for(status_lines, 10, "a status line")
        screen.keys("C-s")
        stopped_at, stopped_size = time.monotonic(), self.size()
        time.sleep(3.0)
        held = time.monotonic() - stopped_at
        grown = (self.size() - stopped_size) / wavcheck.BLOCK_BYTES
        screen.keys("C-q")
        screen.wait_for(lambda lines: status_lines(lines), 10, "the status line after Ctrl-Q")
        screen.type("q")
        self.wait_until_saved(screen)
        self.assertEqual(0, self.exit_status_of_last(screen))

        self.assertLessEqual(abs(grown - held / wavcheck.BLOCK_SECONDS), 5,
                             "%.0f blocks written in %.2f s of stopped output" % (grown, held))
        self.assertEqual([], wavcheck.header_problems(self.wav))
        _, samples = wavcheck.read_samples(self.wav)
        self.assertEqual([], wavcheck.tone_problems(samples, TONE_HZ, TONE_AMPLITUDE))
        self.assertEqual(0, self.shell_file_flags(screen) & (O_NONBLOCK | O_ASYNC))


class NarrowTerminal(TerminalCase):
    """The status line is one line in any width: a shorter form where the full one would wrap,
    and nothing left of it when the recording ends."""

    def test_one_line_mid_recording_and_the_report_alone_at_the_end(self):
        for columns, shortest in ((50, r"^recording \d:\d\d\.\d  \d+ KiB  (-inf|-?\d+\.\d) dBFS$"),
                                  (30, r"^\d:\d\d\.\d  \d+ KiB  (-inf|-?\d+\.\d) dBFS$")):
            with self.subTest(columns=columns):
                if os.path.exists(self.wav):
                    os.remove(self.wav)
                self.server.play_tone(TONE_HZ, seconds=60, amplitude=TONE_AMPLITUDE)
                screen = Screen(shlex.quote(MICGRAB), self.server.client_env(), self.folder,
                                width=columns)
                self.addCleanup(screen.close)
                self.wait_for_blocks(20)
                lines = screen.text()
                # The report's own lines may wrap; only the status line must not.
                report, final = wrapped(REPORT, columns), wrapped(FINAL_SCREEN, columns)
                drawn = [l for l in lines[len(report):] if l.strip()]
                self.assertEqual(lines[:len(report)], report)
                self.assertEqual(1, len(drawn), lines)
                self.assertRegex(drawn[0].rstrip(), shortest)
                self.assertLess(len(drawn[0].rstrip()), columns)
                screen.type("x")
                lines = screen.wait_for(lambda lines: exit_status(lines) is not None, 10,
                                        "micgrab's end")
                self.assertEqual(lines[:len(final)], final)
                self.assertEqual(set(lines[len(final):]), {""})
                screen.close()


    def test_a_wider_window_gets_the_longer_form(self):
        self.server.play_tone(TONE_HZ, seconds=60, amplitude=TONE_AMPLITUDE)
        screen = Screen(shlex.quote(MICGRAB), self.server.client_env(), self.folder, width=50)
        self.addCleanup(screen.close)
        meter = re.compile(r"recording \d:\d\d\.\d  \d+ KiB  \[[#-]{20}\]")
        screen.wait_for(lambda lines: status_lines(lines) and not meter.search(
            status_lines(lines)[0]), 10, "the short form")
        screen._tmux("resize-window", "-x", "100")
        lines = screen.wait_for(lambda lines: any(meter.search(l) for l in lines), 10,
                                "the meter after the window grew")
        self.assertEqual(1, len(status_lines(lines)), lines)
        screen.type("x")
        screen.wait_for(lambda lines: exit_status(lines) is not None, 10, "micgrab's end")


class NoSound(TerminalCase):
    """A source that stops sending (suspended) is said on the status line, with the time still
    counting; the level comes back with the sound. The file lacks that time, which the end says
    (how long, and where) with exit status 1."""

    def test_a_suspended_source_is_said(self):
        self.server.play_tone(TONE_HZ, seconds=60, amplitude=TONE_AMPLITUDE)
        screen = Screen(shlex.quote(MICGRAB), self.server.client_env(), self.folder)
        self.addCleanup(screen.close)
        screen.wait_for(lambda lines: any("dBFS" in l for l in status_lines(lines)), 10,
                        "the level")
        self.server._pactl("suspend-sink", pulse.SINK, "1")
        hint = re.compile(r"recording (\d+):(\d\d)\.(\d)  \d+ KiB  no sound from the device "
                          r"for (\d+) s")
        seen = []

        def hinted(lines):
            match = next((hint.search(l) for l in lines if hint.search(l)), None)
            if match and (not seen or seen[-1] != match.groups()):
                seen.append(match.groups())
            return len(seen) >= 3 and int(seen[-1][3]) >= 3

        screen.wait_for(hinted, 15, "the no-sound hint counting up to 3 s")
        self.server._pactl("suspend-sink", pulse.SINK, "0")
        times = [int(m) * 60 + int(s) + int(t) / 10 for m, s, t, _ in seen]
        self.assertEqual(times, sorted(times))
        self.assertGreater(times[-1], times[0], "the time stood still")
        screen.wait_for(lambda lines: any("dBFS" in l for l in status_lines(lines)), 15,
                        "the level back with the sound")
        screen.type("x")
        lines = screen.wait_for(lambda lines: exit_status(lines) is not None, 10, "micgrab's end")
        self.assertEqual(lines[:len(FINAL_SCREEN) - 1], FINAL_SCREEN[:-1])
        said = "".join(line for line in lines[len(FINAL_SCREEN) - 1:]
                       if not line.startswith("EXIT="))
        quiet = re.match(r"micgrab: no sound came from the capture device for (\d+\.\d) s at "
                         r"\d:\d\d\.\d into the recording \(the source suspended, or nothing "
                         r"feeding it\); Capture.wav lacks that time\s*$", said)
        self.assertIsNotNone(quiet, said)
        self.assertGreaterEqual(float(quiet.group(1)), 3.0)
        self.assertEqual(1, exit_status(lines))


class FileSizeLimit(TerminalCase):
    """`ulimit -f N; micgrab` at a shell. SIGXFSZ, which such a limit sends, would kill micgrab
    with the terminal in single-key, no-echo mode; it must not. Below the audio client's 64 MiB
    shared memory it records until the key; a limit the file reaches stops the recording with a
    line naming it. Either way the terminal is left as found."""

    LIMIT_LINE = ("micgrab: Capture.wav reached this process's file size limit of 200 KiB "
                  "(ulimit -f); recording stopped, and Capture.wav holds what was recorded until "
                  "then; raise the limit (ulimit -f unlimited) to record longer")

    def test_recording_under_ulimit_f(self):
        # (limit in KiB, micgrab's last lines, exit status, blocks in the file or None)
        cases = [
            (60000, ["Stop capturing ... ", "audio file saved"], 0, None),
            (200, ["Stop capturing ... ", "audio file saved", self.LIMIT_LINE], 1, 46),
        ]
        for kib, last_lines, status, blocks in cases:
            with self.subTest(kib=kib):
                if os.path.exists(self.wav):
                    os.remove(self.wav)
                # Wide enough for the limit's line on one row.
                screen = self.shell(width=240)
                before = screen.modes("before")
                command = "ulimit -f %d; %s" % (kib, shlex.quote(MICGRAB))
                screen.run(command)
                if blocks is None:
                    screen.wait_for(status_lines, 10, "a status line")
                    self.wait_for_blocks(10)
                    screen.type("q")
                lines = screen.wait_for(
                    lambda lines: after(lines, last_lines[-1])[:1] == [PROMPT], 20,
                    "micgrab's last line and the prompt")
                shown = written(after(lines, PROMPT + command))
                # Before the report the library's client may say it does without shared memory.
                self.assertEqual(last_lines + [PROMPT], shown[-len(last_lines) - 1:], lines)
                self.assertEqual(1 if blocks else 0,
                                 sum(line.startswith("micgrab: ") for line in shown), lines)
                self.assertEqual([], status_lines(lines))
                self.assertEqual(status, self.exit_status_of_last(screen))
                self.assertEqual(before, screen.modes("after"))
                self.assertEqual([], wavcheck.header_problems(self.wav))
                if blocks is not None:
                    self.assertEqual(blocks, wavcheck.block_count(self.wav))
                    self.assertEqual(wavcheck.HEADER_BYTES + blocks * wavcheck.BLOCK_BYTES,
                                     self.size())
                screen.close()


if __name__ == "__main__":
    unittest.main()
