"""Processor time of micgrab for a 10 s recording beside arecord on the same source.

Not a test: run it by hand (as root, with the audio tools installed):
    MICGRAB=build-e2e/bin/micgrab PYTHONPATH=tests/support python3 tests/micgrab_e2e/measure_cpu.py
"""

import os
import statistics
import subprocess
import sys
import tempfile
import time

import pulse

SECONDS = 10
RUNS = 3


def cpu_of(argv, env, cwd, stop_after=None):
    """user+sys seconds and voluntary context switches of one run of argv."""
    process = subprocess.Popen(argv, env=env, cwd=cwd, stdin=subprocess.PIPE,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    if stop_after is not None:
        time.sleep(stop_after)
        process.stdin.write(b"x")
        process.stdin.flush()
    _, status, usage = os.wait4(process.pid, 0)
    process.returncode = os.waitstatus_to_exitcode(status)
    process.stdin.close()
    if process.returncode != 0:
        raise RuntimeError("%s exited with %d" % (argv[0], process.returncode))
    return usage.ru_utime + usage.ru_stime, usage.ru_nvcsw


def main():
    micgrab = os.path.abspath(os.environ["MICGRAB"])
    tools = {
        "micgrab": ([micgrab], SECONDS),
        "arecord": (["arecord", "-q", "-D", "pulse", "-f", "S16_LE", "-r", "22050", "-c", "1",
                     "-d", str(SECONDS), "arecord.wav"], None),
    }
    with pulse.make_server() as server, tempfile.TemporaryDirectory() as folder:
        server.play_tone(443.0, seconds=SECONDS * RUNS * len(tools) + 30)
        results = {name: [] for name in tools}
        for _ in range(RUNS):
            for name, (argv, stop_after) in tools.items():
                results[name].append(cpu_of(argv, server.client_env(), folder, stop_after))
        for name, runs in results.items():
            print("%-8s %d s: user+sys %.3f s median (runs: %s), voluntary switches %d median"
                  % (name, SECONDS, statistics.median(c for c, _ in runs),
                     ", ".join("%.3f" % c for c, _ in runs),
                     statistics.median(v for _, v in runs)))


if __name__ == "__main__":
    sys.exit(main())
