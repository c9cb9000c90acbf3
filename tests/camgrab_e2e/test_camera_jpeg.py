"""A Motion-JPEG camera's frames, which camgrab decodes itself: a frame that cannot be decoded
must not end or spoil the recording, and a damaged one that still decodes is recorded as OpenCV
would have recorded it. (That the decoded pixels are OpenCV's is a unit test; every frame of an
undamaged MJPG camera recorded once, in order, is test_recording.EveryFrame.)"""

import os
import time
import unittest

import fakecam
from camgrab_run import RecorderTestCase, dropped_between_served
from test_camera_faults import wait_until_served

UNDECODABLE = ("camgrab: one frame from camera 0 could not be decoded (a damaged JPEG image) "
               "and was left out of RadAruz.avi\n")


MANY_GARBLED = [22, 32, 42, 52, 62]


def undecodable_line(count):
    if count == 1:
        return UNDECODABLE
    return ("camgrab: %d frames from camera 0 could not be decoded (damaged JPEG images) and "
            "were left out of RadAruz.avi\n" % count)


def finish_measuring_memory(run, timeout=60):
    """Waits for the end as run.finish() does; returns camgrab's peak resident size in KiB, from
    the kernel's own count handed over when the process is reaped."""
    deadline = time.monotonic() + timeout
    while True:
        pid, status, usage = os.wait4(run.process.pid, os.WNOHANG)
        if pid:
            break
        if time.monotonic() > deadline:
            run.cleanup()
            raise AssertionError("camgrab did not end within %d s" % timeout)
        time.sleep(0.05)
    run.process.returncode = os.waitstatus_to_exitcode(status)
    run.finish()
    return usage.ru_maxrss


class DamagedFrames(RecorderTestCase):
    def test_an_undecodable_frame_is_left_out_and_said_and_a_truncated_one_is_recorded(self):
        cases = [
            # (what the camera spoils, frame number, the frames left out, stderr)
            ("garbled", dict(garble_at=12), {12}, UNDECODABLE),
            ("truncated", dict(truncate_at=12), set(), ""),
            ("garbled, then truncated", dict(garble_at=12, truncate_at=13), {12}, UNDECODABLE),
            # Several, apart: each is left out and counted.
            ("garbled five times", dict(garble_at=MANY_GARBLED), set(MANY_GARBLED),
             "camgrab: 5 frames from camera 0 could not be decoded (damaged JPEG images) and "
             "were left out of RadAruz.avi\n"),
        ]
        for name, damage, left_out, stderr in cases:
            with self.subTest(damage=name):
                run = self.start_camera(fmt="MJPG", fps=30, **damage)
                window = self.window_of(run)
                wait_until_served(run, max(left_out | {12}) + 18)
                window.key("q")
                self.assertEqual(run.finish(), 0, run.stderr)
                self.assertEqual((run.stdout, run.stderr), ("", stderr))
                frames = self.assertRecording(run.output)
                expected = [n for n in run.camera()["served"][1:] if n not in left_out]
                numbers = [fakecam.recorded_number(f) for f in frames]
                self.assertEqual(len(numbers), len(expected))
                # A truncated frame's number may be gone with its missing rows; every other
                # frame is itself, in order.
                truncated = damage.get("truncate_at")
                self.assertEqual([n for n, e in zip(numbers, expected) if e != truncated],
                                 [e for e in expected if e != truncated])


class HostileCamera(RecorderTestCase):
    # Peak memory may grow by this much over a run of good frames, and no more: decoding a frame
    # whose header were believed at 16384x16384 takes 800 MB.
    MEMORY_FACTOR, MEMORY_MARGIN_KIB = 1.5, 40 * 1024

    def test_broken_frames_between_good_ones_are_left_out_counted_and_never_replaced(self):
        cases = [
            # (what the camera sends, as (first, last, kind) ranges of its frame numbers; the
            # first row, none, is the run the others' memory is held to)
            ("nothing broken", []),
            ("a header claiming 16384x16384", [(12, 12, "huge")]),
            ("a 38-byte header claiming 65500x65500", [(12, 12, "giant")]),
            ("an empty buffer", [(12, 12, "empty")]),
            ("a warning, then a fatal error", [(12, 12, "warnfail")]),
            ("random bytes from the first frame on", [(0, 8, "random")]),
            ("cut short", [(12, 12, "cut")]),
            ("a mix", [(10, 10, "huge"), (12, 12, "empty"), (13, 13, "warnfail"),
                       (15, 16, "random"), (18, 18, "giant"), (20, 20, "cut"),
                       (21, 21, "empty")]),
            ("25 in a row between good ones",
             [(10, 10, "random"), (12, 36, "random"), (37, 37, "warnfail")]),
        ]
        normal_peak = None
        for name, damage in cases:
            with self.subTest(camera=name):
                run = self.start_camera(fmt="MJPG", fps=30, damage=damage)
                window = self.window_of(run)
                last_damaged = max([last for _, last, _ in damage] + [0])
                wait_until_served(run, last_damaged + 15)
                window.key("q")
                peak = finish_measuring_memory(run)
                camera = run.camera()
                served = camera["served"][1:]  # OpenCV throws the first one away
                cut = {n for first, last, kind in damage if kind == "cut"
                       for n in range(first, last + 1)}
                left_out = [n for n in served if n in set(camera["damaged"]) - cut]
                said = undecodable_line(len(left_out)) if left_out else ""
                # A busy machine may hold camgrab up long enough for the camera to drop frames:
                # then, and only then, they are counted too, after the damaged ones.
                dropped = dropped_between_served(camera)
                self.assertEqual(run.stdout, "")
                if dropped:
                    self.assertEqual(run.status, 1, run.stderr)
                    self.assertTrue(run.stderr.startswith(said), run.stderr)
                    self.assertRegex(run.stderr[len(said):], r"^camgrab: %d frames? the camera "
                                     r"delivered (was|were) lost " % len(dropped))
                else:
                    self.assertEqual((run.status, run.stderr), (0, said))
                frames = self.assertRecording(run.output)
                expected = [n for n in served if n not in left_out]
                numbers = [fakecam.recorded_number(f) for f in frames]
                # A cut-short frame's number may be gone with its missing rows; every other
                # frame is itself, once, in order.
                self.assertEqual(len(numbers), len(expected), (numbers, expected))
                self.assertEqual([n for n, e in zip(numbers, expected) if e not in cut],
                                 [e for e in expected if e not in cut])
                if normal_peak is None:
                    normal_peak = peak
                self.assertLess(peak, normal_peak * self.MEMORY_FACTOR + self.MEMORY_MARGIN_KIB,
                                "peak RSS %d KiB against %d KiB" % (peak, normal_peak))


if __name__ == "__main__":
    unittest.main()
