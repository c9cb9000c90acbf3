"""camgrab and ffmpeg recording the same stand-in camera (tests/fake_v4l2, preloaded into both):
whole-process CPU and context switches per recorded second, and frames recorded per frame served.
camgrab shows its window on a private Xvfb and is ended by q sent to it; ffmpeg, which shows
nothing, by q on its standard input."""

import os
import shutil
import subprocess
import time

from bench_processes import log, median, reap, spawn
from bench_video import CAMGRAB_THREADS

import fakecam
import xvfb

CAMERA_FPS = 30
SIZES = ((640, 480), (1280, 720))
RECORD_SECONDS = 10.0
WINDOW_NAME = "RadAruz"

FFMPEG_ARGS = ["ffmpeg", "-hide_banner", "-nostats", "-loglevel", "error", "-f", "v4l2",
               "-i", "/dev/video0", "-vf", "scale=320:240,vflip", "-c:v", "mjpeg",
               "-threads", "1", "-f", "avi", "-y"]
FFMPEG_NAME = "ffmpeg -f v4l2 (scale, vflip, mjpeg, -threads 1)"

# The thread settings tried for camgrab's OpenCV pool: as OpenCV comes, and cv::setNumThreads(n).
THREAD_SETTINGS = ("default", "0", "1", "2")


def frames_in(path):
    """Frames in an AVI as ffprobe counts them by decoding, 0 for a missing or empty file."""
    if not os.path.exists(path):
        return 0
    out = subprocess.run(["ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0",
                          "-show_entries", "stream=nb_read_frames", "-of", "csv=p=0", path],
                         capture_output=True, text=True).stdout.strip()
    return int(out) if out.isdigit() else 0


def _window_of(display, pid, timeout=20.0):
    """The recorder's window id, found by its process when pid is given (never by polling the
    child, which would reap it before wait4 gets its usage)."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        ids = display.windows(WINDOW_NAME, pid=pid)
        if ids:
            return ids[-1]
        time.sleep(0.05)
    return None


def _first_served(log_path, timeout=20.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            with open(log_path) as f:
                if any(line.startswith("served") for line in f):
                    return time.monotonic()
        except FileNotFoundError:
            pass
        time.sleep(0.01)
    return None


def thread_cpu(pid):
    """CPU ms so far of each of the process's threads, summed by thread name ("main" for the
    first), from /proc/PID/task/*/schedstat."""
    found = {}
    try:
        tasks = os.listdir("/proc/%d/task" % pid)
    except OSError:
        return found
    for task in tasks:
        try:
            with open("/proc/%d/task/%s/comm" % (pid, task)) as f:
                name = f.read().strip()
            with open("/proc/%d/task/%s/schedstat" % (pid, task)) as f:
                ran = int(f.read().split()[0])
        except OSError:
            continue
        name = "main" if task == str(pid) else name
        found[name] = found.get(name, 0.0) + ran / 1e6
    return found


def record(recorder, size, display, bins, folder, seconds=RECORD_SECONDS, prefix=()):
    """One recording of the stand-in camera at size by recorder: "camgrab", "ffmpeg", or
    ("threads", setting) for camgrab's loop with that OpenCV thread setting. prefix: a tracing
    command to run it under (its figures are then the tracer's)."""
    work = os.path.join(folder, "camera-run")
    shutil.rmtree(work, ignore_errors=True)
    os.mkdir(work)
    log_path = os.path.join(work, "fakecam.log")
    # One rate for both: the camera stays at 30 fps whatever either asks for.
    env = fakecam.environment(display.env, fmt="YUYV", size=size, fps=CAMERA_FPS,
                              fixed_rate=True, log=log_path)
    env["OPENCV_LOG_LEVEL"] = "ERROR"
    if recorder == "ffmpeg":
        out = os.path.join(work, "ffmpeg.avi")
        p = spawn(list(prefix) + FFMPEG_ARGS + [out], env=env, cwd=work, stdin=subprocess.PIPE)
    else:
        out = os.path.join(work, "RadAruz.avi")
        args = [os.path.join(bins, "camgrab")] if recorder == "camgrab" else [
            os.path.join(bins, "bench_camgrab_threads"), recorder[1]]
        p = spawn(list(prefix) + args, env=env, cwd=work)
    started = _first_served(log_path)
    if started is None:
        p.kill()
        reap(p)
        raise RuntimeError("%s served no frame from the stand-in camera (status %s)"
                           % (_label(recorder), p.returncode))
    window = None
    if recorder != "ffmpeg":
        window = _window_of(display, None if prefix else p.pid)
    time.sleep(max(0.0, started + seconds - time.monotonic()))
    threads = thread_cpu(p.pid)
    if recorder == "ffmpeg":
        try:
            p.stdin.write(b"q")
            p.stdin.flush()
        except BrokenPipeError:
            pass
    elif window is not None:
        try:
            display.key(window, "q")
        except RuntimeError:
            pass
    waited, usage = reap(p, timeout=30)
    if p.stdin:
        try:
            p.stdin.close()
        except BrokenPipeError:
            pass
    served = fakecam.read_log(log_path)
    frames = frames_in(out)
    cpu = usage.ru_utime + usage.ru_stime
    recorded = frames / CAMERA_FPS
    result = dict(recorder=recorder, size="%dx%d" % size, status=p.returncode, cpu=cpu,
                  frames=frames, served=len(served["served"]), dropped=len(served["dropped"]),
                  nvcsw=usage.ru_nvcsw, nivcsw=usage.ru_nivcsw, stopped=waited is not None,
                  threads=threads, recorded=recorded,
                  cpu_per_s=cpu / recorded if recorded else None,
                  cs_per_s=usage.ru_nvcsw / recorded if recorded else None)
    result["kept"] = frames / result["served"] if result["served"] else None
    shutil.rmtree(work, ignore_errors=True)
    return result


SHORT_SECONDS = 3.0


def marginal(long_runs, short_runs, key="cpu"):
    """key per recorded second beyond start-up and shut-down: the median over rounds of (long
    run - short run) / (recorded seconds of the long - of the short)."""
    return median([(a[key] - b[key]) / (a["recorded"] - b["recorded"])
                   for a, b in zip(long_runs, short_runs) if a["recorded"] > b["recorded"]])


def syscall_counts(recorder, display, bins, folder):
    """System calls per recorded second by name, from strace -f -c over one recording at
    640x480."""
    summary = os.path.join(folder, "strace-camera.txt")
    result = record(recorder, (640, 480), display, bins, folder,
                    prefix=["strace", "-f", "-c", "-U", "name,calls", "-o", summary])
    counts = {}
    with open(summary) as f:
        for line in f:
            parts = line.split()
            if len(parts) == 2 and parts[1].isdigit():
                counts[parts[0]] = int(parts[1]) / result["recorded"] if result["recorded"] else 0
    return counts


def _label(recorder):
    return recorder if isinstance(recorder, str) else "threads=" + recorder[1]


def rounds_of(recorders, rounds, display, bins, folder, label, short=False):
    """Every recorder at every size, rounds times, the order turned each round so each sees the
    machine in the same states; {(recorder label, size): [results]}. With short, each is
    followed by a short recording too, kept under (label, size, "short")."""
    runs = {}
    for r in range(rounds):
        for width, height in SIZES:
            k = r % len(recorders)
            for recorder in recorders[k:] + recorders[:k]:
                result = record(recorder, (width, height), display, bins, folder)
                runs.setdefault((_label(recorder), result["size"]), []).append(result)
                if short:
                    brief = record(recorder, (width, height), display, bins, folder,
                                   seconds=SHORT_SECONDS)
                    runs.setdefault((_label(recorder), result["size"], "short"), []).append(brief)
                log("%s round %d %-9s %s cpu %.3f s  frames %d/%d served  dropped %d  cs %d" % (
                    label, r + 1, _label(recorder), result["size"], result["cpu"],
                    result["frames"], result["served"], result["dropped"], result["nvcsw"]))
    return runs


def pipeline_threads(bins, folder, frames=600):
    """CPU and wall ms per frame of the pipeline from a YUYV camera frame (the backend's
    conversion and copy, then camgrab's work) with each thread setting, at each size."""
    figures = {}
    for width, height in SIZES:
        raw = os.path.join(folder, "thread-frames-%d.raw" % width)
        subprocess.run([os.path.join(bins, "bench_pipeline"), "make-frames", str(width),
                        str(height), "30", raw], check=True)
        for setting in THREAD_SETTINGS:
            out = os.path.join(folder, "thread-pipeline.avi")
            text = subprocess.run([os.path.join(bins, "bench_pipeline"), "run", str(width),
                                   str(height), raw, str(frames), out, setting, "yuyv"],
                                  capture_output=True, text=True, check=True).stdout
            values = {k: float(v) for k, v in (line.split() for line in text.splitlines())}
            figures[(setting, "%dx%d" % (width, height))] = values
            os.unlink(out)
        os.unlink(raw)
    return figures


def window_costs(bins, display, folder, frames=300):
    """CPU ms per frame of imshow and of the key wait after it (waitKey(20) as the loop calls it,
    and waitKey(1) for the drawing alone), 640x480 frames, camgrab's thread setting."""
    raw = os.path.join(folder, "window-frames.raw")
    subprocess.run([os.path.join(bins, "bench_pipeline"), "make-frames", "640", "480", "30", raw],
                   check=True)
    costs = {}
    env = dict(display.env, OPENCV_LOG_LEVEL="ERROR")
    for wait in (20, 1):
        text = subprocess.run([os.path.join(bins, "bench_pipeline"), "window", "640", "480", raw,
                               str(frames), CAMGRAB_THREADS, str(wait)], env=env,
                              capture_output=True, text=True, check=True).stdout
        costs[wait] = {k: float(v) for k, v in (line.split() for line in text.splitlines())}
    os.unlink(raw)
    return costs


def camera_figures(bins, folder, rounds, thread_rounds):
    """The side-by-side rounds of camgrab and ffmpeg, then camgrab's loop with each thread
    setting, all on one private Xvfb."""
    with xvfb.Xvfb() as display:
        log("camera: camgrab and ffmpeg, %d rounds" % rounds)
        versus = rounds_of(["camgrab", "ffmpeg"], rounds, display, bins, folder, "camera",
                           short=True)
        log("camera: system calls")
        calls = {name: syscall_counts(recorder, display, bins, folder) for name, recorder in
                 (("camgrab", "camgrab"), ("pool as OpenCV comes", ("threads", "default")),
                  ("ffmpeg", "ffmpeg"))}
        threads = {}
        if thread_rounds:
            log("camera: thread settings, %d rounds" % thread_rounds)
            threads = rounds_of([("threads", s) for s in THREAD_SETTINGS], thread_rounds,
                                display, bins, folder, "threads")
        window = window_costs(bins, display, folder)
    pipeline = pipeline_threads(bins, folder)
    return dict(versus=versus, threads=threads, pipeline=pipeline, window=window, calls=calls)


def summary(runs, key):
    return median([r.get(key) for r in runs])
