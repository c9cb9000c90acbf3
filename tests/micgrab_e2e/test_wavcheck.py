"""The tone checks must see a splice, or an intact recording proves nothing."""

import os
import shutil
import tempfile
import unittest

import micgrab_run
import wavcheck

HZ = 443.0
AMPLITUDE = 12000
B = wavcheck.BLOCK_FRAMES


class SpliceDetection(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="wavcheck-")
        self.addCleanup(shutil.rmtree, self.folder, True)
        self.tone = wavcheck.sine_samples(HZ, 3.0, amplitude=AMPLITUDE)

    def problems_of(self, samples):
        path = os.path.join(self.folder, "Capture.wav")
        wavcheck.write_capture_file(path, samples)
        self.assertEqual([], wavcheck.header_problems(path))
        _, read = wavcheck.read_samples(path)
        return wavcheck.tone_problems(read, HZ, AMPLITUDE), read

    def test_intact_tone_passes(self):
        problems, _ = self.problems_of(self.tone)
        self.assertEqual([], problems)

    def test_one_block_dropped_or_repeated_is_found_where_it_happened(self):
        t = self.tone
        # samples, and where the sine breaks in them
        cases = {
            "dropped": (t[:10 * B] + t[11 * B:], [10 * B]),
            "repeated": (t[:11 * B] + t[10 * B:], [11 * B]),
            "silent": (t[:10 * B] + type(t)("h", bytes(2 * B)) + t[11 * B:], [10 * B, 11 * B]),
        }
        for name, (samples, splices) in cases.items():
            with self.subTest(name):
                problems, read = self.problems_of(samples)
                self.assertTrue(problems)
                breaks = wavcheck.recurrence_discontinuities(read, HZ)
                self.assertEqual(len(splices), len(breaks), breaks)
                for found, splice in zip(breaks, splices):
                    self.assertLessEqual(abs(found - splice), 1, breaks)

    def test_a_lead_in_is_passed_over_but_not_a_splice_after_it(self):
        # As the private PipeWire starts a capture: a cycle of silence, a little ringing, then the
        # tone.
        limit = micgrab_run.STACKS["pipewire"].lead_in_frames
        t = self.tone

        def lead_in(frames):
            return type(t)("h", [0] * (frames - 5) + [-25, 43, -57, 57, -33])

        cases = {
            # name: (samples, whether what follows the lead-in is an intact tone)
            "lead-in, then the tone": (lead_in(940) + t[940:], True),
            "lead-in, then a block dropped": (lead_in(940) + t[940:10 * B] + t[11 * B:], False),
            "lead-in longer than allowed": (lead_in(limit + 200) + t[limit + 200:], False),
        }
        for name, (samples, intact) in cases.items():
            with self.subTest(name):
                start = micgrab_run.tone_start(samples, HZ, limit)
                problems = wavcheck.tone_problems(samples[start:], HZ, AMPLITUDE)
                self.assertEqual(intact, not problems, (start, problems))

    def test_what_only_the_recorder_can_cause_is_told_from_the_stacks_own_hiccups(self):
        t = self.tone
        zeros = type(t)("h", bytes(2 * 300))
        cases = {
            # name: (samples, offset in the file, caused by the recorder)
            "intact": (t, 0, False),
            "a block dropped": (t[:10 * B] + t[11 * B:], 0, True),
            "a block repeated": (t[:11 * B] + t[10 * B:], 0, True),
            "a block left silent": (t[:10 * B] + type(t)("h", bytes(2 * B)) + t[11 * B:], 0, True),
            "a block dropped, counted from a lead-in": (t[500:10 * B] + t[11 * B:], 500, True),
            "the stack lost part of a cycle inside a block": (
                t[:10 * B + 700] + t[10 * B + 1000:], 0, False),
            "the stack padded a block with a little silence": (
                t[:10 * B + 700] + zeros + t[10 * B + 700:-300], 0, False),
            "recorded at twice the rate": (t[::2] + t[::2], 0, True),
        }
        for name, (samples, offset, recorders) in cases.items():
            with self.subTest(name):
                problems = micgrab_run.recorder_tone_problems(samples, offset)
                self.assertEqual(recorders, bool(problems), problems)

    def test_sizes_that_do_not_match_the_length_are_flagged_unless_a_kill_explains_them(self):
        path = os.path.join(self.folder, "Capture.wav")
        cases = {
            # name: (bytes after three whole blocks the sizes describe, right after a kill)
            "nothing after them": (0, True),
            "a block cut short": (100, True),
            "a whole block, the sizes not yet patched": (wavcheck.BLOCK_BYTES, True),
            "more than a block": (wavcheck.BLOCK_BYTES + 100, False),
        }
        for name, (tail, after_kill) in cases.items():
            with self.subTest(name):
                wavcheck.write_capture_file(path, self.tone[:3 * B])
                with open(path, "ab") as f:
                    f.write(b"\0" * tail)
                self.assertEqual(tail == 0, not wavcheck.header_problems(path))
                self.assertEqual(after_kill, not wavcheck.header_problems(path, killed=True))
                self.assertEqual(3, wavcheck.sized_blocks(path))


if __name__ == "__main__":
    unittest.main()
