"""camgrab beside the programs that do its job on the same stand-in camera (tests/fake_v4l2, one
rate of 30 fps, preloaded into each) and the same private Xvfb: a GStreamer pipeline and ffmpeg
with an SDL2 window, each showing the picture while recording 320x240 flipped MJPG into AVI,
and ffmpeg recording without a window. Whole-process CPU (wait4) per recorded second, frames
recorded per frame served, peak RSS, and the time from exec to the first frame on disk and to
the mapped window."""

import contextlib
import os
import shutil
import signal
import subprocess
import threading
import time

from bench_processes import log, median, reap, spawn
from bench_camera import frames_in

import fakecam

CAMERA_FPS = 30
CASES = [(fmt, size) for size in ((640, 480), (1280, 720)) for fmt in ("YUYV", "MJPG")]
QUICK_CASES = [("YUYV", (640, 480)), ("MJPG", (640, 480))]
DEVICE = "/dev/video0"
WINDOW_NAME = "RadAruz"

NAMES = {
    "camgrab": "camgrab",
    "camgrab-before": "camgrab before these changes",
    "gstreamer": "GStreamer: v4l2src, tee to ximagesink and to scale, flip, jpegenc, avimux",
    "ffmpeg-sdl": "ffmpeg -f v4l2, scale, vflip, mjpeg -threads 1 into AVI and -f sdl2",
    "ffmpeg": "ffmpeg -f v4l2, scale, vflip, mjpeg -threads 1 into AVI, no window",
}
PREVIEWING = ("gstreamer", "ffmpeg-sdl")


def command(recorder, fmt, size, out, bins, before):
    width, height = size
    record = ["-vf", "scale=320:240,vflip", "-c:v", "mjpeg", "-threads", "1", "-f", "avi",
              "-y", out]
    if recorder == "camgrab":
        return [os.path.join(bins, "camgrab")]
    if recorder == "camgrab-before":
        return [before]
    if recorder == "ffmpeg":
        return ["ffmpeg", "-hide_banner", "-nostats", "-loglevel", "error", "-f", "v4l2",
                "-i", DEVICE] + record
    if recorder == "ffmpeg-sdl":
        # SDL2's window refuses ffmpeg's pick for a YUYV camera (EPERM on every frame).
        return ["ffmpeg", "-hide_banner", "-nostats", "-loglevel", "error", "-f", "v4l2",
                "-i", DEVICE, "-map", "0"] + record + [
                    "-map", "0", "-pix_fmt", "yuv420p", "-f", "sdl2", WINDOW_NAME]
    caps = ("video/x-raw,format=YUY2,width=%d,height=%d" % size if fmt == "YUYV" else
            "image/jpeg,width=%d,height=%d" % size)
    decode = [] if fmt == "YUYV" else ["jpegdec", "!"]
    return (["gst-launch-1.0", "-q", "-e", "v4l2src", "device=" + DEVICE, "!", caps, "!"] +
            decode + ["tee", "name=t", "!", "queue", "!", "videoconvert", "!", "ximagesink",
                      "t.", "!", "queue", "!", "videoscale", "!",
                      "video/x-raw,width=320,height=240", "!", "videoflip",
                      "method=vertical-flip", "!", "videoconvert", "!", "jpegenc", "!",
                      "avimux", "!", "filesink", "location=" + out])


def _first_frame_on_disk(path):
    """Whether the AVI at path holds a frame chunk (00dc with data) yet."""
    try:
        with open(path, "rb") as f:
            head = f.read(1 << 20)
    except FileNotFoundError:
        return False
    movi = head.find(b"movi")
    if movi < 0:
        return False
    # Stream 0's compressed frames are 00dc; GStreamer's avimux names them 00db.
    for name in (b"00dc", b"00db"):
        chunk = head.find(name, movi)
        if chunk >= 0 and len(head) >= chunk + 8 and head[chunk + 4:chunk + 8] != b"\0\0\0\0":
            return True
    return False


class StartWatch(threading.Thread):
    """From exec on: when the first frame is on disk, when a window is mapped, when the camera
    served its first frame."""

    def __init__(self, started, out, display, camera_log, windowed):
        super().__init__(daemon=True)
        self.started, self.out, self.display = started, out, display
        self.camera_log, self.windowed = camera_log, windowed
        self.there_before = display.visible_windows()
        self.on_disk = self.mapped = self.served = None
        self.done = threading.Event()

    def run(self):
        while not self.done.is_set() and time.monotonic() < self.started + 30:
            now = time.monotonic() - self.started
            if self.served is None and os.path.exists(self.camera_log):
                with open(self.camera_log) as f:
                    if "served" in f.read():
                        self.served = now
            if self.on_disk is None and _first_frame_on_disk(self.out):
                self.on_disk = now
            if self.windowed and self.mapped is None and (
                    self.display.visible_windows() - self.there_before):
                self.mapped = time.monotonic() - self.started
            if self.served is not None and self.on_disk is not None and (
                    self.mapped is not None or not self.windowed):
                return
            time.sleep(0.005)


def record(recorder, fmt, size, seconds, display, bins, folder, before=None, extra_env=None,
           work_name="peer-run"):
    """One recording; runs that go on at the same time each need their own work_name."""
    work = os.path.join(folder, work_name)
    shutil.rmtree(work, ignore_errors=True)
    os.mkdir(work)
    camera_log = os.path.join(work, "fakecam.log")
    env = fakecam.environment(display.env, fmt=fmt, size=size, fps=CAMERA_FPS, fixed_rate=True,
                              log=camera_log)
    env["OPENCV_LOG_LEVEL"] = "ERROR"
    if recorder == "camgrab-before":
        # A build from before camgrab chose the V4L2 backend itself would read the stand-in
        # through GStreamer's v4l2src, which now finds it too.
        env["OPENCV_VIDEOIO_PRIORITY_LIST"] = "V4L2"
    env.update(extra_env or {})
    out = os.path.join(work, "RadAruz.avi" if recorder.startswith("camgrab") else "peer.avi")
    args = command(recorder, fmt, size, out, bins, before)
    watch = StartWatch(None, out, display, camera_log, recorder != "ffmpeg")
    watch.started = started = time.monotonic()
    p = spawn(args, env=env, cwd=work, stdin=subprocess.PIPE)
    watch.start()
    # Looked at without reaping it: wait4 must still get its usage.
    while watch.served is None and watch.is_alive() and os.waitid(
            os.P_PID, p.pid, os.WEXITED | os.WNOHANG | os.WNOWAIT) is None:
        time.sleep(0.01)
    if watch.served is not None:
        time.sleep(max(0.0, started + watch.served + seconds - time.monotonic()))
    if recorder.startswith("camgrab"):
        ids = display.windows(WINDOW_NAME, pid=p.pid)
        if ids:
            try:
                display.key(ids[-1], "q")
            except RuntimeError:
                pass
        else:
            p.send_signal(signal.SIGINT)
    elif recorder == "gstreamer":
        p.send_signal(signal.SIGINT)  # -e: the end of the stream finishes the file
    else:
        try:
            p.stdin.write(b"q")
            p.stdin.flush()
        except BrokenPipeError:
            pass
    _, usage = reap(p, timeout=30)
    watch.done.set()
    watch.join()
    with contextlib.suppress(BrokenPipeError):
        p.stdin.close()
    served = fakecam.read_log(camera_log)
    frames = frames_in(out)
    cpu = usage.ru_utime + usage.ru_stime
    recorded = frames / CAMERA_FPS
    result = dict(recorder=recorder, case="%s %dx%d" % (fmt, *size), seconds=seconds,
                  status=p.returncode, cpu=cpu, frames=frames, served=len(served["served"]),
                  dropped=len(served["dropped"]), rss_mb=usage.ru_maxrss / 1024,
                  nvcsw=usage.ru_nvcsw, recorded=recorded,
                  cpu_per_s=cpu / recorded if recorded else None,
                  on_disk=watch.on_disk, mapped=watch.mapped, first_served=watch.served)
    result["kept"] = frames / result["served"] if result["served"] else None
    shutil.rmtree(work, ignore_errors=True)
    return result


def peer_figures(bins, folder, display, rounds, long_rounds, quick=False, before=None):
    """{(recorder, case, seconds): [results]}, the recorders' order turned each round."""
    recorders = ["camgrab"] + (["camgrab-before"] if before else []) + list(PREVIEWING) + [
        "ffmpeg"]
    runs = {}
    # GStreamer's first start scans its plugins; that is no part of a recording.
    subprocess.run(["gst-inspect-1.0", "v4l2src"], env=display.env, capture_output=True)
    plan = [(10.0, rounds)] + ([] if quick else [(60.0, long_rounds)])
    for seconds, count in plan:
        for r in range(count):
            for fmt, size in (QUICK_CASES if quick else CASES):
                k = r % len(recorders)
                for recorder in recorders[k:] + recorders[:k]:
                    result = record(recorder, fmt, size, seconds, display, bins, folder, before)
                    runs.setdefault((recorder, result["case"], seconds), []).append(result)
                    log("peers %2.0f s round %d %-14s %s cpu %.3f s frames %d/%d "
                        "rss %.0f MB disk %s window %s" % (
                            seconds, r + 1, recorder, result["case"], result["cpu"],
                            result["frames"], result["served"], result["rss_mb"],
                            _s(result["on_disk"]), _s(result["mapped"])))
    return dict(runs=runs, recorders=recorders, quick=quick)


def _s(value):
    return "-" if value is None else "%.2f" % value


def paired(runs, a, b, case, seconds, key="cpu_per_s"):
    """The median over rounds of a's key over b's in the same round."""
    ours, theirs = runs.get((a, case, seconds), []), runs.get((b, case, seconds), [])
    return median([x[key] / y[key] for x, y in zip(ours, theirs) if x[key] and y[key]])
