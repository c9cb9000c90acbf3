"""How micgrab fares on each audio server stack: first-block latency, processor time per recorded
second and frames delivered per second.

Not a test: run it by hand (as root, with the audio tools installed):
    MICGRAB=build/bin/micgrab PYTHONPATH=tests/support:tests/micgrab_e2e \
        python3 bench/measure_stacks.py [seconds] [runs]
"""

import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

import wavcheck
from micgrab_run import START_LINE, STACKS, TONE_AMPLITUDE, TONE_HZ, tone_start


def one_run(micgrab, server, seconds):
    folder = tempfile.mkdtemp(prefix="micgrab-measure-")
    try:
        wav = os.path.join(folder, "Capture.wav")
        process = subprocess.Popen([micgrab], cwd=folder, env=server.client_env(),
                                   stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                   stderr=subprocess.DEVNULL)
        out = b""
        while START_LINE.encode() not in out:
            chunk = os.read(process.stdout.fileno(), 4096)
            if not chunk:
                raise RuntimeError("micgrab ended before capturing: %r" % out)
            out += chunk
        started = time.monotonic()
        first_block = None
        # Polled rather than slept: the first block's arrival is one of the figures.
        while time.monotonic() - started < seconds:
            if first_block is None and os.path.getsize(wav) > wavcheck.HEADER_BYTES:
                first_block = time.monotonic() - started
            time.sleep(0.002)
        recorded_for = time.monotonic() - started
        process.stdin.write(b"x")
        process.stdin.flush()
        _, status, usage = os.wait4(process.pid, 0)
        process.stdin.close()
        process.stdout.close()
        if os.waitstatus_to_exitcode(status) != 0:
            raise RuntimeError("micgrab exited with %d" % os.waitstatus_to_exitcode(status))
        _, samples = wavcheck.read_samples(wav)
        return dict(first_block=first_block,
                    cpu_per_second=(usage.ru_utime + usage.ru_stime) / recorded_for,
                    frames_per_second=len(samples) / recorded_for,
                    lead_in=tone_start(samples, TONE_HZ, wavcheck.BLOCK_FRAMES))
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def main():
    seconds = float(sys.argv[1]) if len(sys.argv) > 1 else 10.0
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    micgrab = os.path.abspath(os.environ["MICGRAB"])
    for name, stack in STACKS.items():
        if not stack.available():
            print("%-10s not installed" % name)
            continue
        with stack.server() as server:
            server.play_tone(TONE_HZ, seconds=runs * (seconds + 5) + 30, amplitude=TONE_AMPLITUDE)
            results = [one_run(micgrab, server, seconds) for _ in range(runs)]

        def figures(key, form):
            values = [r[key] for r in results]
            return (form + " median (" + ", ".join([form] * len(values)) + ")") % (
                (statistics.median(values),) + tuple(values))

        print("%-10s %g s x %d: first block %s s; user+sys %s s per recorded s; %s frames/s;"
              " lead-in %s frames"
              % (name, seconds, runs, figures("first_block", "%.3f"),
                 figures("cpu_per_second", "%.4f"), figures("frames_per_second", "%.0f"),
                 figures("lead_in", "%d")))


if __name__ == "__main__":
    sys.exit(main())
