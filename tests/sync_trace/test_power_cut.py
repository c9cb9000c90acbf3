"""What a power cut at any moment of a recording leaves on the disk, without pulling a plug: the
recorder runs with sync_trace.so preloaded, which logs every change and every sync of its output
file, and replay.py builds from the log the file the disk must hold after a crash at each sync and
between them, under both of its models. Each such file must be a valid one holding all that was
recorded until about a second before the crash (LOSS_ALLOWED).
"""
import os
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

import fakecam
import replay
import wave_on_disk
import xvfb
from camgrab_run import CAMGRAB, RecorderTestCase, video_stream
from test_kill import decoded_frames, frame_chunks

SYNC_TRACE = os.environ["SYNC_TRACE"]
# What the recorders promise is a second, and the time a sync takes besides (replay.due_ns); the
# rest is for a loaded machine's scheduling.
LOSS_ALLOWED_NS = 1_500_000_000


def traced_env(env, path, log):
    env = dict(env)
    env["SYNC_TRACE_FILE"] = path
    env["SYNC_TRACE_LOG"] = log
    env["LD_PRELOAD"] = SYNC_TRACE + (" " + env["LD_PRELOAD"] if env.get("LD_PRELOAD") else "")
    return env


def wave_problems(ops, finished, crash, model):
    """What is wrong with what a crash before ops[crash] leaves of Capture.wav."""
    image = replay.on_disk(ops, crash, model)
    due = wave_on_disk.counted(replay.cached_at(ops, replay.due_ns(ops, crash, LOSS_ALLOWED_NS)))
    if not image and due == 0:
        return []  # the crash came before the first block was due on the disk
    found = wave_on_disk.problems(image, finished)
    if not found and wave_on_disk.counted(image) < due:
        found.append("%d bytes of sound on the disk; %d were recorded over a second before"
                     % (wave_on_disk.counted(image), due))
    return found


def all_wave_problems(ops, finished):
    return ["%s, crash before op %d: %s" % (model, crash, "; ".join(found))
            for model in replay.MODELS for crash in replay.crash_points(ops)
            for found in [wave_problems(ops, finished, crash, model)] if found]


class ReplayModels(unittest.TestCase):
    """The replay and the WAV check on logs written by hand: they must reject the orders that
    lose a power cut's recording."""

    HEADER = wave_on_disk.HEADER_BYTES

    def header(self, blocks):
        data = blocks * wave_on_disk.BLOCK_BYTES
        return (b"RIFF" + (data + 38).to_bytes(4, "little") + b"WAVEfmt " + bytes(22) +
                b"data" + data.to_bytes(4, "little"))

    def block(self, n):
        return bytes([n + 1]) * wave_on_disk.BLOCK_BYTES

    def log(self, steps):
        """Ops from (kind, what) steps, 0.1 s apart: ("data", n) appends block n, ("sizes", n)
        patches the header for n blocks, "sync" syncs."""
        ops, ns = [replay.Op("W", 0, 0, self.header(0))], 0
        for step in steps:
            ns += 100_000_000
            if step == "sync":
                ops.append(replay.Op("B", ns, call="fdatasync"))
                ops.append(replay.Op("E", ns + 1, call="fdatasync", began=len(ops) - 1))
            elif step[0] == "data":
                ops.append(replay.Op("W", ns, self.HEADER + step[1] * 4410, self.block(step[1])))
            else:
                ops.append(replay.Op("W", ns, 4, self.header(step[1])[4:8]))
                ops.append(replay.Op("W", ns, 42, self.header(step[1])[42:46]))
        return ops

    def finished(self, blocks):
        return self.header(blocks) + b"".join(self.block(n) for n in range(blocks))

    def test_orders_of_writes_and_syncs(self):
        cases = [
            ("each block synced before the sizes count it", False,
             [s for n in range(30) for s in (("data", n), "sync", ("sizes", n + 1))]),
            ("sizes patched after each block, a sync once a second", True,
             [s for n in range(30) for s in (("data", n), ("sizes", n + 1))
              + (("sync",) if n % 10 == 9 else ())]),
            ("never synced", True, [s for n in range(30) for s in (("data", n), ("sizes", n + 1))]),
            ("synced every three seconds", True,
             [s for n in range(60) for s in (("data", n), ("sizes", n + 1))
              + (("sync", ("sizes", n + 1)) if n % 30 == 29 else ())]),
        ]
        for name, faulty, steps in cases:
            with self.subTest(name):
                ops = self.log(steps)
                blocks = sum(1 for s in steps if s[0] == "data")
                found = all_wave_problems(ops, self.finished(blocks))
                self.assertEqual(faulty, bool(found), found[:3])

    def test_a_sync_covers_only_what_was_written_before_it_began(self):
        ops = self.log([("data", 0)])
        ops += [replay.Op("B", 1, call="fdatasync"), replay.Op("W", 2, 4, b"\xff" * 4),
                replay.Op("E", 3, call="fdatasync", began=2),
                replay.Op("W", 4, 5000, b"x"), replay.Op("E", 5, call="fdatasync", result=5)]
        self.assertEqual(replay.on_disk(ops, len(ops), replay.LOST),
                         self.header(0) + self.block(0))
        # The patch written during the sync, and within the file, may have reached the disk.
        self.assertEqual(replay.on_disk(ops, len(ops), replay.OVERWRITES_FIRST)[4:8], b"\xff" * 4)
        self.assertEqual(replay.cached(ops, len(ops))[5000:], b"x")

    def test_the_time_a_sync_takes_is_not_counted_as_loss(self):
        second = 1_000_000_000
        ops = [replay.Op("W", 0, 0, b"a"), replay.Op("B", 1 * second, call="fdatasync"),
               replay.Op("W", 2 * second, 1, b"b"),
               replay.Op("E", 6 * second, call="fdatasync", began=1),
               replay.Op("W", 6 * second + second // 2, 2, b"c")]
        # (crash before, due): the 5 s sync, ended or still going, is left out.
        for crash, due in ((5, 0), (3, -second // 2), (1, -second - second // 2)):
            with self.subTest(crash=crash):
                self.assertEqual(due, replay.due_ns(ops, crash, second + second // 2))


class MicgrabPowerCut(unittest.TestCase):
    """The shipping micgrab against the scripted device of tests/fake_openal, about 0.1 s a block
    (one block a hundred of its 1 ms passes) for about four seconds."""

    BLOCKS = 40

    def record(self, folder):
        path = os.path.join(folder, "Capture.wav")
        log = os.path.join(folder, "trace.log")
        env = {k: v for k, v in os.environ.items() if not k.startswith("FAKE_OPENAL_")}
        env["LD_LIBRARY_PATH"] = os.environ["FAKE_OPENAL_DIR"]
        env["FAKE_OPENAL_DEVICES"] = env["FAKE_OPENAL_DEFAULT"] = "Mic A"
        env["FAKE_OPENAL_COUNTS"] = ",".join(["2206,0x99"] * self.BLOCKS)
        env["FAKE_OPENAL_EVENTS"] = "key@%d" % (self.BLOCKS * 100)
        env["FAKE_OPENAL_LOG"] = os.path.join(folder, "openal.log")
        read_end, write_end = os.pipe()
        env["FAKE_OPENAL_KEY_FD"] = str(write_end)
        # The leak check of a sanitizer build cannot work beside a preloaded library.
        env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":detect_leaks=0"
        try:
            done = subprocess.run([os.environ["MICGRAB"]], cwd=folder,
                                  env=traced_env(env, path, log), stdin=read_end,
                                  pass_fds=(write_end,), capture_output=True, timeout=120)
        finally:
            os.close(read_end)
            os.close(write_end)
        self.assertIn(b"audio file saved\n", done.stdout, done.stderr)
        with open(path, "rb") as wav:
            return replay.parse(log), wav.read()

    def test_every_crash_leaves_a_valid_file_short_of_at_most_a_second(self):
        with tempfile.TemporaryDirectory(prefix="micgrab-power-cut-") as folder:
            ops, finished = self.record(folder)
        # The log holds every change: replayed whole it is the finished file.
        self.assertEqual(replay.cached(ops, len(ops)), finished)
        self.assertEqual(self.BLOCKS * wave_on_disk.BLOCK_BYTES, wave_on_disk.counted(finished))
        self.assertEqual(finished, replay.on_disk(ops, len(ops), replay.LOST),
                         "the finished file is not all on the disk")
        self.assertEqual([], all_wave_problems(ops, finished))
        # Syncs came all along the recording, not only at its end.
        syncs = [op for op in ops if op.kind == "E" and op.result == 0]
        self.assertGreaterEqual(len(syncs), self.BLOCKS // 10)


def avi_problems(image, finished, folder):
    """What is wrong with image as RadAruz.avi for FFmpeg's readers; the frames they read."""
    path = os.path.join(folder, "crashed.avi")
    with open(path, "wb") as avi:
        avi.write(image)
    if not image:
        return ["nothing on the disk"], 0
    kept = frame_chunks(path)
    if kept != frame_chunks_of(finished, folder)[:len(kept)]:
        return ["the frames on the disk are not the recorded ones"], 0
    try:
        read = decoded_frames(path)
        counted = int(video_stream(path)["nb_read_frames"])
    except (AssertionError, KeyError, subprocess.CalledProcessError) as error:
        return ["%d whole frames, which FFmpeg's readers do not read: %s"
                % (len(kept), str(error)[:300].replace("\n", " "))], 0
    # A frame written in part may be read, shown gray where it is missing.
    if read not in (len(kept), len(kept) + 1) or counted != read:
        return ["%d whole frames; ffmpeg decodes %d, ffprobe counts %d"
                % (len(kept), read, counted)], 0
    return [], len(kept)


def frame_chunks_of(image, folder):
    path = os.path.join(folder, "image.avi")
    with open(path, "wb") as avi:
        avi.write(image)
    return frame_chunks(path)


class CamgrabPowerCut(RecorderTestCase):
    """The shipping camgrab on the stand-in camera (tests/fake_v4l2) at 30 frames a second, for
    about four seconds, ended by SIGTERM."""

    def test_every_crash_leaves_a_file_ffmpeg_reads_short_of_at_most_a_second(self):
        logs = tempfile.mkdtemp(prefix="camgrab-power-cut-")
        self.addCleanup(shutil.rmtree, logs, True)
        log = os.path.join(logs, "trace.log")
        folder = tempfile.mkdtemp(prefix="camgrab-")
        self.addCleanup(shutil.rmtree, folder, True)
        env = traced_env(self.server.env, os.path.join(folder, "RadAruz.avi"), log)
        run = self.start_camera(env=env, folder=folder, fps=30, fixed_rate=True)
        xvfb.wait_for(lambda: os.path.exists(run.output) and len(frame_chunks(run.output)) > 0,
                      60, "the first frame on disk")
        time.sleep(4)
        run.process.send_signal(signal.SIGTERM)
        self.assertEqual(0, run.finish(), run.stderr)
        with open(run.output, "rb") as avi:
            finished = avi.read()
        ops = replay.parse(log)
        self.assertEqual(replay.cached(ops, len(ops)), finished, "writes the log missed")
        self.assertEqual(finished, replay.on_disk(ops, len(ops), replay.LOST),
                         "the finished file is not all on the disk")
        recorded = len(frame_chunks(run.output))
        self.assertGreater(recorded, 60)

        found = []
        for model in replay.MODELS:
            for crash in replay.crash_points(ops, between=2):
                image = replay.on_disk(ops, crash, model)
                due = len(frame_chunks_of(
                    replay.cached_at(ops, replay.due_ns(ops, crash, LOSS_ALLOWED_NS)), logs))
                if not image and due == 0:
                    continue  # before the first frame was due on the disk
                problems, kept = avi_problems(image, finished, logs)
                if not problems and kept < due:
                    problems = ["%d frames on the disk; %d were recorded over a second before"
                                % (kept, due)]
                found += ["%s, crash before op %d: %s" % (model, crash, "; ".join(problems))
                          for problem in problems[:1]]
        self.assertEqual([], found)

    @staticmethod
    def untraceable_leaks_off(env):
        # A sanitizer build's leak check cannot work in a traced program.
        env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":detect_leaks=0"
        return env

    def test_a_sync_the_disk_fails_is_reported(self):
        probe = subprocess.run(["strace", "-f", "--seccomp-bpf", "-o", "/dev/null", "true"],
                               capture_output=True, text=True) if shutil.which("strace") else None
        if probe is None or probe.returncode != 0:
            self.skipTest("strace cannot trace here")
        # The second sync, a second or two into the recording, fails as a failing disk's does.
        tracer = self.start(["strace", "-f", "--seccomp-bpf", "-o", "/dev/null", "-e",
                             "trace=fdatasync", "-e", "inject=fdatasync:error=EIO:when=2",
                             CAMGRAB],
                            env=self.untraceable_leaks_off(
                                fakecam.environment(self.server.env, fps=30, fixed_rate=True)))
        xvfb.wait_for(lambda: os.path.exists(tracer.output) and len(frame_chunks(tracer.output))
                      > 90, 60, "three seconds of frames on disk")
        # To camgrab itself: strace does not pass the signal on.
        with open("/proc/%d/task/%d/children" % ((tracer.process.pid,) * 2)) as children:
            os.kill(int(children.read().split()[0]), signal.SIGTERM)
        self.assertEqual(1, tracer.finish(), tracer.stderr)
        # After the note on the camera's rate, which comes as the recording starts.
        self.assertEqual("camgrab: RadAruz.avi could not be put on the disk (Input/output error):"
                         " the disk may be failing; copy the recording to another disk",
                         tracer.stderr.splitlines()[-1])
        # The file is complete all the same: the sync failed, not the writer.
        self.assertRecording(tracer.output)


if __name__ == "__main__":
    unittest.main()
