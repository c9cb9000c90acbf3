"""What syncing the output file costs, and whether a slow disk holds up the capture loop: this
build against another (today's), side by side, on the stand-ins (tests/fake_openal for micgrab,
tests/fake_v4l2 on Xvfb for camgrab). Prints a Markdown table.

    python3 bench/bench_syncs.py --new build --old /tmp/base/build [--rounds 3]

Each build folder must hold bin/micgrab, bin/camgrab, fake_openal/ and fake_v4l2/ (as
scripts/setup.sh --test builds them); the two preloaded helpers, bench/loop_gaps.c and
tests/sync_trace/sync_trace.c, are compiled here with cc. micgrab records 40 blocks, one
every 100 passes of its loop (4 s and more: the stand-in's script holds 4096 passes); camgrab 10 s of the camera at 30 fps, ended by SIGTERM.
The slow disks are strace's fault injection, as the SlowDisk test makes one: a delay on the
writer's size patches (pwrite64, 250 ms on the 20th to 39th) or on every sync (fdatasync).
"""
import argparse
import os
import signal
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [os.path.join(HERE, "..", "tests", "support"),
                os.path.join(HERE, "..", "tests", "sync_trace")]
import fakecam  # noqa: E402
import replay  # noqa: E402
import xvfb  # noqa: E402

BLOCKS = 40
SECONDS = 10
SLOW_PATCHES = ["strace", "-f", "--seccomp-bpf", "-o", "/dev/null", "-e", "trace=pwrite64",
                "-e", "inject=pwrite64:delay_exit=250000:when=20..39"]


def slow_syncs(ms):
    return ["strace", "-f", "--seccomp-bpf", "-o", "/dev/null", "-e", "trace=fdatasync",
            "-e", "inject=fdatasync:delay_exit=%d" % (ms * 1000)]


HELPERS = tempfile.mkdtemp(prefix="bench-syncs-helpers-")
LOOP_GAPS = os.path.join(HELPERS, "loop_gaps.so")
SYNC_TRACE = os.path.join(HELPERS, "sync_trace.so")


def compile_helpers():
    for source, library in ((os.path.join(HERE, "loop_gaps.c"), LOOP_GAPS),
                            (os.path.join(HERE, "..", "tests", "sync_trace", "sync_trace.c"),
                             SYNC_TRACE)):
        subprocess.run(["cc", "-O2", "-shared", "-fPIC", "-o", library, source, "-ldl",
                        "-lpthread"], check=True)


def run(argv, cwd, env, stdin=None, pass_fds=(), stop_after=None):
    """Runs argv to its end; returns (status, rusage, seconds, stderr)."""
    err = tempfile.TemporaryFile()
    started = time.monotonic()
    process = subprocess.Popen(argv, cwd=cwd, env=env, stdin=stdin, stdout=subprocess.DEVNULL,
                               stderr=err, pass_fds=pass_fds)
    if stop_after is not None:
        time.sleep(stop_after)
        # The recorder itself, not a wrapper such as strace, which would not pass it on.
        target = process.pid
        if len(argv) > 1 and argv[0] == "strace":
            with open("/proc/%d/task/%d/children" % (process.pid, process.pid)) as children:
                target = int(children.read().split()[0])
        os.kill(target, signal.SIGTERM)
    _, status, usage = os.wait4(process.pid, 0)
    process.returncode = os.waitstatus_to_exitcode(status)
    seconds = time.monotonic() - started
    err.seek(0)
    return process.returncode, usage, seconds, err.read().decode(errors="replace")


def micgrab(build, wrapper=(), trace=False):
    folder = tempfile.mkdtemp(prefix="bench-syncs-")
    env = {k: v for k, v in os.environ.items() if not k.startswith("FAKE_OPENAL_")}
    env["LD_LIBRARY_PATH"] = os.path.join(build, "fake_openal")
    env["LD_PRELOAD"] = LOOP_GAPS
    env["LOOP_GAPS_LOG"] = os.path.join(folder, "gaps")
    if trace:
        env["LD_PRELOAD"] += " " + SYNC_TRACE
        env["SYNC_TRACE_FILE"] = os.path.join(folder, "Capture.wav")
        env["SYNC_TRACE_LOG"] = os.path.join(folder, "trace")
    env["FAKE_OPENAL_DEVICES"] = env["FAKE_OPENAL_DEFAULT"] = "Mic A"
    env["FAKE_OPENAL_COUNTS"] = ",".join(["2206,0x99"] * BLOCKS)
    env["FAKE_OPENAL_EVENTS"] = "key@%d" % (BLOCKS * 100)
    read_end, write_end = os.pipe()
    env["FAKE_OPENAL_KEY_FD"] = str(write_end)
    try:
        status, usage, seconds, stderr = run(
            [*wrapper, os.path.join(build, "bin", "micgrab")], folder, env, stdin=read_end,
            pass_fds=(write_end,))
    finally:
        os.close(read_end)
        os.close(write_end)
    with open(os.path.join(folder, "gaps")) as gaps:
        longest = float(gaps.read().split()[0])
    size = os.path.getsize(os.path.join(folder, "Capture.wav"))
    syncs = None
    if trace:
        syncs = sum(1 for op in replay.parse(os.path.join(folder, "trace")) if op.kind == "E")
    subprocess.run(["rm", "-rf", folder])
    return dict(status=status, cpu=usage.ru_utime + usage.ru_stime, switches=usage.ru_nvcsw,
                seconds=seconds, gap=longest, blocks=(size - 46) // 4410, syncs=syncs,
                lost="lost" in stderr)


def camgrab(build, server, wrapper=(), trace=False):
    folder = tempfile.mkdtemp(prefix="bench-syncs-")
    os.environ["FAKE_V4L2"] = os.path.join(build, "fake_v4l2", "libfake_v4l2.so")
    log = os.path.join(folder, "camera.log")
    env = fakecam.environment(server.env, log=log, fps=30, fixed_rate=True)
    if trace:
        env["LD_PRELOAD"] += " " + SYNC_TRACE
        env["SYNC_TRACE_FILE"] = os.path.join(folder, "RadAruz.avi")
        env["SYNC_TRACE_LOG"] = os.path.join(folder, "trace")
    status, usage, seconds, stderr = run([*wrapper, os.path.join(build, "bin", "camgrab")],
                                         folder, env, stop_after=SECONDS)
    served = len(fakecam.read_log(log)["served"])
    frames = int(subprocess.run(
        ["ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
         "stream=nb_read_frames", "-of", "csv=p=0", os.path.join(folder, "RadAruz.avi")],
        capture_output=True, text=True).stdout.strip() or 0)
    syncs = None
    if trace:
        syncs = sum(1 for op in replay.parse(os.path.join(folder, "trace")) if op.kind == "E")
    subprocess.run(["rm", "-rf", folder])
    return dict(status=status, cpu=usage.ru_utime + usage.ru_stime, switches=usage.ru_nvcsw,
                seconds=seconds, served=served, frames=frames, syncs=syncs,
                lost="lost" in stderr)


def median(rounds, key):
    return statistics.median(r[key] for r in rounds)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--new", required=True)
    parser.add_argument("--old", required=True)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--results", help="bench/RESULTS.md, to write the table into its section")
    args = parser.parse_args()
    compile_helpers()
    builds = (("this build", os.path.abspath(args.new)), ("today's", os.path.abspath(args.old)))
    rows = []

    cases = (("plain", (), True), ("size patches 250 ms x20", SLOW_PATCHES, False),
             ("every sync 300 ms", slow_syncs(300), False),
             ("every sync 2 s", slow_syncs(2000), False))
    for case, wrapper, measured in cases:
        for name, build in builds:
            rounds = [micgrab(build, wrapper) for _ in range(args.rounds)]
            traced = micgrab(build, trace=True) if measured else None
            rows.append("| micgrab | %s | %s | %s | %s | %.0f ms | %d of %d%s |" % (
                case, name,
                "%.3f" % (median(rounds, "cpu") / median(rounds, "seconds")) if measured else "-",
                "%.1f" % (median(rounds, "switches") / median(rounds, "seconds"))
                if measured else "-",
                max(r["gap"] for r in rounds), min(r["blocks"] for r in rounds), BLOCKS,
                "; %.1f syncs/s" % (traced["syncs"] / traced["seconds"]) if traced else ""))
            print(rows[-1], flush=True)

    server = xvfb.Xvfb().start()
    try:
        for case, wrapper, measured in (("plain", (), True),
                                        ("every sync 2 s", slow_syncs(2000), False)):
            for name, build in builds:
                rounds = [camgrab(build, server, wrapper) for _ in range(args.rounds)]
                traced = camgrab(build, server, trace=True) if measured else None
                rows.append("| camgrab | %s | %s | %s | %s | - | %s%s |" % (
                    case, name,
                    "%.3f" % (median(rounds, "cpu") / median(rounds, "seconds"))
                    if measured else "-",
                    "%.1f" % (median(rounds, "switches") / median(rounds, "seconds"))
                    if measured else "-",
                    ", ".join("%d of %d" % (r["frames"], r["served"] - 1) for r in rounds),
                    "; %.1f syncs/s" % (traced["syncs"] / traced["seconds"]) if traced else ""))
                print(rows[-1], flush=True)
    finally:
        server.stop()
        subprocess.run(["rm", "-rf", HELPERS])

    lines = ["## Syncing the output file", "",
             "`python3 bench/bench_syncs.py --new %s --old %s --rounds %d` on %s, %d cores, load "
             "average %.0f at the end. CPU (user+sys from `wait4`) and voluntary context switches "
             "per second of the run, medians of the rounds; the worst loop hold-up is the longest "
             "time between two passes of micgrab's loop over all rounds (the device buffer holds "
             "200 ms); recorded: blocks in Capture.wav of the 40 fetched, or frames ffprobe counts "
             "in RadAruz.avi of those the camera served after the first, which OpenCV drops; "
             "syncs/s from one more run with tests/sync_trace preloaded."
             % (args.new, args.old, args.rounds, platform_name(), os.cpu_count(),
                os.getloadavg()[0]), "",
             "| program | disk | build | CPU s/s | voluntary switches/s | worst loop hold-up "
             "| recorded |", "|---|---|---|---|---|---|---|"] + rows
    print("\n" + "\n".join(lines))
    if args.results:
        from bench import replace_section
        replace_section(args.results, lines[0], lines)


def platform_name():
    try:
        with open("/etc/os-release") as release:
            fields = dict(line.rstrip("\n").split("=", 1) for line in release if "=" in line)
        return fields.get("PRETTY_NAME", "Linux").strip('"')
    except OSError:
        return "Linux"


if __name__ == "__main__":
    main()
