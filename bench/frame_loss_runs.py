"""Many short runs of camgrab on a stand-in camera with random timing, every core busy beside
them: does camgrab ever report a loss the camera did not have, and does it count every drop?

Each run is the shipping camgrab (the plain build, or the AddressSanitizer one when --asan names
it) on the stand-in camera (tests/fake_v4l2) under a private Xvfb, ended by q after --seconds,
with settings drawn at random (the seed is printed with each run): the rate (15, 30 or 60 fps),
stamps up to 0 to 95 % of a period late, sometimes a camera slowed to a half or a third of its
rate, sometimes frames held back until 1 to 4 were dropped (with four buffers, as the suite's
loss test does), sometimes camgrab stopped for up to 0.6 s in its first second (a slow start;
the camera drops frames for real when that outlasts its buffers). The camera's log says which
frames it dropped for want of a buffer; a run is wrong when camgrab reported a loss where the
camera dropped none (a false report), said nothing of drops it had (a missed drop), or named
another number than it dropped (a miscounted drop). It asserts nothing; it prints a table and exits 1 when any
run was wrong. With --results it also puts its table, and the wrong runs, in that file's section
"## camgrab's frame-loss rule on randomized runs" (bench/frame_loss_runs.sh does).
"""

import argparse
import concurrent.futures
import datetime
import multiprocessing
import os
import random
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
from bench import FRAME_LOSS_HEADING, replace_section  # noqa: E402

LOSS = re.compile(r"^camgrab: (\d+) frames? the camera delivered (?:was|were) lost", re.M)


def spin():
    signal.signal(signal.SIGTERM, lambda *_: os._exit(0))
    while True:
        pass


def settings_for(seed):
    pick = random.Random(seed)
    settings = {"fps": pick.choice([15, 30, 30, 60]), "jitter": pick.choice([0, 50, 80, 95])}
    if pick.random() < 0.2:
        settings["deliver_fps"] = max(1, settings["fps"] // pick.choice([2, 3]))
    if pick.random() < 0.4:
        settings.update(max_buffers=4, withhold_at=pick.randint(10, 40),
                        withhold_drops=pick.randint(1, 4))
    stop = (pick.uniform(0, 0.8), pick.uniform(0.1, 0.6)) if pick.random() < 0.4 else None
    return settings, stop


def one_run(build, seed, seconds):
    settings, stop = settings_for(seed)
    folder = tempfile.mkdtemp(prefix="camgrab-loss-")
    log = os.path.join(folder, "camera.log")
    server = xvfb.Xvfb().start()
    try:
        env = fakecam.environment(server.env, fixed_rate=True, log=log, **settings)
        env["FAKE_V4L2"] = build["preload"]
        env["LD_PRELOAD"] = env["LD_PRELOAD"].replace(os.environ["FAKE_V4L2"], build["preload"])
        env.setdefault("ASAN_OPTIONS", "detect_leaks=0")
        with open(os.path.join(folder, "stderr"), "w+") as err:
            process = subprocess.Popen([os.path.join(build["bin"], "camgrab")], cwd=folder,
                                       env=env, stdin=subprocess.DEVNULL,
                                       stdout=subprocess.DEVNULL, stderr=err)
            try:
                window = server.find_window("RadAruz", timeout=60, process=process)
            except Exception:
                err.seek(0)
                raise RuntimeError(err.read().strip())
            if stop:
                time.sleep(stop[0])
                process.send_signal(signal.SIGSTOP)
                time.sleep(stop[1])
                process.send_signal(signal.SIGCONT)
            time.sleep(seconds)
            server.key(window, "q")
            status = process.wait(120)
            err.seek(0)
            said = err.read()
    finally:
        server.stop()
    camera = fakecam.read_log(log)
    shutil.rmtree(folder, ignore_errors=True)
    served = camera["served"]
    dropped = len([n for n in camera["dropped"] if served and served[0] < n < served[-1]])
    counted = LOSS.search(said)
    counted = int(counted.group(1)) if counted else 0
    if counted and not dropped:
        verdict = "false report"
    elif dropped and not counted:
        verdict = "missed drop"
    elif counted != dropped:
        verdict = "miscounted drop"
    elif dropped == 0 and status != 0:
        verdict = "exit %d" % status
    else:
        verdict = "right"
    return {"build": build["name"], "seed": seed, "settings": settings, "stop": stop,
            "served": len(served), "dropped": dropped, "counted": counted, "status": status,
            "verdict": verdict, "said": said.strip()}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--bin", required=True, help="the folder holding the plain camgrab")
    parser.add_argument("--preload", required=True, help="the plain build's libfake_v4l2.so")
    parser.add_argument("--asan", help="the folder holding an AddressSanitizer camgrab")
    parser.add_argument("--asan-preload", help="that build's libfake_v4l2.so")
    parser.add_argument("--runs", type=int, default=300)
    parser.add_argument("--parallel", type=int, default=6)
    parser.add_argument("--seconds", type=float, default=2.5)
    parser.add_argument("--seed", type=int, default=int(time.time()))
    parser.add_argument("--load", type=int, default=os.cpu_count(),
                        help="processes spinning beside the runs (default: one a core)")
    parser.add_argument("--results", help="a RESULTS.md to put the table in")
    args = parser.parse_args()
    load_before = " ".join(open("/proc/loadavg").read().split()[:3])

    preload = os.path.abspath(args.preload)
    os.environ.setdefault("FAKE_V4L2", preload)
    builds = [{"name": "plain", "bin": os.path.abspath(args.bin), "preload": preload}]
    if args.asan:
        builds.append({"name": "asan", "bin": os.path.abspath(args.asan),
                       "preload": os.path.abspath(args.asan_preload or args.preload)})
    spinners = [multiprocessing.Process(target=spin, daemon=True) for _ in range(args.load)]
    for spinner in spinners:
        spinner.start()
    results = []
    try:
        with concurrent.futures.ThreadPoolExecutor(args.parallel) as pool:
            runs = [pool.submit(one_run, builds[i % len(builds)], args.seed + i, args.seconds)
                    for i in range(args.runs)]
            for run in concurrent.futures.as_completed(runs):
                try:
                    result = run.result()
                except Exception as error:  # a run that could not be made says so, and counts
                    result = {"build": "?", "seed": "?", "verdict": "not run: %s" % error,
                              "dropped": 0}
                results.append(result)
                if result["verdict"] != "right":
                    print("WRONG", result, flush=True)
    finally:
        for spinner in spinners:
            spinner.terminate()

    lines = ["seed %d, %d runs of %.1f s, %d in parallel, %d spinning processes beside them "
             "(load average before: %s)"
             % (args.seed, args.runs, args.seconds, args.parallel, args.load, load_before), "",
             "| build | runs | with drops | drops | false reports | missed drops | miscounted "
             "drops | other |",
             "|---|---:|---:|---:|---:|---:|---:|---:|"]
    for build in [b["name"] for b in builds]:
        mine = [r for r in results if r["build"] == build]
        verdicts = [r["verdict"] for r in mine]
        other = len([v for v in verdicts if v not in ("right", "false report", "missed drop",
                                                      "miscounted drop")])
        lines.append("| %s | %d | %d | %d | %d | %d | %d | %d |"
                     % (build, len(mine), len([r for r in mine if r["dropped"]]),
                        sum(r["dropped"] for r in mine), verdicts.count("false report"),
                        verdicts.count("missed drop"), verdicts.count("miscounted drop"), other))
    unrun = [r for r in results if r["build"] == "?"]
    if unrun:
        lines.append("")
        lines.append("runs that could not be made: %d (%s)"
                     % (len(unrun), "; ".join(sorted({r["verdict"] for r in unrun}))))
    print("\n".join(lines))
    if args.results:
        wrong = sorted((r for r in results if r["verdict"] != "right" and r["build"] != "?"),
                       key=lambda r: r["seed"])
        section = [FRAME_LOSS_HEADING, "",
                   "`bench/frame_loss_runs.sh %s`, %s; %d cores" % (
                       " ".join(sys.argv[1:][sys.argv[1:].index("--results") + 2:]),
                       datetime.datetime.now().astimezone().strftime("%Y-%m-%d %H:%M %Z"),
                       os.cpu_count()), ""] + lines
        if wrong:
            section += ["", "The wrong runs (seed, camera, camgrab stopped at and for how long; "
                        "dropped by the camera, counted by camgrab):", ""]
            section += ["- %s %d: %s%s; dropped %d, counted %d" % (
                r["build"], r["seed"], ", ".join("%s %s" % item for item in r["settings"].items()),
                "; stopped at %.2f s for %.2f s" % r["stop"] if r["stop"] else "",
                r["dropped"], r["counted"]) for r in wrong]
        replace_section(args.results, FRAME_LOSS_HEADING, section)
    return 0 if all(r["verdict"] == "right" for r in results) else 1


if __name__ == "__main__":
    sys.exit(main())
