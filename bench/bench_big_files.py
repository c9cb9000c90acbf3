"""Long recordings from each of camgrab's writers: files just past 1, 2 and 4 GiB (OpenCV's own
MJPEG writer, which stops below 4 GiB, just below that), written by `bench_writers big BYTES`
(noisy 320x240 frames, tens of KB each once recorded, so a file grows fast), and the frames each
reader gets from them. The readers of one file run at once."""

import os
import shutil
import subprocess
import threading

from bench_processes import log
from bench_writers import WRITERS, reader_counts

GIB = 1 << 30
TARGETS = {"gstreamer": (1.1, 2.1, 4.2), "ffmpeg": (1.1, 2.1, 4.2), "builtin": (1.1, 2.1, 3.9)}


def _readers_at_once(path, work):
    """reader_counts with each reader in its own thread and folder."""
    counts, threads = {}, []
    for reader in ("ffprobe", "ffmpeg", "gstreamer", "mpv", "vlc", "mediainfo", "opencv ffmpeg",
                   "opencv mjpeg"):
        folder = os.path.join(work, "reader-" + reader.replace(" ", "-"))
        os.makedirs(folder, exist_ok=True)

        def run(reader=reader, folder=folder):
            found = reader_counts(path, folder, only=reader)
            counts.update(found)
        threads.append(threading.Thread(target=run))
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    return counts


def big_file_figures(bins, folder):
    """{writer: [(GiB written, frames written, {reader: frames})]}."""
    figures = {}
    for writer, _, settings in WRITERS:
        for gib in TARGETS[writer]:
            work = os.path.join(folder, "big-file")
            shutil.rmtree(work, ignore_errors=True)
            os.makedirs(work)
            done = subprocess.run([os.path.join(bins, "bench_writers"), "big",
                                   str(int(gib * GIB))], cwd=work, capture_output=True,
                                  text=True, env=dict(os.environ, **settings))
            fields = dict(f.split("=", 1) for f in done.stdout.split())
            path = os.path.join(work, "RadAruz.avi")
            size = os.path.getsize(path) / GIB if os.path.exists(path) else 0
            counts = _readers_at_once(path, work) if done.returncode == 0 else {}
            log("big file %s %.2f GiB: %s frames, readers %s %s" % (
                writer, size, fields.get("frames"), counts, done.stderr.strip()[-200:]))
            figures.setdefault(writer, []).append((size, int(fields.get("frames", 0)), counts))
            shutil.rmtree(work, ignore_errors=True)
    return figures


def big_file_lines(figures):
    readers = ["ffprobe", "ffmpeg", "gstreamer", "mpv", "vlc", "mediainfo", "opencv ffmpeg",
               "opencv mjpeg"]
    lines = ["", "Long recordings (`bench/run.sh --writers-only --big-files`): files written by "
             "`bench_writers big` with each writer, and the frames each reader gets (— : it "
             "refused the file):", "",
             "| writer | GiB | frames written | " + " | ".join(readers) + " |",
             "|---|---:|---:|" + "---:|" * len(readers)]
    for writer, name, _ in WRITERS:
        for size, frames, counts in figures.get(writer, []):
            lines.append("| %s | %.2f | %d | %s |" % (name, size, frames, " | ".join(
                "—" if counts.get(r) is None else "%d" % counts[r] for r in readers)))
    return lines
