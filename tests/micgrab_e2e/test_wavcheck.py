"""The tone checks must see a splice, or an intact recording proves nothing."""

import os
import shutil
import tempfile
import unittest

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

    def test_sizes_that_do_not_match_the_length_are_flagged(self):
        path = os.path.join(self.folder, "Capture.wav")
        wavcheck.write_capture_file(path, self.tone[:3 * B])
        with open(path, "ab") as f:
            f.write(b"\0" * 100)  # a block cut short, the header not patched
        self.assertTrue(wavcheck.header_problems(path))


if __name__ == "__main__":
    unittest.main()
