"""A long recording from a camera whose stamps jitter, beside a loaded machine: does camgrab say
frames were lost only when the camera really dropped some?

The shipping camgrab on the stand-in camera (tests/fake_v4l2) at 30 fps (one rate), each frame ready and
stamped up to --jitter percent of a period late, under a private Xvfb, while --load processes
spin on the processor; ended by q after --minutes. The stand-in's log says which frames it
dropped for want of a buffer; the run is right when camgrab said nothing and ended with 0 where
none was dropped, and said exactly that many and ended with 1 where some were. It asserts
nothing; it prints what it saw, and exits 1 when the run was wrong.
"""

import argparse
import multiprocessing
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "support"))

import fakecam  # noqa: E402
import xvfb  # noqa: E402


def spin():
    signal.signal(signal.SIGTERM, lambda *_: os._exit(0))
    while True:
        pass


def frames_in(path):
    probe = subprocess.run(["ffprobe", "-v", "error", "-count_frames", "-select_streams", "v",
                            "-show_entries", "stream=nb_read_frames", "-of", "csv=p=0", path],
                           capture_output=True, text=True)
    return probe.stdout.strip() or "?"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--bin", required=True, help="the folder holding camgrab")
    parser.add_argument("--minutes", type=float, default=10)
    parser.add_argument("--jitter", type=int, default=95)
    parser.add_argument("--fps", type=int, default=30)
    parser.add_argument("--load", type=int, default=os.cpu_count(),
                        help="processes spinning beside it (default: one a core)")
    args = parser.parse_args()

    folder = tempfile.mkdtemp(prefix="camgrab-jitter-")
    log = os.path.join(folder, "camera.log")
    spinners = [multiprocessing.Process(target=spin, daemon=True) for _ in range(args.load)]
    server = xvfb.Xvfb().start()
    try:
        for spinner in spinners:
            spinner.start()
        env = fakecam.environment(server.env, fps=args.fps, fixed_rate=True, log=log,
                                  jitter=args.jitter)
        with open(os.path.join(folder, "stderr"), "w+") as err:
            process = subprocess.Popen([os.path.join(os.path.abspath(args.bin), "camgrab")], cwd=folder, env=env,
                                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                       stderr=err)
            window = server.find_window("RadAruz", process=process)
            time.sleep(args.minutes * 60)
            server.key(window, "q")
            status = process.wait(60)
            err.seek(0)
            said = err.read()
        camera = fakecam.read_log(log)
        served = camera["served"]
        dropped = [n for n in camera["dropped"] if served and served[0] < n < served[-1]]
        counted = re.match(r"camgrab: (\d+) frames? the camera delivered", said)
        # A camera at one rate other than 15 is named first.
        said = "".join(line + "\n" for line in said.splitlines() if " runs at " not in line)
        right = (status, said) == (0, "") if not dropped else (
            status == 1 and counted is not None and int(counted.group(1)) == len(dropped))
        print("%.1f min at %d fps, stamps up to %d %% of a period late, %d spinning processes"
              % (args.minutes, args.fps, args.jitter, args.load))
        print("frames served %d, dropped by the camera %d, in RadAruz.avi %s"
              % (len(served), len(dropped), frames_in(os.path.join(folder, "RadAruz.avi"))))
        print("camgrab ended with %d and said (beside the rate): %s"
              % (status, said.strip() or "nothing"))
        print("right" if right else "WRONG")
        return 0 if right else 1
    finally:
        for spinner in spinners:
            spinner.terminate()
        server.stop()
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
