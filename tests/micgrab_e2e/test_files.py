"""micgrab and the file it records into: names that are no regular file, a second micgrab in the
same folder, the file vanishing while recording, a file size limit, and a disk that stalls."""

import os
import re
import resource
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

import wavcheck
from micgrab_run import (START_LINE, TONE_AMPLITUDE, TONE_HZ, ServerTestCase, report, tone_start,
                         transcript)


def micgrab_lines(stderr):
    return [line for line in stderr.splitlines() if line.startswith("micgrab: ")]


class OutputFiles(ServerTestCase):
    def own_folder(self):
        folder = tempfile.mkdtemp(prefix="micgrab-files-")
        self.addCleanup(shutil.rmtree, folder, True)
        return folder

    def test_a_name_that_is_no_regular_file_is_refused_at_once(self):
        # A FIFO would hold a plain open() for good, /dev/null would swallow the recording.
        cases = [
            ("a FIFO", lambda path: os.mkfifo(path), "a FIFO (named pipe)"),
            ("a directory", lambda path: os.mkdir(path), "a directory"),
            ("a link to /dev/null", lambda path: os.symlink("/dev/null", path),
             "a character device"),
        ]
        for name, make, kind in cases:
            with self.subTest(name):
                folder = self.own_folder()
                make(os.path.join(folder, "Capture.wav"))
                run = self.run_micgrab(cwd=folder)
                self.assertEqual(1, run.wait(timeout=20))
                self.assertEqual(report(self.server.device_name), run.stdout)
                lines = micgrab_lines(run.stderr)
                self.assertEqual(1, len(lines), run.stderr)
                self.assertIn("it is %s, not a regular file" % kind, lines[0])
                self.assertEqual(["Capture.wav"], os.listdir(folder))

    def test_a_dangling_link_records_into_the_file_it_names(self):
        folder = self.own_folder()
        os.symlink("kept.wav", os.path.join(folder, "Capture.wav"))
        run = self.run_micgrab(cwd=folder)
        run.record_for(1.0)
        run.press()
        self.assertEqual(0, run.wait(), run.stderr)
        self.assertEqual(transcript(self.server.device_name), run.stdout)
        self.assertToneIntact(self.assertValidCapture(os.path.join(folder, "kept.wav")))

    def test_a_second_micgrab_in_the_same_folder_leaves_the_first_alone(self):
        first = self.run_micgrab()
        started = first.wait_for_start()
        first.record_for(1.0)
        second = self.run_micgrab(cwd=first.cwd)
        self.assertEqual(1, second.wait(timeout=20))
        self.assertEqual(report(self.server.device_name), second.stdout)
        lines = micgrab_lines(second.stderr)
        self.assertEqual(1, len(lines), second.stderr)
        self.assertIn("another micgrab is recording into Capture.wav in this folder", lines[0])

        first.record_for(2.5)
        stopped = time.monotonic()
        first.press()
        self.assertEqual(0, first.wait())
        self.assertEqual(transcript(self.server.device_name), first.stdout)
        self.assertEqual("", first.stderr)
        self.assertToneIntact(self.assertValidCapture(first.wav))
        blocks = wavcheck.block_count(first.wav)
        self.assertLessEqual(abs(blocks - (stopped - started) / wavcheck.BLOCK_SECONDS),
                             self.stack.block_slack,
                             "%d blocks after %.2f s" % (blocks, stopped - started))

    def test_the_folder_deleted_while_recording_is_an_error(self):
        folder = self.own_folder()
        run = self.run_micgrab(cwd=folder)
        run.record_for(1.0)
        shutil.rmtree(folder)
        run.record_for(1.5)
        run.press()
        self.assertEqual(1, run.wait())
        self.assertEqual(report(self.server.device_name) + START_LINE + "Stop capturing ... \n",
                         run.stdout)
        lines = micgrab_lines(run.stderr)
        self.assertEqual(1, len(lines), run.stderr)
        self.assertIn("Capture.wav was deleted while recording", lines[0])


class FileSizeLimit(ServerTestCase):
    """A file size limit (ulimit -f) as a shell hands it on, SIGXFSZ at its default action. The
    audio library's client makes its 64 MiB shared memory with ftruncate, which such a limit
    refuses with that signal: micgrab must not die of it at the start, nor of Capture.wav
    reaching the limit. It records until the key when the limit is not reached, and stops by
    itself at the limit with a line naming it, the file cut back to its whole blocks."""

    LIMIT_LINE = ("micgrab: Capture.wav reached this process's file size limit of 200 KiB "
                  "(ulimit -f); recording stopped, and Capture.wav holds what was recorded until "
                  "then; raise the limit (ulimit -f unlimited) to record longer")

    def run_limited(self, kib):
        def limit():
            resource.setrlimit(resource.RLIMIT_FSIZE, (kib * 1024, kib * 1024))
        return self.run_micgrab(preexec_fn=limit)

    def test_a_limit_below_the_shared_memory_records_until_the_key(self):
        run = self.run_limited(60000)
        started = run.wait_for_start()
        run.record_for(2.0)
        stopped = time.monotonic()
        run.press()
        self.assertEqual(0, run.wait(), run.stderr)
        self.assertEqual(transcript(self.server.device_name), run.stdout)
        # The library's client may say that it does without shared memory; micgrab says nothing.
        self.assertEqual([], micgrab_lines(run.stderr))
        self.assertToneIntact(self.assertValidCapture(run.wav))
        blocks = wavcheck.block_count(run.wav)
        self.assertLessEqual(abs(blocks - (stopped - started) / wavcheck.BLOCK_SECONDS),
                             self.stack.block_slack,
                             "%d blocks after %.2f s" % (blocks, stopped - started))

    def test_a_limit_reached_after_seconds_stops_the_recording(self):
        # 200 KiB: the header and 46 blocks (4.6 s), then the 47th is cut short.
        run = self.run_limited(200)
        run.wait_for_start()
        self.assertEqual(1, run.wait(timeout=30), run.stderr)
        self.assertEqual(transcript(self.server.device_name), run.stdout)
        self.assertEqual([self.LIMIT_LINE], micgrab_lines(run.stderr))
        self.assertEqual(wavcheck.HEADER_BYTES + 46 * wavcheck.BLOCK_BYTES,
                         os.path.getsize(run.wav))
        self.assertToneIntact(self.assertValidCapture(run.wav))


class SlowDisk(ServerTestCase):
    """Writes held up by strace's fault injection: the writer thread's Nth size patch returns only
    after a delay, as on a slow USB stick or a network folder. The device buffer holds 0.2 s; the
    blocks waiting for the disk, 6.4 s more.

    The audio stack runs in real time beside the rest of the suite: under load it can starve the
    tone's player for a few milliseconds (seen in full runs: four breaks over 52 samples in the
    middle of a block, nothing reported lost) or hand a cycle over too late (about 0.1 s reported
    lost). A stall the blocks failed to ride out costs far more: the recorder's own faults show
    as a splice at a block boundary, as blocks missing for the time recorded, or as 1 s or more
    reported lost."""

    # More than the stack loses under load, less than a stall that was not ridden out loses.
    STACK_LOSS_SECONDS = 0.3

    LOST = re.compile(r"^micgrab: about \d+\.\d s of sound was lost( in \d+ places, the first)? "
                      r"at 0:\d\d\.\d into the recording: .*; Capture.wav has a gap there$")

    def setUp(self):
        if not shutil.which("strace"):
            self.skipTest("strace is not installed")
        # A container may forbid tracing.
        probe = subprocess.run(["strace", "-f", "--seccomp-bpf", "-o", "/dev/null", "true"],
                               capture_output=True, text=True, timeout=30)
        if probe.returncode != 0:
            self.skipTest("strace cannot trace here: " + probe.stderr.strip())

    def run_stalled(self, delay_ms, writes, blocks_before_key=20):
        # -f: the file is written by a thread of its own; --seccomp-bpf: no other call of any
        # thread is stopped, or OpenAL's own thread would slow down too. Only the size patches use
        # pwrite, two after each turn of the writer's: a turn takes one block while the disk keeps
        # up and up to ten when it is behind (a busy machine), so the Nth pwrite comes within the
        # first 10 * ceil(N / 2) blocks at the latest, whatever the turns were.
        wrapper = ["strace", "-f", "--seccomp-bpf", "-o", "/dev/null", "-e", "trace=pwrite64",
                   "-e", "inject=pwrite64:delay_exit=%d:when=%s" % (delay_ms * 1000, writes)]
        run = self.run_micgrab(wrapper=wrapper)
        run.started = run.wait_for_start(timeout=20)
        # Past the stalls, whatever the start-up took on a busy machine.
        deadline = time.monotonic() + 40
        while (not os.path.exists(run.wav) or wavcheck.block_count(run.wav) < blocks_before_key) \
                and run.process.poll() is None and time.monotonic() < deadline:
            time.sleep(0.05)
        run.stopped = time.monotonic()
        run.press()
        return run

    def tone_problems(self, samples):
        start = tone_start(samples, TONE_HZ, self.stack.lead_in_frames)
        return wavcheck.tone_problems(samples[start:], TONE_HZ, TONE_AMPLITUDE)

    def assertNoBlockSpliced(self, samples, lost_at_block=None):
        """No block dropped, repeated or left unfilled: each breaks the sine where one block
        meets the next. Breaks inside a block are the stack's; so is a splice at the gap it
        was reported to have left."""
        start = tone_start(samples, TONE_HZ, self.stack.lead_in_frames)
        breaks = [start + n for n in
                  wavcheck.recurrence_discontinuities(samples[start:], TONE_HZ)]
        frames = wavcheck.BLOCK_FRAMES

        def at_a_boundary(n):
            # A splice breaks the recurrence first at the last sample before the block.
            return abs((n + 1 + frames // 2) % frames - frames // 2) <= 2
        spliced = [n for n in breaks if at_a_boundary(n)]
        quiet = [b * frames for b in wavcheck.quiet_blocks(samples, TONE_AMPLITUDE)
                 if b * frames >= start]
        if lost_at_block is not None:
            def away_from_the_gap(n):
                return abs(round(n / wavcheck.BLOCK_FRAMES) - lost_at_block) > 1
            spliced = [n for n in spliced if away_from_the_gap(n)]
            quiet = [n for n in quiet if away_from_the_gap(n)]
        self.assertEqual(([], []), (spliced, quiet),
                         "the sine breaks at block boundaries, or whole blocks lack it "
                         "(all breaks: %s)" % breaks[:20])

    def test_stalls_the_waiting_blocks_ride_out_lose_nothing(self):
        # 2 s once, and 250 ms on 20 writes (5 s in all over ten turns), from a turn within the
        # first 50 blocks, before the key.
        for delay_ms, writes in ((2000, "11"), (250, "11..30")):
            with self.subTest(delay_ms=delay_ms, writes=writes):
                run = self.run_stalled(delay_ms, writes, blocks_before_key=60)
                status = run.wait(timeout=30)
                self.assertEqual(transcript(self.server.device_name), run.stdout)
                lost_at_block = None
                if status != 0 or run.stderr:
                    lines = micgrab_lines(run.stderr)
                    self.assertEqual((1, [1]), (status, [len(lines)]), run.stderr)
                    self.assertRegex(lines[0], self.LOST)
                    lost = float(re.search(r"about (\d+\.\d) s", lines[0]).group(1))
                    self.assertLess(lost, self.STACK_LOSS_SECONDS, run.stderr)
                    minutes, seconds = re.search(r"at (\d+):(\d\d\.\d) into", lines[0]).groups()
                    lost_at_block = round((int(minutes) * 60 + float(seconds)) * 10)
                samples = self.assertValidCapture(run.wav)
                self.assertNoBlockSpliced(samples, lost_at_block)
                blocks = wavcheck.block_count(run.wav)
                expected = (run.stopped - run.started) / wavcheck.BLOCK_SECONDS
                self.assertGreaterEqual(
                    blocks, expected - self.stack.block_slack - self.STACK_LOSS_SECONDS * 10,
                    "%d blocks after %.2f s" % (blocks, run.stopped - run.started))

    def test_a_disk_held_up_for_longer_is_reported(self):
        # 8 s: the waiting blocks and the device together hold 6.6 s. In the writer's second
        # turn, which comes before the 20 blocks the key waits for.
        run = self.run_stalled(8000, "3")
        self.assertEqual(1, run.wait(timeout=30), run.stderr)
        self.assertEqual(transcript(self.server.device_name), run.stdout)
        lines = micgrab_lines(run.stderr)
        self.assertEqual(1, len(lines), run.stderr)
        self.assertRegex(lines[0], self.LOST)
        seconds = float(re.search(r"about (\d+\.\d) s", lines[0]).group(1))
        self.assertGreater(seconds, 0.8)
        self.assertLess(seconds, 2.0)
        self.assertValidCapture(run.wav)

    def test_a_stopped_process_is_reported(self):
        run = self.run_micgrab()
        run.record_for(1.0)
        run.process.send_signal(signal.SIGSTOP)
        time.sleep(1.0)
        run.process.send_signal(signal.SIGCONT)
        run.record_for(2.5)
        pressed = time.monotonic()
        run.press()
        self.assertEqual(1, run.wait(), run.stderr)
        lines = micgrab_lines(run.stderr)
        self.assertEqual(1, len(lines), run.stderr)
        self.assertRegex(lines[0], self.LOST)
        seconds = float(re.search(r"about (\d+\.\d) s", lines[0]).group(1))
        self.assertGreaterEqual(seconds, 0.6)
        self.assertValidCapture(run.wav)
        # The file lacks what the line says, neither filled in nor made up from other sound. (A
        # break in the tone would not always show: a gap of nearly whole periods of it leaves
        # none.)
        blocks = wavcheck.block_count(run.wav)
        most = (pressed - run.capture_started - seconds) / wavcheck.BLOCK_SECONDS
        self.assertLessEqual(blocks, most + self.stack.block_slack,
                             "%d blocks after %.2f s, %.1f s of them lost" % (
                                 blocks, pressed - run.capture_started, seconds))


if __name__ == "__main__":
    unittest.main()
