"""micgrab started under limits a script or a service may set: too few descriptors (ulimit -n) or
too little address space (ulimit -v) for the audio library. Either the run records as usual or
the one error line names the limit that stopped it: never the audio server, never a hang."""

import os
import resource
import unittest

import wavcheck
from micgrab_run import START_LINE, ServerTestCase, transcript
from test_signals import wait_until

DESCRIPTOR_REFUSAL = (
    "micgrab: micgrab may have only %d files open at once (ulimit -n), too few for the audio "
    "library and Capture.wav; start it with a limit of 51 or more (ulimit -n 51)\n")
# The device is named where the library could list it before the open failed.
ADDRESS_SPACE_LINE = (
    r"micgrab: cannot open (the default capture device|the capture device \"[^\"]*\"): micgrab's "
    r"address space is limited to %d MiB \(ulimit -v\), too little for the audio library; raise "
    r"the limit \(ulimit -v unlimited\)$")


def limited(kind, value):
    """A limit as the soft and hard one alike, or as the pair (soft, hard)."""
    return lambda: resource.setrlimit(kind, value if isinstance(value, tuple) else (value, value))


def micgrab_lines(stderr):
    # The audio library says its own piece about a failed mapping or socket on the way.
    return [line for line in stderr.splitlines() if line.startswith("micgrab: ")]


class ProcessLimits(ServerTestCase):
    # (what, limit, value, refused): refused True must refuse, False must record, None may do
    # either, as the libraries' needs allow. A hard limit of 51 leaves the 48 micgrab asks for free;
    # a soft limit below it is raised.
    CASES = [
        ("ulimit -n 5", resource.RLIMIT_NOFILE, 5, True),
        ("ulimit -n 6", resource.RLIMIT_NOFILE, 6, True),
        ("ulimit -n 7", resource.RLIMIT_NOFILE, 7, True),
        ("ulimit -n 12", resource.RLIMIT_NOFILE, 12, True),
        ("ulimit -n 19", resource.RLIMIT_NOFILE, 19, True),
        ("ulimit -n 50", resource.RLIMIT_NOFILE, 50, True),
        ("ulimit -n 64", resource.RLIMIT_NOFILE, 64, False),
        ("ulimit -Sn 19", resource.RLIMIT_NOFILE, (19, 4096), False),
        ("ulimit -v 200M", resource.RLIMIT_AS, 200 << 20, None),
        ("ulimit -v 4G", resource.RLIMIT_AS, 4 << 30, False),
    ]

    def test_a_limit_too_low_is_named_or_the_run_records(self):
        for what, kind, value, refused in self.CASES:
            with self.subTest(what):
                # A sanitizer's runtime maps terabytes of shadow memory before main: under any
                # address-space limit it stops the program before micgrab runs.
                if kind == resource.RLIMIT_AS and os.environ.get("GRABBERS_SANITIZE"):
                    continue
                run = self.run_micgrab(preexec_fn=limited(kind, value))
                # Refused before the library starts: at once, nothing on standard output.
                if refused:
                    self.assertEqual(1, run.wait(), run.stderr)
                    self.assertEqual(("", DESCRIPTOR_REFUSAL % value), (run.stdout, run.stderr))
                    self.assertFalse(os.path.exists(run.wav))
                    continue
                if refused is False:
                    run.wait_for_start()
                else:
                    wait_until(lambda: START_LINE in run.stdout or run.process.poll() is not None,
                               20, "started capturing or ended")
                if START_LINE in run.stdout:
                    run.record_for(1.0)
                    run.press()
                    self.assertEqual(0, run.wait(), run.stderr)
                    self.assertEqual(transcript(self.server.device_name), run.stdout)
                    self.assertGreaterEqual(wavcheck.block_count(run.wav), 5)
                    continue
                self.assertEqual(1, run.wait(), run.stderr)
                lines = micgrab_lines(run.stderr)
                self.assertEqual(1, len(lines), run.stderr)
                self.assertRegex(lines[0], ADDRESS_SPACE_LINE % (value >> 20))
                self.assertFalse(os.path.exists(run.wav))


if __name__ == "__main__":
    unittest.main()
