"""micgrab when the disk, the folder or the audio server lets it down."""

import errno
import os
import re
import signal
import shutil
import subprocess
import tempfile
import termios
import time
import unittest

import pulse
import wavcheck
from micgrab_run import START_LINE, WAITING_LINE, Micgrab, ServerTestCase, report


def micgrab_lines(stderr):
    return [line for line in stderr.splitlines() if line.startswith("micgrab: ")]


# Said when the device is gone: by the library's or the system's sign, or by the watchdog when a
# library call never returned.
LOST_LINE = (r"^micgrab: (lost the capture device \(audio server stopped or microphone "
             r"unplugged\)|the capture device stopped responding \(was the audio server "
             r"stopped\?\)); Capture.wav holds what was recorded until then$")
QUIET_LINE = (r"^micgrab: no sound came from the capture device for (\d+\.\d) s at \d:\d\d\.\d "
              r"into the recording \(.*\); Capture.wav lacks (that time|(\d+\.\d) s of it)$")


class SmallFolders(ServerTestCase):
    """Working folders on a tmpfs of their own, so a full or read-only disk is real."""

    def mount_tmpfs(self, options):
        point = tempfile.mkdtemp(prefix="micgrab-tmpfs-")
        self.addCleanup(os.rmdir, point)
        result = subprocess.run(["mount", "-t", "tmpfs", "-o", options, "tmpfs", point],
                                capture_output=True, text=True, timeout=30)
        if result.returncode != 0:
            self.skipTest("cannot mount a tmpfs here: " + result.stderr.strip())
        self.addCleanup(self.unmount, point)
        return point

    @staticmethod
    def unmount(point):
        for _ in range(50):
            if subprocess.run(["umount", point], capture_output=True, timeout=30).returncode == 0:
                return
            time.sleep(0.1)
        subprocess.run(["umount", "-l", point], check=True, timeout=30)

    def test_full_disk_keeps_whole_blocks_and_fails(self):
        disk_bytes = 64 * 1024
        folder = self.mount_tmpfs("size=%d,mode=0755" % disk_bytes)
        run = self.run_micgrab(cwd=folder)
        # It stops by itself once the disk is full, after about 1.5 s.
        self.assertEqual(1, run.wait(timeout=30))

        stopped = report(self.server.device_name) + START_LINE + "Stop capturing ... \n"
        self.assertTrue(run.stdout.startswith(stopped), run.stdout)
        lines = micgrab_lines(run.stderr)
        self.assertEqual(1, len(lines), run.stderr)
        self.assertIn(os.strerror(errno.ENOSPC), lines[0])
        samples = self.assertValidCapture(run.wav)
        blocks = wavcheck.block_count(run.wav)
        self.assertGreater(wavcheck.HEADER_BYTES + (blocks + 1) * wavcheck.BLOCK_BYTES, disk_bytes,
                           "a block that would have fit was dropped")
        self.assertToneIntact(samples)

    def test_read_only_folder_fails_before_capturing(self):
        folder = self.mount_tmpfs("ro,size=64k")
        run = self.run_micgrab(cwd=folder)
        self.assertEqual(1, run.wait(timeout=30))
        self.assertEqual(report(self.server.device_name), run.stdout)
        lines = micgrab_lines(run.stderr)
        self.assertEqual(1, len(lines), run.stderr)
        self.assertIn("Capture.wav", lines[0])
        self.assertIn(os.strerror(errno.EROFS), lines[0])
        self.assertEqual([], os.listdir(folder))


def has_sound_card():
    try:
        with open("/proc/asound/cards") as f:
            return "no soundcards" not in f.read()
    except OSError:
        return False


class NoServer(unittest.TestCase):
    def test_no_audio_server_fails_without_a_file(self):
        """Through OpenAL's pulse back end alone, and with its default back ends, where it falls
        back to ALSA: whose library's own messages must not come before micgrab's line."""
        for drivers in ("pulse", None):
            with self.subTest(drivers=drivers):
                if drivers is None and has_sound_card():
                    self.skipTest("a sound card here: ALSA would record from it")
                base = tempfile.mkdtemp(prefix="micgrab-noserver-")
                self.addCleanup(shutil.rmtree, base, True)
                env = pulse.unreachable_env(base)
                if drivers is None:
                    del env["ALSOFT_DRIVERS"]
                run = Micgrab(env)
                self.addCleanup(run.close)
                self.assertEqual(1, run.wait(timeout=30))
                self.assertNotIn("start capturing", run.stdout)
                self.assertNotIn("ALSA lib", run.stderr)
                self.assertEqual(1, len(micgrab_lines(run.stderr)), run.stderr)
                # OpenAL itself may say that ALSA has no device (other back ends' libraries may
                # speak too, where they are installed): micgrab's line is last.
                lines = run.stderr.splitlines()
                self.assertEqual(micgrab_lines(run.stderr), lines[-1:])
                if drivers:
                    self.assertEqual(1, len(lines), run.stderr)
                self.assertFalse(os.path.exists(run.wav))


class UnansweredServer(ServerTestCase):
    """A server that takes the connection and never answers holds the opening of the device up
    for half a minute: micgrab says on standard error what it waits for, long before that, and
    a stop signal still ends it at once without a file."""

    shared_server = False

    def test_the_wait_is_said(self):
        server = self.start_server()
        self.freeze_connected_daemon(server)
        run = self.run_micgrab()
        deadline = time.monotonic() + 15
        while WAITING_LINE not in run.stderr:
            self.assertLess(time.monotonic(), deadline, run.stderr)
            self.assertIsNone(run.process.poll(), run.stderr)
            time.sleep(0.05)
        self.assertEqual(WAITING_LINE, run.stderr)
        self.assertNotIn("start capturing", run.stdout)
        run.process.send_signal(signal.SIGINT)
        self.assertEqual(130, run.wait())
        self.assertEqual(WAITING_LINE, run.stderr)
        self.assertEqual([], os.listdir(run.cwd))


class ServerLoss(ServerTestCase):
    """The server going away mid-recording can leave OpenAL blocked inside a call, and only now
    and then, so this is run many times. Each run needs a server of its own to kill."""

    shared_server = False
    GONE_WITHIN = 2.0

    def test_recording_ends_soon_after_the_server_dies(self):
        for attempt, (sig, daemon) in enumerate(self.lost_server_runs()):
            with self.subTest(attempt=attempt, signal=sig.name, daemon=daemon):
                server = self.start_server()
                run = self.run_micgrab()
                try:
                    run.record_for(1.0)
                    lost = time.monotonic()
                    if daemon is None:
                        server.kill_server(sig)
                    else:
                        server.kill_server(sig, which=daemon)
                    try:
                        code = run.process.wait(timeout=self.GONE_WITHIN + 3)
                    except subprocess.TimeoutExpired:
                        code = None
                    gone_after = time.monotonic() - lost
                    self.assertIsNotNone(code, "micgrab hung after the server was killed")
                    self.assertLessEqual(gone_after, self.GONE_WITHIN)
                    self.assertEqual(1, run.wait())
                    lines = micgrab_lines(run.stderr)
                    self.assertEqual(1, len(lines), run.stderr)
                    self.assertRegex(lines[0], LOST_LINE)
                    started = report(self.server.device_name) + START_LINE
                    self.assertTrue(run.stdout.startswith(started), run.stdout)
                    samples = self.assertValidCapture(run.wav)
                    self.assertGreaterEqual(wavcheck.block_count(run.wav), 5)
                    self.assertToneIntact(samples)
                finally:
                    run.close()
                    server.stop()

    def test_hung_server_cannot_hang_the_end_of_a_recording(self):
        # Stopping capture waits for the server's answer; a server that never answers is what
        # a dead server looks like to OpenAL in the runs where one of its calls blocks for good.
        server = self.start_server()
        master, slave = self.open_terminal()
        before = termios.tcgetattr(slave)
        run = self.run_on_terminal(slave)
        run.record_for(1.0)
        self.freeze_connected_daemon(server)
        asked = time.monotonic()
        os.write(master, b"x")
        try:
            code = run.process.wait(timeout=self.GONE_WITHIN + 3)
        except subprocess.TimeoutExpired:
            code = None
        gone_after = time.monotonic() - asked
        self.assertIsNotNone(code, "micgrab hung on the frozen server")
        self.assertLessEqual(gone_after, self.GONE_WITHIN)
        self.assertEqual(1, run.wait())
        self.assertEqual(1, len(micgrab_lines(run.stderr)), run.stderr)
        self.assertEqual(before, termios.tcgetattr(slave), "terminal left in single-key mode")
        samples = self.assertValidCapture(run.wav)
        self.assertGreaterEqual(wavcheck.block_count(run.wav), 5)
        self.assertToneIntact(samples)



class DeviceTrouble(ServerTestCase):
    """The server stalled for a while, or the device taken away, while the tone plays."""

    shared_server = False

    def test_a_stalled_server_is_reported_with_the_time_the_file_lacks(self):
        # A stalled server hands some of the held-up sound over in a burst when it runs again
        # (OpenAL's PipeWire backend up to 0.37 s, its pulse backend up to a full buffer): the
        # file lacks less than the stall lasted, and the line may say no more than it lacks.
        for attempt in range(2):
            with self.subTest(attempt=attempt):
                server = self.start_server()
                run = self.run_micgrab()
                try:
                    started = run.wait_for_start()
                    run.record_for(1.5)
                    daemon = self.stalled_daemon()
                    if daemon is None:
                        server.freeze_server()
                    else:
                        server.freeze_server(which=daemon)
                    time.sleep(3.0)
                    frozen = server.daemon if daemon is None else server.daemons[daemon]
                    frozen.send_signal(signal.SIGCONT)
                    time.sleep(2.0)
                    stopped = time.monotonic()
                    run.press()
                    self.assertEqual(1, run.wait(), run.stderr)
                    samples = self.assertValidCapture(run.wav)
                    # At most what the wall clock gives, less the start-up and the part block
                    # dropped at the key, which the recorder never had.
                    lacks_at_most = stopped - started - len(samples) / wavcheck.RATE
                    lines = micgrab_lines(run.stderr)
                    quiet = [re.match(QUIET_LINE, line) for line in lines]
                    self.assertTrue(quiet and quiet[-1], run.stderr)
                    said = float(quiet[-1].group(3) or quiet[-1].group(1))
                    self.assertLessEqual(said, lacks_at_most + 0.1, run.stderr)
                    self.assertGreaterEqual(said, lacks_at_most - 0.6, run.stderr)
                    # Nothing else but, on a busy machine, a part chunk lost at the burst.
                    for line in lines[:-1]:
                        self.assertIn("may have been lost", line)
                finally:
                    run.close()
                    server.stop()

    def test_a_removed_device_ends_the_recording(self):
        if self.server_kind == "pulseaudio":
            self.skipTest("the device is removed through PipeWire's own tools")
        if not self.openal.tells_removal:
            self.skipTest("%r reports no removed device (ALC_SOFT_system_events)" % self.openal)
        for attempt in range(2):
            with self.subTest(attempt=attempt):
                server = self.start_server()
                run = self.run_micgrab()
                try:
                    run.record_for(1.5)
                    removed = time.monotonic()
                    server.remove_sink()
                    try:
                        code = run.process.wait(timeout=5)
                    except subprocess.TimeoutExpired:
                        code = None
                    self.assertIsNotNone(code, "micgrab records on after its device was removed")
                    self.assertLessEqual(time.monotonic() - removed, 2.0)
                    self.assertEqual(1, run.wait())
                    lines = micgrab_lines(run.stderr)
                    self.assertEqual(1, len(lines), run.stderr)
                    self.assertRegex(lines[0], LOST_LINE)
                    # The session manager moves the stream to another device at once: the last
                    # block may hold that one's sound.
                    samples = self.assertValidCapture(run.wav)
                    self.assertGreaterEqual(wavcheck.block_count(run.wav), 10)
                    self.assertToneIntact(samples[:-wavcheck.BLOCK_FRAMES])
                finally:
                    run.close()
                    server.stop()


if __name__ == "__main__":
    unittest.main()
