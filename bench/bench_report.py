"""The table of every figure beside its peers, as text and as bench/RESULTS.md."""

import datetime
import os
import platform
import subprocess

from bench_audio import AUDIO_NAMES, RECORD_SECONDS, TONE_HZ, paired_ratio
from bench_camera import FFMPEG_NAME, SHORT_SECONDS, SIZES, THREAD_SETTINGS, marginal
from bench_camera import RECORD_SECONDS as CAMERA_SECONDS
from bench_processes import median
from bench_video import CAMGRAB_THREADS


def fmt(value, digits=4):
    if value is None:
        return "—"
    if isinstance(value, str):
        return value
    if abs(value) >= 100:
        return "%.0f" % value
    if abs(value) >= 10:
        return "%.1f" % value
    if abs(value) >= 1:
        return "%.2f" % value
    return "%.*g" % (digits, value)


def ms(value):
    return None if value is None else 1000 * value


def ratio(ours, theirs):
    if ours is None or theirs in (None, 0):
        return "—"
    return "%.2f" % (ours / theirs)


def add_row(rows, figure, ours, peers, form="%.4f", ratios=True):
    """Rows of one figure: ours beside each (peer name, peer value)."""
    def shown(value):
        return "—" if value is None else form % value
    first = True
    for peer, value in peers:
        rows.append((figure if first else "", shown(ours) if first else "", peer,
                     shown(value), ratio(ours, value) if ratios else "—"))
        first = False
    if not peers:
        rows.append((figure, shown(ours), "—", "—", "—"))


def build_rows(audio, hog, video, camera=None):
    """(figure, ours, peer, peer value, ratio) rows."""
    rows = []

    def add(*args, **kwargs):
        add_row(rows, *args, **kwargs)

    def m(runs, key):
        return median([r.get(key) for r in runs])

    peers = ["floor", "arecord", "parecord", "sox", "ffmpeg"]
    recorders = peers[1:]
    add("CPU s per recorded s (user+sys)", m(audio["micgrab"], "cpu_per_s"),
        [(AUDIO_NAMES[p], m(audio[p], "cpu_per_s")) for p in peers])
    add("voluntary context switches per s", m(audio["micgrab"], "cs_per_s"),
        [(AUDIO_NAMES[p], m(audio[p], "cs_per_s")) for p in peers], "%.0f")
    def add_file_checks(label, runs):
        """Frames kept and splices heard, for one set of rounds (idle or with every core busy)."""
        def total(recorder, key):
            return sum(r.get(key, 0) for r in runs[recorder])
        add(label + "frames in file / frames played", m(runs["micgrab"], "frames_ratio"),
            [(AUDIO_NAMES[p], m(runs[p], "frames_ratio")) for p in recorders])
        add(label + "splices of its own (total, %d runs)" % len(runs["micgrab"]),
            total("micgrab", "own_splices"),
            [(AUDIO_NAMES[p], total(p, "own_splices")) for p in recorders], "%d", False)
        add(label + "splices the witness heard too (source)", total("micgrab", "source_splices"),
            [(AUDIO_NAMES[p], total(p, "source_splices")) for p in recorders], "%d", False)

    add_file_checks("", audio)
    if hog:
        add_file_checks("every core busy: ", hog)
        add("every core busy: CPU s per recorded s", m(hog["micgrab"], "cpu_per_s"),
            [(AUDIO_NAMES[p], m(hog[p], "cpu_per_s")) for p in recorders])
    add("stop latency ms (key / SIGINT / q to exit)",
        ms(m(audio["micgrab"], "stop_latency")),
        [(AUDIO_NAMES[p], ms(m(audio[p], "stop_latency"))) for p in recorders], "%.1f")
    add("first block ms after \"start capturing ... \"",
        ms(m(audio["micgrab"], "first_block")), [], "%.1f")
    add("first audio on disk ms after spawn", ms(m(audio["micgrab"], "spawn_to_data")),
        [(AUDIO_NAMES[p], ms(m(audio[p], "spawn_to_data"))) for p in recorders], "%.1f")

    for size in ("640x480", "1280x720"):
        v = video[size]
        add("video %s: CPU ms per frame" % size, median(v["ours_cpu"]),
            [("ffmpeg CLI -threads 1", median(v["ffmpeg1_cpu"])),
             ("ffmpeg CLI default threads", median(v["ffmpeg_cpu"]))], "%.3f")
        add("video %s: wall ms per frame" % size, median(v["ours_wall"]),
            [("ffmpeg CLI -threads 1", median(v["ffmpeg1_wall"])),
             ("ffmpeg CLI default threads", median(v["ffmpeg_wall"]))], "%.3f")
        add("video %s: KB per recorded frame" % size, median(v["ours_kb"]),
            [("ffmpeg CLI -threads 1", median(v["ffmpeg1_kb"]))], "%.2f")
    add("RSS growth KB over 10 000 frames (640x480)", video["rss_growth_kb"], [], "%.0f")
    add("preview loop ms per frame (Xvfb window)", median(video["period"]), [], "%.2f")
    if camera:
        camera_rows(add, camera)
    return rows


def table_text(rows, markdown=False):
    head = ("figure", "ours", "peer", "peer", "ours/peer")
    widths = [max(len(str(r[i])) for r in rows + [head]) for i in range(5)]
    lines = []
    if markdown:
        lines.append("| " + " | ".join(head) + " |")
        lines.append("|" + "|".join(["---", "---:", "---", "---:", "---:"]) + "|")
        for r in rows:
            lines.append("| " + " | ".join(str(c) for c in r) + " |")
    else:
        lines.append("  ".join(str(h).ljust(w) for h, w in zip(head, widths)))
        lines.append("  ".join("-" * w for w in widths))
        for r in rows:
            lines.append("  ".join(str(c).ljust(w) if i in (0, 2) else str(c).rjust(w)
                                   for i, (c, w) in enumerate(zip(r, widths))))
    return "\n".join(lines)


def tool_versions():
    def first_line(args):
        try:
            out = subprocess.run(args, capture_output=True, text=True, timeout=10)
            return (out.stdout or out.stderr).strip().splitlines()[0]
        except (OSError, IndexError, subprocess.TimeoutExpired):
            return "?"

    def package(name):
        return first_line(["dpkg-query", "-W", "-f=${Version}", name])
    return [
        ("OpenAL Soft (libopenal1)", package("libopenal1")),
        ("OpenCV (libopencv-core406)", package("libopencv-core406")),
        ("PulseAudio", package("pulseaudio")),
        ("arecord", first_line(["arecord", "--version"])),
        ("parecord", first_line(["parecord", "--version"])),
        ("sox", first_line(["sox", "--version"])),
        ("ffmpeg", first_line(["ffmpeg", "-hide_banner", "-version"])),
    ]


def write_results(path, rows, audio, hog, video, profile, args, seconds, camera=None,
                  peers=None, checks=()):
    cpu_model = "?"
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                cpu_model = line.split(":", 1)[1].strip()
                break

    def m(runs, key):
        return median([r.get(key) for r in runs])

    mic, floor, arec = (m(audio[n], "cpu_per_s") for n in ("micgrab", "floor", "arecord"))
    lines = [
        "# Benchmark results",
        "",
        "Written by `bench/run.sh`; run it again to regenerate this file.",
        "",
        "- Date: %s" % datetime.datetime.now().astimezone().strftime("%Y-%m-%d %H:%M %Z"),
        "- Machine: %d cores (%s), %s, kernel %s" % (os.cpu_count(), cpu_model,
                                                    platform.machine(), platform.release()),
        "- Load average before the run: %s" % args.load_before,
        "- Whole run: %.1f min" % (seconds / 60),
        "- Audio: a private PulseAudio, null sink at 22050 Hz mono s16, a %d Hz tone playing into "
        "it; %.0f s recordings, %d alternating rounds (micgrab and the floor side by side, which "
        "first alternating; the others turned each round), medians; "
        "%d rounds with every core busy (%d busy loops)" % (
            TONE_HZ, RECORD_SECONDS, args.rounds, args.hog_rounds, os.cpu_count()),
        "- Video: synthetic camera-like frames, the same raw BGR frames for both sides; "
        "%d rounds, medians" % args.video_rounds,
    ]
    if camera:
        lines += [
            "- Camera: the stand-in V4L2 camera (tests/fake_v4l2) preloaded into camgrab and into "
            "ffmpeg, 30 fps YUYV at one fixed rate, %.0f s recordings from its first frame served, "
            "%d rounds side by side (which first alternating), medians; camgrab's window on a "
            "private Xvfb; thread settings: %d rounds" % (
                CAMERA_SECONDS, args.camera_rounds, args.thread_rounds)]
    lines += [
        "",
        "| check | value |",
        "|---|---:|",
        "| micgrab / floor, CPU per recorded s: ratio of the medians | %s |" % ratio(mic, floor),
        "| micgrab / floor: median of the per-round ratios (run side by side) | %.2f |"
        % paired_ratio(audio, "micgrab", "floor"),
        "| micgrab / arecord, CPU per recorded s: ratio of the medians | %s |" % ratio(mic, arec),
        "| micgrab / arecord: median of the per-round ratios | %.2f |"
        % paired_ratio(audio, "micgrab", "arecord"),
        "| goal: micgrab within 1.1x of the floor (per-round ratio) | %s |" % (
            "met" if paired_ratio(audio, "micgrab", "floor") <= 1.1 else "NOT met"),
    ]
    if camera:
        camera_check = camera_ratio(camera)
        lines += [
            "| camgrab / ffmpeg on the camera at 640x480, CPU per recorded s: median of the "
            "per-round ratios | %.2f |" % camera_check,
            "| camgrab / ffmpeg at 1280x720: median of the per-round ratios | %.2f |"
            % camera_ratio(camera, "1280x720"),
            "| goal: camgrab within 1.3x of ffmpeg at 640x480 (per-round ratio) | %s |" % (
                "met" if camera_check <= 1.3 else "NOT met")]
    for check in checks:
        lines.append("| bound the run fails on: %s, at most %g | %s (%s) |" % (
            check["figure"], check["bound"],
            "none" if check["value"] is None else "%.2f" % check["value"],
            "within" if check["passed"] else "EXCEEDED"))
    lines += [
        "",
        table_text(rows, markdown=True),
        "",
        "## How each figure is taken",
        "",
        "- CPU and context switches: `wait4` rusage of the recorder (all its threads), divided by "
        "the seconds of sound in its file (the floor: its 100 blocks, 10 s).",
        "- Frames played: 22050 per second from the first audio bytes on disk to the stop request, "
        "plus the frames already in the file at that first moment. A recorder keeps what it had "
        "not yet written at the stop out of its file, so a ratio a little under 1 is normal.",
        "- Splices: places where the tone breaks the recurrence x[n+1] + x[n-1] - 2cos(w)x[n] = 0 "
        "(a dropped or repeated block shows as one). A parecord witness records the source for "
        "the whole audio part; a splice it hears within 0.3 s of a recorder's counts as the "
        "source's (%d such breaks in the witness this run), the rest as the recorder's own." % (
            args.source_glitches),
        "- Stop: micgrab gets one byte on its standard input (a pipe); arecord, parecord and sox "
        "SIGINT; ffmpeg `q` on its standard input. Latency is from that moment to the exit.",
        "- Video CPU: ours is the process CPU clock around the loop of toBgr8, drawMarker, "
        "makeRecordedFrame and the MJPG write (camgrab_core, after 100 warm-up frames, with "
        "camgrab's thread setting, cv::setNumThreads(%s)); ffmpeg's "
        "is the CPU of a long run minus a short one (its start-up cancels)." % CAMGRAB_THREADS,
        "- Preview period: `camgrab_from_file` (runPreview with a real window under Xvfb, "
        "waitKey(20) per frame) on a long and a short MJPG file; wall time difference per "
        "extra frame.",
        "- Camera: CPU is the `wait4` rusage of the whole process (start-up included; the "
        "stand-in camera runs inside each process alike), per recorded second: frames in the "
        "file over the camera's 30 fps. Frames served come from the stand-in's log; OpenCV "
        "throws the first one away, so camgrab's ratio is at most (n-1)/n. camgrab is ended by "
        "`xdotool key q` to its window, ffmpeg by `q` on its standard input.",
        "",
        "## Tools",
        "",
    ]
    lines += ["- %s: %s" % (k, v) for k, v in tool_versions()]
    if profile:
        lines += ["", "## Where micgrab's CPU goes beyond the floor", ""] + profile
    lines += ["", "## Every run", "", "| set | recorder | CPU s | recorded s | vol. cs | "
              "frames/played | splices (own+source, at s) | stop ms | first block ms |", "|---|---|---:|---:|---:|"
              "---:|---:|---:|---:|"]
    for label, runs in (("idle", audio), ("cores busy", hog or {})):
        for name, results in runs.items():
            for r in results:
                lines.append("| %s | %s | %.3f | %.2f | %d | %s | %s | %s | %s |" % (
                    label, name, r["cpu"], r.get("recorded") or 0, r["nvcsw"],
                    fmt(r.get("frames_ratio"), 4),
                    "%d+%d %s" % (r["own_splices"], r["source_splices"], r["splices_at"] or "")
                    if "splices" in r else "—",
                    fmt(1000 * r["stop_latency"]) if r.get("stop_latency") else "—",
                    fmt(1000 * r["first_block"]) if r.get("first_block") else "—"))
    lines += ["", "Video runs (ms per frame): " + "; ".join(
        "%s %s: %s" % (size, key, ", ".join("%.3f" % x for x in values))
        for size in ("640x480", "1280x720") for key, values in video[size].items()),
        "", "Preview periods (ms): " + ", ".join("%.2f" % p for p in video["period"]),
        "", "RSS over 10 000 frames: %s" % video["rss_text"], ""]
    if camera:
        lines += camera_sections(camera)[1:] + [""]
    if peers:
        lines += peers + [""]
    with open(path, "w") as f:
        f.write("\n".join(lines))


# -- the camera -------------------------------------------------------------------------------

def camera_rows(add, camera):
    """The side-by-side rows of camgrab and ffmpeg on the stand-in camera."""
    for width, height in SIZES:
        size = "%dx%d" % (width, height)
        ours, theirs = camera["versus"][("camgrab", size)], camera["versus"][("ffmpeg", size)]
        for figure, key, form in (("CPU s per recorded s (user+sys)", "cpu_per_s", "%.4f"),
                                  ("frames recorded / frames served", "kept", "%.4f"),
                                  ("voluntary context switches per s", "cs_per_s", "%.0f")):
            add("camera %s: %s" % (size, figure), median([r[key] for r in ours]),
                [(FFMPEG_NAME, median([r[key] for r in theirs]))], form)
        steady = {}
        for name in ("camgrab", "ffmpeg"):
            runs = camera["versus"][(name, size)]
            short = camera["versus"].get((name, size, "short"))
            if short:
                steady[name] = (marginal(runs, short), median([
                    a["cpu"] - (a["cpu"] - b["cpu"]) / (a["recorded"] - b["recorded"]) *
                    a["recorded"] for a, b in zip(runs, short) if a["recorded"] > b["recorded"]]))
        if len(steady) == 2:
            add("camera %s: CPU s per recorded s beyond start-up (%.0f s - %.0f s runs)" % (
                size, CAMERA_SECONDS, SHORT_SECONDS), steady["camgrab"][0],
                [(FFMPEG_NAME, steady["ffmpeg"][0])], "%.4f")
            add("camera %s: CPU s of start-up and shut-down" % size, steady["camgrab"][1],
                [(FFMPEG_NAME, steady["ffmpeg"][1])], "%.3f")


def camera_ratio(camera, size="640x480"):
    """Median over the rounds of camgrab's CPU per recorded s over ffmpeg's in the same round."""
    ours, theirs = camera["versus"][("camgrab", size)], camera["versus"][("ffmpeg", size)]
    return median([a["cpu_per_s"] / b["cpu_per_s"] for a, b in zip(ours, theirs)
                   if a["cpu_per_s"] and b["cpu_per_s"]])


def camera_sections(camera):
    """The thread settings, where camgrab's CPU goes, and every camera run, as markdown lines."""
    lines = []
    if camera["threads"]:
        lines += ["", "## camgrab's OpenCV thread setting", "",
                  "camgrab's loop on the stand-in camera (30 fps YUYV, window under Xvfb) with "
                  "`cv::setNumThreads(n)` at start (`bench_camgrab_threads`), medians; and the "
                  "frame pipeline alone from a YUYV frame (the backend's conversion and copy, "
                  "then camgrab's work; `bench_pipeline ... yuyv`).", "",
                  "| setting | size | CPU s per recorded s | frames recorded / served | "
                  "dropped by the camera | vol. cs per s | pipeline CPU ms per frame | "
                  "pipeline wall ms per frame |", "|---|---|---:|---:|---:|---:|---:|---:|"]
        for setting in THREAD_SETTINGS:
            for width, height in SIZES:
                size = "%dx%d" % (width, height)
                runs = camera["threads"][("threads=" + setting, size)]
                pipe = camera["pipeline"].get((setting, size), {})
                lines.append("| %s | %s | %.4f | %.4f | %d | %.0f | %.3f | %.3f |" % (
                    setting if setting == "default" else "setNumThreads(%s)" % setting, size,
                    median([r["cpu_per_s"] for r in runs]), median([r["kept"] for r in runs]),
                    max(r["dropped"] for r in runs), median([r["cs_per_s"] for r in runs]),
                    pipe.get("cpu_ms_per_frame", 0), pipe.get("wall_ms_per_frame", 0)))
    lines += ["", "## Where camgrab's CPU goes, against ffmpeg's (640x480, 30 fps)", "",
              "CPU ms per recorded second by thread, from schedstat just before the stop "
              "(start-up included, shut-down not), medians:", "",
              "| thread | camgrab | ffmpeg |", "|---|---:|---:|"]
    per_s = {}
    for name in ("camgrab", "ffmpeg"):
        for r in camera["versus"][(name, "640x480")]:
            # Threads that keep the process's name: the stand-in camera's clock, pool workers.
            for thread, ms in r["threads"].items():
                thread = "others" if thread == name else thread
                per_s.setdefault((name, thread), []).append(ms / r["recorded"]
                                                            if r["recorded"] else None)
    names = sorted({t for _, t in per_s}, key=lambda t: (t != "main", t == "others", t))
    for thread in names:
        shown = thread
        if thread == "others":
            shown = "unnamed (the stand-in camera's clock; OpenCV's pool workers)"
        lines.append("| %s | %s | %s |" % (shown, fmt(median(per_s.get(("camgrab", thread), []))),
                                          fmt(median(per_s.get(("ffmpeg", thread), [])))))
    calls = camera.get("calls")
    if calls:
        names = list(calls)
        top = sorted({c for counts in calls.values() for c in counts},
                     key=lambda c: -max(counts.get(c, 0) for counts in calls.values()))[:10]
        lines += ["", "System calls per recorded second, one 10 s recording at 640x480 each "
                  "(`strace -f -c`; \"pool as OpenCV comes\" is camgrab's loop without the "
                  "thread setting):", "",
                  "| call | " + " | ".join(names) + " |", "|---|" + "---:|" * len(names)]
        for c in top:
            lines.append("| %s | %s |" % (c, " | ".join("%.0f" % calls[n].get(c, 0)
                                                       for n in names)))
    pipe = camera["pipeline"].get((CAMGRAB_THREADS, "640x480"), {})
    window = camera.get("window", {})
    pieces = [("YUYV to BGR and the copy out of read() (OpenCV's V4L2 backend)",
               pipe.get("camera_convert_ms")),
              ("toBgr8 (a header only for 8-bit 3-channel frames)", pipe.get("to_bgr8_ms")),
              ("the dot", pipe.get("marker_ms")),
              ("resize to 320x240 and flip", pipe.get("resize_flip_ms")),
              ("MJPG encode and AVI write", pipe.get("write_ms")),
              ("imshow", window.get(20, {}).get("imshow_ms")),
              ("waitKey(1): the drawing and one event pass", window.get(1, {}).get("wait_key_ms")),
              ("waitKey(20) beyond waitKey(1): the rest of the wait",
               window[20]["wait_key_ms"] - window[1]["wait_key_ms"] if window else None)]
    lines += ["", "The loop's pieces, CPU ms per frame (`bench_pipeline`, setNumThreads(%s), "
              "640x480; the window pieces on the same Xvfb), and the same as ms per second "
              "at 30 frames a second:" % CAMGRAB_THREADS, "",
              "| piece | ms per frame | ms per second at 30 fps |", "|---|---:|---:|"]
    total = 0.0
    for piece, value in pieces:
        if value is None:
            continue
        total += value
        lines.append("| %s | %.3f | %.1f |" % (piece, value, 30 * value))
    lines.append("| all the pieces | %.3f | %.1f |" % (total, 30 * total))
    lines += ["", "Camera runs (CPU s, frames recorded/served, dropped, vol. cs):"]
    for group in ("versus", "threads"):
        for key, runs in sorted(camera[group].items()):
            lines.append("- %s: %s" % (" ".join(key), "; ".join(
                "%.3f %d/%d %d %d" % (r["cpu"], r["frames"], r["served"], r["dropped"],
                                      r["nvcsw"]) for r in runs)))
    return lines
