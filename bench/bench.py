#!/usr/bin/env python3
"""micgrab and camgrab against their peers on this machine, every figure in one run.

Started by bench/run.sh, which builds the fixtures first. Prints one table and writes it, with the
machine's details and every single run, to bench/RESULTS.md. The parts, one module each: the
children (bench_processes), audio (bench_audio), where micgrab's CPU goes (bench_profile), video
(bench_video) and the report (bench_report).
"""

import argparse
import os
import shutil
import signal
import sys
import tempfile
import time

from bench_processes import HERE, STARTED, log, median
from bench_audio import Hogs, ToneSource, Witness, audio_rounds, paired_ratio
from bench_profile import profile_section
from bench_video import video_figures
from bench_camera import camera_figures
from bench_checks import bench_checks, check_lines
from bench_peers import peer_figures
from bench_peer_report import peer_lines
from bench_big_files import big_file_figures, big_file_lines
from bench_writers import writer_figures, writer_lines
import xvfb  # noqa: E402 (tests/support, put on the path by bench_processes)
from bench_report import (add_row, build_rows, camera_ratio, camera_rows, camera_sections, ratio,
                          table_text, write_results)


WRITERS_HEADING = "## camgrab's writers"
FRAME_LOSS_HEADING = "## camgrab's frame-loss rule on randomized runs"
# Written by bench/fuzz_decode.sh, kept here.
FUZZ_HEADING = "## The frame decode under libFuzzer"
# Written by bench_syncs.py, which compares two builds.
SYNCS_HEADING = "## Syncing the output file"


def _section_bounds(text, heading):
    start = text.index(heading) if heading in text else len(text)
    end = next((i for i in range(start + 1, len(text)) if text[i].startswith("## ")), len(text))
    return start, end


def section_of(path, heading):
    """The lines of the section under heading, without the blank line that ends it; [] when the
    file or the section is not there."""
    try:
        with open(path) as f:
            text = f.read().split("\n")
    except FileNotFoundError:
        return []
    start, end = _section_bounds(text, heading)
    return "\n".join(text[start:end]).rstrip("\n").split("\n") if start < end else []


def replace_section(path, heading, lines):
    """Puts lines in place of the section under heading (to the next "## " heading or the end),
    or after everything when there is none."""
    with open(path) as f:
        text = f.read().split("\n")
    start, end = _section_bounds(text, heading)
    section = lines + ([""] if end < len(text) else [])
    with open(path, "w") as f:
        f.write("\n".join(text[:start] + section + text[end:]).rstrip("\n") + "\n")


def main():
    # Ended by Ctrl-C or kill, still stop the servers and remove the temporary files.
    signal.signal(signal.SIGINT, signal.default_int_handler)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--bin", required=True, help="folder with micgrab and the fixtures")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--hog-rounds", type=int, default=3)
    parser.add_argument("--video-rounds", type=int, default=3)
    parser.add_argument("--camera-rounds", type=int, default=3,
                        help="rounds of camgrab and ffmpeg on the stand-in camera (0: none)")
    parser.add_argument("--thread-rounds", type=int, default=3,
                        help="rounds of camgrab with each OpenCV thread setting (0: none)")
    parser.add_argument("--camera-only", action="store_true",
                        help="only the camera rounds, printed; bench/RESULTS.md is left alone")
    parser.add_argument("--peer-rounds", type=int, default=3,
                        help="rounds of 10 s recordings of camgrab and the programs that also "
                             "preview, at each camera case (0: none)")
    parser.add_argument("--peer-long-rounds", type=int, default=1,
                        help="rounds of 60 s recordings of the same")
    parser.add_argument("--camgrab-before", metavar="BIN",
                        help="another camgrab build to run beside camgrab with the peers")
    parser.add_argument("--peers-only", action="store_true",
                        help="only camgrab and the previewing peers, printed; RESULTS.md is left "
                             "alone")
    parser.add_argument("--quick", action="store_true",
                        help="--peers-only with one round of 10 s at 640x480, YUYV and MJPG")
    parser.add_argument("--writers-only", action="store_true",
                        help="only camgrab's writers side by side; their section of RESULTS.md "
                             "is written anew, the rest left alone")
    parser.add_argument("--kills", type=int, default=10,
                        help="SIGKILLs of camgrab with each writer (--writers-only)")
    parser.add_argument("--writers-seconds", type=float, choices=(10.0, 60.0),
                        help="with --writers-only: only the CPU rounds of that length")
    parser.add_argument("--writers-rounds", type=int,
                        help="with --writers-only: that many CPU rounds of each case")
    parser.add_argument("--big-files", action="store_true",
                        help="with --writers-only: also files past 1, 2 and 4 GiB from each "
                             "writer and what each reader gets from them (about 40 minutes)")
    parser.add_argument("--check-rounds", type=int, default=3,
                        help="rounds of the bounds the run fails on (bench_checks.py)")
    parser.add_argument("--checks-only", action="store_true",
                        help="only those bounds, printed; exits 1 when one is exceeded, and "
                             "RESULTS.md is left alone")
    parser.add_argument("--no-callgrind", dest="callgrind", action="store_false",
                        help="leave out the callgrind profiles of micgrab and the floor")
    parser.add_argument("--results", default=os.path.join(HERE, "RESULTS.md"))
    args = parser.parse_args()
    args.load_before = " ".join(open("/proc/loadavg").read().split()[:3])
    bins = os.path.abspath(args.bin)

    folder = tempfile.mkdtemp(prefix="bench-")
    before = os.path.abspath(args.camgrab_before) if args.camgrab_before else None

    def peers_part(quick=False):
        if not args.peer_rounds and not quick:
            return None
        log("camgrab and the previewing peers")
        with xvfb.Xvfb() as display:
            return peer_figures(bins, folder, display, 1 if quick else args.peer_rounds,
                                args.peer_long_rounds, quick, before)
    try:
        if args.writers_only:
            with xvfb.Xvfb() as display:
                lines = writer_lines(writer_figures(bins, folder, display, args.kills, before,
                                                    args.writers_seconds, args.writers_rounds))
            if args.big_files:
                lines += big_file_lines(big_file_figures(bins, folder))
            print("\n".join(lines))
            replace_section(args.results, WRITERS_HEADING, lines)
            print("written to %s" % os.path.relpath(args.results))
            return
        if args.checks_only:
            checks = bench_checks(bins, folder, args.check_rounds)
            print("\n".join(check_lines(checks)))
            return 0 if all(c["passed"] for c in checks) else 1
        if args.peers_only or args.quick:
            print("\n".join(peer_lines(peers_part(args.quick))))
            return
        if args.camera_only:
            camera = camera_figures(bins, folder, args.camera_rounds, args.thread_rounds)
            rows = []
            camera_rows(lambda *a, **k: add_row(rows, *a, **k), camera)
            print(table_text(rows))
            print("\ncamgrab/ffmpeg at 640x480 (per-round) %.2f\n" % camera_ratio(camera))
            print("\n".join(camera_sections(camera)))
            return
        order = ["micgrab", "floor", "arecord", "parecord", "sox", "ffmpeg"]
        tone_seconds = (args.rounds * len(order) + args.hog_rounds * 5 + 10) * 14 + 120
        profile = []
        with ToneSource(tone_seconds) as source:
            env = source.env()
            log("audio server up, tone playing; %d rounds" % args.rounds)
            witness = Witness(env, folder)
            try:
                audio = audio_rounds(order, args.rounds, env, bins, folder, "idle")
                hog = None
                if args.hog_rounds:
                    with Hogs(os.cpu_count()):
                        hog = audio_rounds([n for n in order if n != "floor"], args.hog_rounds,
                                           env, bins, folder, "busy")
            finally:
                args.source_glitches = len(witness.stop())
            witness.classify(audio, hog)
            log("profiling")
            profile = profile_section(env, bins, folder, args.callgrind)
        log("video")
        video = video_figures(bins, folder, args.video_rounds)
        camera = None
        if args.camera_rounds:
            log("camera")
            camera = camera_figures(bins, folder, args.camera_rounds, args.thread_rounds)
        peers = peers_part()
        log("checks")
        checks = bench_checks(bins, folder, args.check_rounds)
        rows = build_rows(audio, hog, video, camera)
        print(table_text(rows))
        mic = median([r["cpu_per_s"] for r in audio["micgrab"]])
        floor = median([r["cpu_per_s"] for r in audio["floor"]])
        arec = median([r["cpu_per_s"] for r in audio["arecord"]])
        print("\nmicgrab/floor %s (per-round %.2f)   micgrab/arecord %s (per-round %.2f)   "
              "%d cores" % (ratio(mic, floor), paired_ratio(audio, "micgrab", "floor"),
                            ratio(mic, arec), paired_ratio(audio, "micgrab", "arecord"),
                            os.cpu_count()))
        print("\n".join(check_lines(checks)))
        # The writers' section comes from its own run (--writers-only), the frame-loss section
        # from bench/frame_loss_runs.sh, the fuzz run's from bench/fuzz_decode.sh and the syncs'
        # from bench_syncs.py: all are kept.
        kept = [(heading, section_of(args.results, heading))
                for heading in (WRITERS_HEADING, FRAME_LOSS_HEADING, FUZZ_HEADING, SYNCS_HEADING)]
        write_results(args.results, rows, audio, hog, video, profile, args,
                      time.monotonic() - STARTED, camera, peers and peer_lines(peers), checks)
        for heading, lines in kept:
            if lines:
                replace_section(args.results, heading, lines)
        print("written to %s" % os.path.relpath(args.results))
        return 0 if all(c["passed"] for c in checks) else 1
    finally:
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
