"""micgrab when the disk, the folder or the audio server lets it down."""

import errno
import os
import shutil
import subprocess
import tempfile
import termios
import time
import unittest

import pulse
import wavcheck
from micgrab_run import START_LINE, Micgrab, ServerTestCase, report


def micgrab_lines(stderr):
    return [line for line in stderr.splitlines() if line.startswith("micgrab: ")]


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


class NoServer(unittest.TestCase):
    def test_no_audio_server_fails_without_a_file(self):
        base = tempfile.mkdtemp(prefix="micgrab-noserver-")
        self.addCleanup(shutil.rmtree, base, True)
        run = Micgrab(pulse.unreachable_env(base))
        self.addCleanup(run.close)
        self.assertEqual(1, run.wait(timeout=30))
        self.assertNotIn("start capturing", run.stdout)
        self.assertEqual(1, len(run.stderr.splitlines()), run.stderr)
        self.assertEqual(1, len(micgrab_lines(run.stderr)), run.stderr)
        self.assertFalse(os.path.exists(run.wav))


class ServerLoss(ServerTestCase):
    """The server going away mid-recording can leave OpenAL blocked inside a call, and only now
    and then, so this is run many times. Each run needs a server of its own to kill."""

    shared_server = False
    GONE_WITHIN = 2.0

    def test_recording_ends_soon_after_the_server_dies(self):
        for attempt, (sig, daemon) in enumerate(self.stack.losses):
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
                    self.assertTrue(micgrab_lines(run.stderr), run.stderr)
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
        server.freeze_server()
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


if __name__ == "__main__":
    unittest.main()
