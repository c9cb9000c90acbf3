"""What a run killed outright (SIGKILL, the out-of-memory killer, a crash) leaves in RadAruz.avi,
read back by FFmpeg's readers and by this file's own walk through the chunks.

The writer puts each frame into the file as it is written, so a kill loses at most the frame in
hand and the one the writer is at. The shipping camgrab on the stand-in camera, killed at several
moments, shows the count (its frames are numbered); the file-fed loop on a generated video of
noisy frames (about 30 KB each once recorded, as a camera's picture) shows the frames byte for
byte as a whole run writes them, whatever moment the kill comes at.
"""

import os
import struct
import subprocess
import unittest

import fakecam
import xvfb
from camgrab_run import RecorderTestCase, decode, index_entries, video_stream

NOISY_FRAMES = 150
# The frame camgrab holds and the one inside the writer: all a kill may cost.
MOST_LOST = 2


def frame_chunks(path):
    """The payloads of the whole video chunks in the file's movi list, in order (stream 0's
    compressed frames: 00dc, or 00db as GStreamer's AVI muxer names them)."""
    with open(path, "rb") as avi:
        data = avi.read()
    start = data.find(b"movi")
    if start < 0:
        return []
    chunks, i = [], start + 4
    while i + 8 <= len(data):
        name, size = struct.unpack("<4sI", data[i:i + 8])
        if name not in (b"00dc", b"00db") or i + 8 + size > len(data):
            break
        chunks.append(data[i + 8:i + 8 + size])
        i += 8 + size + (size & 1)
    return chunks


def decoded_frames(path):
    """Frames FFmpeg decodes from the file; a complaint of any kind fails."""
    done = subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-i", path, "-f", "framemd5", "-"],
                          capture_output=True, text=True)
    if done.returncode != 0 or done.stderr:
        raise AssertionError("ffmpeg could not read %s:\n%s" % (path, done.stderr))
    return len([line for line in done.stdout.splitlines() if line and line[0] != "#"])


def served_count(run):
    return len(run.camera()["served"])


class KilledRun(RecorderTestCase):
    def noisy_video(self):
        path = os.path.join(self.videos, "noisy.avi")
        if not os.path.exists(path):
            subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                            "testsrc2=size=640x480:rate=15,noise=alls=40:allf=t",
                            "-frames:v", str(NOISY_FRAMES), "-c:v", "ffv1", path], check=True)
        return path

    def test_a_kill_loses_at_most_two_frames_and_the_rest_plays(self):
        # The earliest kill comes once the first frame is on disk: before it, the writer is still
        # starting (on a loaded machine frames wait in its queue), which the first-frame time in
        # bench/ measures.
        moments = (("the first frame on disk",
                    lambda run: os.path.exists(run.output) and frame_chunks(run.output)),
                   ("40 frames served", lambda run: served_count(run) >= 40),
                   ("120 frames served", lambda run: served_count(run) >= 120))
        for moment, reached in moments:
            with self.subTest(killed_after=moment):
                run = self.start_camera(fps=30, fixed_rate=True)
                xvfb.wait_for(lambda: reached(run), 60, moment)
                run.process.kill()
                run.finish()
                served = run.camera()["served"][1:]  # OpenCV throws the first one away
                self.assertIsNone(index_entries(run.output))
                kept = decoded_frames(run.output)
                self.assertEqual(int(video_stream(run.output)["nb_read_frames"]), kept)
                self.assertLessEqual(len(served) - kept, MOST_LOST)
                numbers = [fakecam.recorded_number(f) for f in decode(run.output)]
                self.assertEqual(numbers, [n & 0xFFFF for n in served[:kept]])

    def test_the_frames_a_kill_leaves_are_the_ones_a_whole_run_writes(self):
        video = self.noisy_video()
        whole = self.start_from_file(video)
        self.assertEqual(whole.finish(), 1, whole.stderr)
        recorded = frame_chunks(whole.output)
        self.assertEqual(len(recorded), NOISY_FRAMES)
        for frames_before in (1, 30, 90):
            with self.subTest(killed_after="%d frames in the file" % frames_before):
                run = self.start_from_file(video)
                self.window_of(run)
                xvfb.wait_for(lambda: os.path.exists(run.output) and
                              len(frame_chunks(run.output)) >= frames_before, 30,
                              "%d frames in the file" % frames_before)
                run.process.kill()
                run.finish()
                self.assertIsNone(index_entries(run.output))
                kept = frame_chunks(run.output)
                self.assertGreaterEqual(len(kept), frames_before)
                self.assertEqual(kept, recorded[:len(kept)])
                # A kill in the middle of a frame's write may leave part of it after the whole
                # ones; readers make something of it or leave it out.
                self.assertIn(int(video_stream(run.output)["nb_read_frames"]),
                              (len(kept), len(kept) + 1))


if __name__ == "__main__":
    unittest.main()
