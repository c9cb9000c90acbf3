"""What a run killed outright (SIGKILL, the out-of-memory killer, a power cut) leaves in
RadAruz.avi, read back by FFmpeg's readers and by this file's own walk through the chunks.

The file-fed loop, on a generated video of noisy frames: each becomes a recorded frame of about
30 KB, as a camera's picture does (the stand-in camera's flat frames are a few KB each, and a
kill at any moment of a short test would find the file still empty).
"""

import os
import struct
import subprocess
import unittest

import xvfb
from camgrab_run import RecorderTestCase, index_entries, video_stream

NOISY_FRAMES = 150
# OpenCV's FFmpeg writer writes the file in pieces of this size.
WRITE_BYTES = 256 * 1024


def frame_chunks(path):
    """The payloads of the whole video chunks ("00dc") in the file's movi list, in order."""
    with open(path, "rb") as avi:
        data = avi.read()
    start = data.find(b"movi")
    if start < 0:
        return []
    chunks, i = [], start + 4
    while i + 8 <= len(data):
        name, size = struct.unpack("<4sI", data[i:i + 8])
        if name != b"00dc" or i + 8 + size > len(data):
            break
        chunks.append(data[i + 8:i + 8 + size])
        i += 8 + size + (size & 1)
    return chunks


def decoded_frames(path):
    done = subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-i", path, "-f", "framemd5", "-"],
                          capture_output=True, text=True, check=True)
    return len([line for line in done.stdout.splitlines() if line and line[0] != "#"])


class KilledRun(RecorderTestCase):
    def noisy_video(self):
        path = os.path.join(self.videos, "noisy.avi")
        if not os.path.exists(path):
            subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                            "testsrc2=size=640x480:rate=15,noise=alls=40:allf=t",
                            "-frames:v", str(NOISY_FRAMES), "-c:v", "ffv1", path], check=True)
        return path

    def test_a_kill_loses_only_what_the_writer_held_and_the_rest_plays(self):
        video = self.noisy_video()
        whole = self.start_from_file(video)
        self.assertEqual(whole.finish(), 1, whole.stderr)
        recorded = frame_chunks(whole.output)
        self.assertEqual(len(recorded), NOISY_FRAMES)
        for pieces in (1, 4):
            with self.subTest(killed_after="%d KiB written" % (pieces * WRITE_BYTES // 1024)):
                run = self.start_from_file(video)
                self.window_of(run)
                xvfb.wait_for(lambda: os.path.exists(run.output) and
                              os.path.getsize(run.output) >= pieces * WRITE_BYTES, 30,
                              "%d bytes in the file" % (pieces * WRITE_BYTES))
                run.process.kill()
                run.finish()
                size = os.path.getsize(run.output)
                # Nothing but the writer's whole pieces: what it still held is gone.
                self.assertEqual(size % WRITE_BYTES, 0)
                with open(run.output, "rb") as avi:
                    riff_size = struct.unpack("<4sI", avi.read(8))[1]
                self.assertEqual(riff_size, 0xFFFFFFFF)
                self.assertIsNone(index_entries(run.output))
                kept = frame_chunks(run.output)
                self.assertGreaterEqual(len(kept), pieces * WRITE_BYTES // 40000)
                # The frames there are the run's first ones, byte for byte as a whole run
                # writes them; readers see all of them, and may make something of the one the
                # cut runs through.
                self.assertEqual(kept, recorded[:len(kept)])
                self.assertIn(int(video_stream(run.output)["nb_read_frames"]),
                              (len(kept), len(kept) + 1))
                self.assertIn(decoded_frames(run.output), (len(kept), len(kept) + 1))


if __name__ == "__main__":
    unittest.main()
