"""Bounds the bench holds the programs to, each on a figure that a fault moves far past it, so
that a busy machine does not: the run fails when one is exceeded.

- camgrab's voluntary context switches per recorded frame, the shipping camgrab on the stand-in
  camera (640x480 YUYV, 30 fps at one fixed rate) with its window on a private Xvfb. Its key
  wait sleeps in one pass of GLib's main context until an event or its 20 ms timer; a wait that
  polled instead (a pass that does not block) spins through the 20 ms. Measured on Debian 12,
  15 cores, medians of 3 rounds at load averages from 8 to 69: 7.5-7.7 a frame as built,
  22.4-23.5 with the pass made non-blocking.
"""

from bench_camera import record
from bench_processes import log, median

import xvfb

# Half again the figure as built, well under the spinning wait's three times that.
KEY_WAIT_SWITCHES_PER_FRAME = 12.0
CHECK_SIZE = (640, 480)


def switches_per_frame(run):
    return run["nvcsw"] / run["frames"] if run["frames"] else None


def bench_checks(bins, folder, rounds=3):
    """Each check's figure (median of rounds), its bound and whether it is within it."""
    with xvfb.Xvfb() as display:
        runs = []
        for r in range(rounds):
            runs.append(record("camgrab", CHECK_SIZE, display, bins, folder))
            log("check round %d: camgrab %d voluntary context switches, %d frames recorded"
                % (r + 1, runs[-1]["nvcsw"], runs[-1]["frames"]))
    value = median([switches_per_frame(run) for run in runs])
    return [dict(figure="camgrab's voluntary context switches per recorded frame, 640x480 YUYV "
                        "camera at 30 fps, window on Xvfb (median of %d rounds of 10 s)" % rounds,
                 value=value, bound=KEY_WAIT_SWITCHES_PER_FRAME,
                 passed=value is not None and value <= KEY_WAIT_SWITCHES_PER_FRAME,
                 rounds=[switches_per_frame(run) for run in runs])]


def check_lines(checks):
    return ["check: %s: %s (at most %g): %s" % (
        c["figure"], "none" if c["value"] is None else "%.2f" % c["value"], c["bound"],
        "ok" if c["passed"] else "EXCEEDED") for c in checks]
