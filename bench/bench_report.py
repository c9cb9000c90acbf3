"""The table of every figure beside its peers, as text and as bench/RESULTS.md."""

import datetime
import os
import platform
import subprocess

from bench_audio import AUDIO_NAMES, RECORD_SECONDS, TONE_HZ, paired_ratio
from bench_processes import median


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


def build_rows(audio, hog, video):
    """(figure, ours, peer, peer value, ratio) rows."""
    rows = []

    def add(figure, ours, peers, form="%.4f", ratios=True):
        def shown(value):
            return "—" if value is None else form % value
        first = True
        for peer, value in peers:
            rows.append((figure if first else "", shown(ours) if first else "", peer,
                         shown(value), ratio(ours, value) if ratios else "—"))
            first = False
        if not peers:
            rows.append((figure, shown(ours), "—", "—", "—"))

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


def write_results(path, rows, audio, hog, video, profile, args, seconds):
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
        "makeRecordedFrame and the MJPG write (camgrab_core, after 100 warm-up frames); ffmpeg's "
        "is the CPU of a long run minus a short one (its start-up cancels).",
        "- Preview period: `camgrab_from_file` (runPreview with a real window under Xvfb, "
        "waitKey(20) per frame) on a long and a short MJPG file; wall time difference per "
        "extra frame.",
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
    with open(path, "w") as f:
        f.write("\n".join(lines))
