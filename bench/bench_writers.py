"""camgrab's writers side by side: OpenCV's GStreamer writer (camgrab's choice), its FFmpeg writer
(camgrab's before, and its fallback) and its own MJPEG writer (the last fallback), each picked
by turning the ones before it off with OpenCV's backend priorities
(OPENCV_VIDEOIO_PRIORITY_GSTREAMER=0, OPENCV_VIDEOIO_PRIORITY_FFMPEG=0).

For each: picture quality and size on the same recorded frames (bench_writers quality); CPU of
the shipping camgrab per recorded second against the GStreamer previewing pipeline in the same
round (bench_peers.record); frames a SIGKILL at a random moment loses (camera frames served but
the first, against the frames ffprobe reads from what is left) and the time from exec to the
first frame on disk; and the frames each reader gets from a finished file and from a killed one.
"""

import os
import random
import shutil
import signal
import subprocess
import tempfile
import threading
import time

from bench_processes import log, median
from bench_peers import _first_frame_on_disk, paired, record

import fakecam

WRITERS = [
    ("gstreamer", "GStreamer (appsrc, capssetter, avenc_mjpeg, avimux, filesink)", {}),
    ("ffmpeg", "FFmpeg (camgrab before)", {"OPENCV_VIDEOIO_PRIORITY_GSTREAMER": "0"}),
    ("builtin", "OpenCV's own MJPEG", {"OPENCV_VIDEOIO_PRIORITY_GSTREAMER": "0",
                                       "OPENCV_VIDEOIO_PRIORITY_FFMPEG": "0"}),
]
# Decoded frames are scaled down to this before they are counted: a 4 GiB file holds 66 000 frames.
SMALL = 16
KILLS = 10
CPU_CASES = [("YUYV", (640, 480), 10.0, 5), ("YUYV", (640, 480), 60.0, 3),
             ("YUYV", (1280, 720), 10.0, 3), ("YUYV", (1280, 720), 60.0, 2),
             ("MJPG", (640, 480), 10.0, 3), ("MJPG", (640, 480), 60.0, 2)]
CPU_COLUMNS = [("%s %dx%d" % (fmt, *size), seconds) for fmt, size, seconds, _ in CPU_CASES]


def _run(args, timeout=600, **kwargs):
    """The finished process; one that takes longer than timeout is ended and gives no output
    (GStreamer's avidemux waits for good on an empty file)."""
    try:
        return subprocess.run(args, capture_output=True, text=True, timeout=timeout, **kwargs)
    except subprocess.TimeoutExpired:
        return subprocess.CompletedProcess(args, None, "", "")


def _counted(stdout):
    text = stdout.strip()
    return int(text) if text.isdigit() else None


def reader_counts(path, work, only=None):
    """Frames each reader gets from path (None: it refused the file or found none); only: that
    reader alone."""
    if not os.path.exists(path) or os.path.getsize(path) == 0:
        return {}
    counts = {}

    def wanted(reader):
        return only is None or only == reader
    if wanted("ffprobe"):
        counts["ffprobe"] = _counted(_run(["ffprobe", "-v", "error", "-count_frames",
                                           "-select_streams", "v:0", "-show_entries",
                                           "stream=nb_read_frames", "-of", "csv=p=0",
                                           path]).stdout)
    if wanted("ffmpeg"):
        done = _run(["ffmpeg", "-nostdin", "-v", "error", "-i", path, "-f", "framecrc", "-"])
        counts["ffmpeg"] = len([x for x in done.stdout.splitlines() if x and x[0] != "#"])
        counts["ffmpeg errors"] = len(done.stderr.splitlines())
    if wanted("gstreamer"):
        raw = os.path.join(work, "gst.gray")
        _run(["gst-launch-1.0", "-q", "filesrc", "location=" + path, "!", "avidemux", "!",
              "jpegdec", "!", "videoconvert", "!", "videoscale", "!",
              "video/x-raw,format=GRAY8,width=%d,height=%d" % (SMALL, SMALL), "!", "filesink",
              "location=" + raw])
        counts["gstreamer"] = os.path.getsize(raw) // SMALL ** 2 if os.path.exists(raw) else None
    if wanted("mpv"):
        nut = os.path.join(work, "mpv.nut")
        _run(["mpv", "--no-config", "--really-quiet", path, "--vf=scale=%d:%d" % (SMALL, SMALL),
              "--of=nut", "--ovc=rawvideo", "-o", nut])
        counts["mpv"] = _counted(_run(["ffprobe", "-v", "error", "-count_packets",
                                       "-show_entries", "stream=nb_read_packets", "-of",
                                       "csv=p=0", nut]).stdout) if os.path.exists(nut) else None
    if wanted("vlc"):
        counts["vlc"] = _vlc_frames(path, work)
    if wanted("mediainfo"):
        counts["mediainfo"] = _counted(_run(["mediainfo", "--Inform=Video;%FrameCount%",
                                             path]).stdout)
    for name, api in (("opencv ffmpeg", "cv2.CAP_FFMPEG"), ("opencv mjpeg", "cv2.CAP_OPENCV_MJPEG")):
        if not wanted(name):
            continue
        script = ("import cv2, sys\nc = cv2.VideoCapture(sys.argv[1], %s)\nn = 0\n"
                  "while c.isOpened() and c.read()[0]:\n    n += 1\nprint(n if c.isOpened() "
                  "else '')\n" % api)
        # Debian's python3-opencv is for the system's Python.
        counts[name] = _counted(_run(["/usr/bin/python3", "-c", script, path]).stdout)
    return counts


def _vlc_frames(path, work):
    """VLC refuses to run as root: then it runs as nobody, on a copy it may read, in a folder of
    /tmp it may reach."""
    folder = tempfile.mkdtemp(prefix="bench-vlc-", dir="/tmp")
    os.chmod(folder, 0o777)
    copy = os.path.join(folder, "in.avi")
    os.link(path, copy) if os.stat(path).st_dev == os.stat(folder).st_dev else \
        shutil.copyfile(path, copy)
    os.chmod(copy, 0o644)
    out = os.path.join(folder, "out.rgb")
    as_user = [] if os.getuid() else ["setpriv", "--reuid=65534", "--regid=65534",
                                      "--clear-groups", "env", "HOME=" + folder]
    _run(as_user + ["cvlc", "-q", "--play-and-exit", "--no-audio", copy, "--sout",
                    "#transcode{vcodec=RV24,width=%d,height=%d}:std{access=file,mux=raw,dst=%s}"
                    % (SMALL, SMALL, out), "vlc://quit"])
    frames = os.path.getsize(out) // (3 * SMALL ** 2) if os.path.exists(out) else None
    shutil.rmtree(folder, ignore_errors=True)
    return frames


def quality(bins, folder):
    work = os.path.join(folder, "writer-quality")
    os.makedirs(work, exist_ok=True)
    raw = os.path.join(work, "frames.raw")
    subprocess.run([os.path.join(bins, "bench_pipeline"), "make-frames", "640", "480", "300",
                    raw], check=True)
    figures = {}
    for writer, _, settings in WRITERS:
        out = _run([os.path.join(bins, "bench_writers"), "quality", raw, "640", "480"],
                   cwd=work, env=dict(os.environ, **settings)).stdout
        for line in out.splitlines():
            kind, *fields = line.split()
            figures[(writer, kind)] = dict(field.split("=", 1) for field in fields)
    shutil.rmtree(work, ignore_errors=True)
    return figures


def kill_runs(bins, folder, display, settings, kills):
    """kills runs killed at a random moment 1-8 s after the first frame served: frames lost,
    time to the first frame on disk, and the readers of the last killed file."""
    losses, on_disk, readers = [], [], None
    camgrab = os.path.join(bins, "camgrab")
    for k in range(kills):
        work = os.path.join(folder, "writer-kill")
        shutil.rmtree(work, ignore_errors=True)
        os.makedirs(work)
        camera_log = os.path.join(work, "camera.log")
        env = dict(fakecam.environment(display.env, fps=30, fixed_rate=True, log=camera_log),
                   **settings)
        out = os.path.join(work, "RadAruz.avi")
        started = time.monotonic()
        process = subprocess.Popen([camgrab], cwd=work, env=env, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL)
        first = None
        while time.monotonic() < started + 20 and not fakecam.read_log(camera_log)["served"]:
            time.sleep(0.01)
        kill_at = time.monotonic() + random.uniform(1.0, 8.0)
        while time.monotonic() < kill_at:
            if first is None and _first_frame_on_disk(out):
                first = time.monotonic() - started
            time.sleep(0.005)
        process.send_signal(signal.SIGKILL)
        process.wait()
        served = len(fakecam.read_log(camera_log)["served"])
        counts = reader_counts(out, work)
        losses.append(served - 1 - (counts.get("ffprobe") or 0))
        on_disk.append(first)
        readers = counts
        shutil.rmtree(work, ignore_errors=True)
    return dict(losses=losses, on_disk=on_disk, readers=readers)


def finished_run_readers(bins, folder, display, settings):
    work = os.path.join(folder, "writer-whole")
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    camera_log = os.path.join(work, "camera.log")
    env = dict(fakecam.environment(display.env, fps=30, fixed_rate=True, log=camera_log),
               **settings)
    process = subprocess.Popen([os.path.join(bins, "camgrab")], cwd=work, env=env,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(5)
    process.send_signal(signal.SIGTERM)
    process.wait()
    out = os.path.join(work, "RadAruz.avi")
    counts = reader_counts(out, work)
    counts["recorded"] = len(fakecam.read_log(camera_log)["served"]) - 1
    counts["index"] = _index_entries(out)
    shutil.rmtree(work, ignore_errors=True)
    return counts


def _index_entries(path):
    with open(path, "rb") as avi:
        data = avi.read()
    at = data.rfind(b"idx1")
    return int.from_bytes(data[at + 4:at + 8], "little") // 16 if at >= 0 else None


def cpu_rounds(bins, folder, display, before=None, seconds_only=None, rounds_only=None):
    """{(writer, "before" or "peer", case, seconds): [results]}: in each round every recorder
    runs at once, so each sees the same load (the others and the machine's). before: another
    camgrab build, with its own choice of writer; seconds_only: only the cases of that length;
    rounds_only: that many rounds of each case."""
    recorders = [w for w, _, _ in WRITERS] + (["before"] if before else []) + ["peer"]
    runs = {}
    subprocess.run(["gst-inspect-1.0", "v4l2src"], env=display.env, capture_output=True)
    for fmt, size, seconds, rounds in CPU_CASES:
        if seconds_only is not None and seconds != seconds_only:
            continue
        for r in range(rounds_only or rounds):
            results = {}

            def run(recorder):
                settings = {} if recorder in ("peer", "before") else \
                    dict(WRITERS[[w for w, _, _ in WRITERS].index(recorder)][2])
                program = {"peer": "gstreamer", "before": "camgrab-before"}.get(recorder,
                                                                              "camgrab")
                results[recorder] = record(program, fmt, size, seconds, display, bins,
                                           folder, before=before, extra_env=settings,
                                           work_name="cpu-" + recorder)
            threads = [threading.Thread(target=run, args=(recorder,))
                       for recorder in recorders]
            for thread in threads:
                thread.start()
            for thread in threads:
                thread.join()
            for recorder in recorders:
                result = results[recorder]
                result["recorder"] = recorder
                runs.setdefault((recorder, result["case"], seconds), []).append(result)
                log("writers %2.0f s round %d %-9s %s cpu %.3f s frames %d/%d" % (
                    seconds, r + 1, recorder, result["case"], result["cpu"],
                    result["frames"], result["served"]))
    return runs


def writer_figures(bins, folder, display, kills=KILLS, before=None, seconds_only=None,
                   rounds_only=None):
    log("writers: quality")
    figures = dict(quality=quality(bins, folder), kills={}, whole={}, before=before)
    for writer, _, settings in WRITERS:
        log("writers: %d kills, %s" % (kills, writer))
        figures["kills"][writer] = kill_runs(bins, folder, display, settings, kills)
        figures["whole"][writer] = finished_run_readers(bins, folder, display, settings)
    log("writers: CPU against the GStreamer pipeline")
    figures["cpu"] = cpu_rounds(bins, folder, display, before, seconds_only, rounds_only)
    return figures


def _f(value, form="%.2f"):
    return "—" if value is None else form % value


def writer_lines(figures):
    q, cpu = figures["quality"], figures["cpu"]
    lines = ["## camgrab's writers", "",
             "One run of `bench/run.sh --writers-only`: the shipping camgrab with each of "
             "OpenCV's writers, the ones before it turned off with OpenCV's backend priorities; "
             "the stand-in camera at one rate of 30 fps; in each CPU round the three writers, the "
             "camgrab of `--camgrab-before` where one is given, and the GStreamer previewing "
             "pipeline record at once, each on its own stand-in "
             "camera and all on one Xvfb. CPU: whole process per recorded "
             "second, median of the per-round ratios to the pipeline. Kills: %d SIGKILLs each, "
             "1-8 s after the first frame served; frames lost = frames served (less the first, "
             "which OpenCV throws away) less frames ffprobe reads in what is left. Quality: "
             "the same 300 recorded frames (camera-like, then flat gray with the dot), PSNR "
             "over B, G and R read back through FFmpeg." % len(
                 figures["kills"][WRITERS[0][0]]["losses"]), "",
             "| writer | " + " | ".join("CPU / GStreamer, %s, %.0f s" % column
                                         for column in CPU_COLUMNS) +
             " | frames lost per kill (min-max, median) | first frame on disk s (median) | "
             "textured PSNR dB | bytes per frame | flat PSNR dB | bytes per frame | writer CPU "
             "ms per frame |",
             "|---|" + "---:|" * (len(CPU_COLUMNS) + 7)]
    for writer, name, _ in WRITERS:
        ratios = [_f(paired(cpu, writer, "peer", case, seconds))
                  for case, seconds in CPU_COLUMNS]
        kills = figures["kills"][writer]
        losses = kills["losses"]
        disk = [t for t in kills["on_disk"] if t is not None]
        tq, fq = q.get((writer, "textured"), {}), q.get((writer, "flat"), {})
        lines.append("| %s | %s | %s, %s | %s | %s | %s | %s | %s | %s |" % (
            name, " | ".join(ratios),
            "%d-%d" % (min(losses), max(losses)) if losses else "—", _f(median(losses), "%g"),
            _f(median(disk)) + ("" if len(disk) == len(losses) else
                                " (%d of %d runs: none before the kill)" %
                                (len(losses) - len(disk), len(losses))),
            tq.get("psnr", "—"), tq.get("bytes_per_frame", "—"), fq.get("psnr", "—"),
            fq.get("bytes_per_frame", "—"),
            "%s / %s" % (tq.get("cpu_ms", "—"), fq.get("cpu_ms", "—"))))
    if figures.get("before"):
        lines.append("| the camgrab of --camgrab-before (its own choice of writer) | %s |%s" % (
            " | ".join(_f(paired(cpu, "before", "peer", case, seconds))
                       for case, seconds in CPU_COLUMNS), " — |" * 7))
        lines.append("| camgrab's GStreamer writer / the camgrab of --camgrab-before, in the same round | %s |%s" % (
            " | ".join(_f(paired(cpu, WRITERS[0][0], "before", case, seconds))
                       for case, seconds in CPU_COLUMNS), " — |" * 7))
    readers = ["ffprobe", "ffmpeg", "gstreamer", "mpv", "vlc", "mediainfo", "opencv ffmpeg",
               "opencv mjpeg"]
    lines += ["", "Frames each reader gets (— : it refused the file). A finished 5 s recording "
              "(recorded: frames camgrab wrote; index: entries of its idx1), and the last killed "
              "file of each writer (lost as above):", "",
              "| writer | file | recorded | index | " + " | ".join(readers) +
              " | ffmpeg's error lines |", "|---|---|" + "---:|" * (len(readers) + 3)]
    for writer, name, _ in WRITERS:
        for label, counts in (("finished", figures["whole"][writer]),
                              ("killed", figures["kills"][writer]["readers"] or {})):
            lines.append("| %s | %s | %s | %s | %s | %s |" % (
                name, label, _f(counts.get("recorded"), "%d"), _f(counts.get("index"), "%d"),
                " | ".join(_f(counts.get(r), "%d") for r in readers),
                counts.get("ffmpeg errors", "—")))
    lines += ["", "Every CPU run (recorder, case, seconds: CPU s, frames recorded/served):"]
    for (recorder, case, seconds), results in sorted(cpu.items()):
        lines.append("- %s %s %.0f s: %s" % (recorder, case, seconds, "; ".join(
            "%.3f %d/%d" % (r["cpu"], r["frames"], r["served"]) for r in results)))
    lines.append("- kills, frames lost: " + "; ".join(
        "%s %s" % (w, figures["kills"][w]["losses"]) for w, _, _ in WRITERS))
    return lines
