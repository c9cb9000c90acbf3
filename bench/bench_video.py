"""camgrab's frame pipeline against the ffmpeg CLI on the same generated frames, its memory over
many frames, and the loop's period with a real window under Xvfb."""

import os
import subprocess
import time

from bench_processes import cpu_of, log, reap, spawn

import xvfb

# The OpenCV thread setting camgrab/main.cpp makes; camgrab's pipeline is timed with it.
CAMGRAB_THREADS = "0"


def video_figures(bins, folder, rounds):
    video = {}
    for width, height in ((640, 480), (1280, 720)):
        distinct = 30
        raw = os.path.join(folder, "frames-%d.raw" % width)
        subprocess.run([os.path.join(bins, "bench_pipeline"), "make-frames", str(width),
                        str(height), str(distinct), raw], check=True)
        v = {k: [] for k in ("ours_cpu", "ours_wall", "ours_kb", "ffmpeg1_cpu", "ffmpeg1_wall",
                             "ffmpeg1_kb", "ffmpeg_cpu", "ffmpeg_wall")}
        frames = 600
        for _ in range(rounds):
            ours = pipeline(bins, width, height, raw, frames, folder)
            v["ours_cpu"].append(ours["cpu_ms_per_frame"])
            v["ours_wall"].append(ours["wall_ms_per_frame"])
            v["ours_kb"].append(ours["kb_per_frame"])
            one = ffmpeg_cli(width, height, raw, distinct, frames, 1, folder)
            v["ffmpeg1_cpu"].append(one["cpu_ms_per_frame"])
            v["ffmpeg1_wall"].append(one["wall_ms_per_frame"])
            v["ffmpeg1_kb"].append(one["kb_per_frame"])
            many = ffmpeg_cli(width, height, raw, distinct, frames, None, folder)
            v["ffmpeg_cpu"].append(many["cpu_ms_per_frame"])
            v["ffmpeg_wall"].append(many["wall_ms_per_frame"])
            log("video %dx%d ours %.3f  ffmpeg -threads 1 %.3f  default %.3f ms CPU/frame" % (
                width, height, ours["cpu_ms_per_frame"], one["cpu_ms_per_frame"],
                many["cpu_ms_per_frame"]))
        video["%dx%d" % (width, height)] = v
        if width == 640:
            rss = pipeline(bins, width, height, raw, 10000, folder)
            video["rss_growth_kb"] = rss["rss_end_kb"] - rss["rss_start_kb"]
            video["rss_text"] = "VmRSS %d KB after 100 frames, %d KB after 10 000, peak %d KB" % (
                rss["rss_start_kb"], rss["rss_end_kb"], rss["rss_peak_kb"])
            log("rss: " + video["rss_text"])
            short, long_ = 40, 240
            videos = []
            for n in (short, long_):
                path = os.path.join(folder, "preview-%d.avi" % n)
                subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-f", "rawvideo",
                                "-pix_fmt", "bgr24", "-s", "640x480", "-r", "30",
                                "-stream_loop", str(n // distinct + 1), "-i", raw,
                                "-frames:v", str(n), "-c:v", "mjpeg", "-q:v", "3", "-y", path],
                               check=True)
                videos.append(path)
            video["period"] = preview_period(bins, videos[0], videos[1], short, long_,
                                             max(2, rounds - 1), folder)
        os.unlink(raw)
    return video


def pipeline(bins, width, height, raw, frames, folder):
    out = os.path.join(folder, "pipeline-%d.avi" % width)
    text = subprocess.run([os.path.join(bins, "bench_pipeline"), "run", str(width), str(height),
                           raw, str(frames), out, CAMGRAB_THREADS], capture_output=True,
                          text=True, check=True, cwd=folder).stdout
    figures = {k: float(v) for k, v in (line.split() for line in text.splitlines())}
    figures["kb_per_frame"] = os.path.getsize(out) / 1024 / frames
    os.unlink(out)
    return figures


def ffmpeg_cli(width, height, raw, distinct, frames, threads, folder):
    """CPU ms per frame of the ffmpeg CLI doing the same scale, flip and MJPG into AVI: the
    difference between a long and a short run, so its start-up does not count."""
    def run(n):
        out = os.path.join(folder, "ffmpeg-%d.avi" % width)
        args = ["ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error",
                "-f", "rawvideo", "-pix_fmt", "bgr24", "-s", "%dx%d" % (width, height),
                "-r", "15", "-stream_loop", str(n // distinct + 1), "-i", raw,
                "-vf", "scale=320:240:flags=bilinear,vflip", "-c:v", "mjpeg"]
        if threads is not None:
            args += ["-threads", str(threads)]
        args += ["-frames:v", str(n), "-f", "avi", "-y", out]
        cpu, wall = cpu_of(args)
        size = os.path.getsize(out)
        os.unlink(out)
        return cpu, wall, size
    short = max(10, frames // 10)
    cpu_long, wall_long, size = run(frames)
    cpu_short, wall_short, _ = run(short)
    span = frames - short
    return dict(cpu_ms_per_frame=1000 * (cpu_long - cpu_short) / span,
                wall_ms_per_frame=1000 * (wall_long - wall_short) / span,
                kb_per_frame=size / 1024 / frames)


def preview_period(bins, video_short, video_long, frames_short, frames_long, rounds, folder):
    """The loop's period with a real window under Xvfb: the wall time of a long file minus that of
    a short one, per extra frame (start-up and window creation cancel out)."""
    periods = []
    with xvfb.Xvfb() as display:
        env = dict(display.env, OPENCV_LOG_LEVEL="ERROR")
        for _ in range(rounds):
            walls = {}
            for video in (video_short, video_long):
                p = spawn([os.path.join(bins, "bench_preview_from_file"), video], env=env,
                          cwd=folder)
                start = time.monotonic()
                waited, _ = reap(p, timeout=120)
                if waited is None:
                    raise RuntimeError("the preview loop did not end")
                walls[video] = time.monotonic() - start
            periods.append(1000 * (walls[video_long] - walls[video_short]) /
                           (frames_long - frames_short))
            log("preview period %.2f ms" % periods[-1])
    return periods
