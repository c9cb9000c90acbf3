#!/usr/bin/env python3
"""micgrab and camgrab against their peers on this machine, every figure in one run.

Started by bench/run.sh, which builds the fixtures first. Prints one table and writes it, with the
machine's details and every single run, to bench/RESULTS.md.
"""

import argparse
import datetime
import os
import platform
import re
import shutil
import signal
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "tests", "support"))

import pulse  # noqa: E402  (the project's private PulseAudio)
import wavcheck  # noqa: E402
import xvfb  # noqa: E402
from processes import die_with_parent, end_process  # noqa: E402

RATE = 22050
TONE_HZ = 443
TONE_AMPLITUDE = 12000
RECORD_SECONDS = 10.0
FLOOR_BLOCKS = 100  # 10 s of 0.1 s blocks
MICGRAB_HEADER = 46

STARTED = time.monotonic()


def log(message):
    print("[%6.1f s] %s" % (time.monotonic() - STARTED, message), file=sys.stderr, flush=True)


def median(values):
    values = [v for v in values if v is not None]
    return statistics.median(values) if values else None


# -- processes --------------------------------------------------------------------------------

def spawn(args, **kwargs):
    kwargs.setdefault("stdin", subprocess.DEVNULL)
    kwargs.setdefault("stdout", subprocess.DEVNULL)
    kwargs.setdefault("stderr", subprocess.DEVNULL)
    die = die_with_parent(signal.SIGKILL)

    def prepare():
        die()
        # Started from a background job, SIGINT comes ignored; the recorders stop on it.
        signal.signal(signal.SIGINT, signal.SIG_DFL)
    return subprocess.Popen(args, preexec_fn=prepare, **kwargs)


def reap(process, timeout=20.0):
    """Waits for process with wait4; returns (seconds waited, rusage). Kills it after timeout."""
    start = time.monotonic()
    deadline = start + timeout
    while True:
        pid, status, usage = os.wait4(process.pid, os.WNOHANG)
        if pid == process.pid:
            process.returncode = os.waitstatus_to_exitcode(status)
            return time.monotonic() - start, usage
        if time.monotonic() > deadline:
            process.kill()
            _, status, usage = os.wait4(process.pid, 0)
            process.returncode = os.waitstatus_to_exitcode(status)
            return None, usage
        time.sleep(0.0002)


class SizeWatch(threading.Thread):
    """Notes every change of a file's size, with the time, for the first seconds of a run."""

    def __init__(self, path, seconds=60.0):
        super().__init__(daemon=True)
        self.path, self.seconds = path, seconds
        self.changes = []
        self.done = threading.Event()

    def run(self):
        end = time.monotonic() + self.seconds
        last = -1
        while not self.done.is_set() and time.monotonic() < end:
            try:
                size = os.stat(self.path).st_size
            except FileNotFoundError:
                size = -1
            if size != last:
                self.changes.append((time.monotonic(), size))
                last = size
            time.sleep(0.0003)

    def first_beyond(self, size):
        return next(((t, s) for t, s in self.changes if s > size), (None, None))


def read_wav(path):
    """(format dict, data offset, samples) of a PCM WAV file, whatever its header layout."""
    with open(path, "rb") as f:
        data = f.read()
    if len(data) < 12 or data[:4] != b"RIFF" or data[8:12] != b"WAVE":
        raise ValueError("%s is no WAV file" % path)
    at, fmt = 12, None
    while at + 8 <= len(data):
        tag, size = data[at:at + 4], struct.unpack_from("<I", data, at + 4)[0]
        if tag == b"fmt ":
            tag_, channels, rate, _, _, bits = struct.unpack_from("<HHIIHH", data, at + 8)
            fmt = dict(channels=channels, rate=rate, bits=bits)
        if tag == b"data":
            start = at + 8
            end = len(data) if size in (0, 0xFFFFFFFF) else min(len(data), start + size)
            end -= (end - start) % 2
            samples = struct.unpack("<%dh" % ((end - start) // 2), data[start:end])
            return fmt, start, samples
        at += 8 + size + (size & 1)
    raise ValueError("%s has no data chunk" % path)


# -- the audio source -------------------------------------------------------------------------

class ToneSource:
    """The project's private PulseAudio (null sink, its monitor the default source) with one
    443 Hz tone playing into the sink for the whole run. 443 cycles fit one second exactly, so the
    tone is one second repeated, seamless."""

    def __init__(self, seconds):
        self.seconds = int(seconds)
        self.server = pulse.PulseAudioServer()
        self.player = None

    def __enter__(self):
        self.server.start()
        one_second = wavcheck.to_s16le(
            wavcheck.sine_samples(TONE_HZ, 1.0, RATE, TONE_AMPLITUDE))
        path = os.path.join(self.server.base, "tone.raw")
        with open(path, "wb") as f:
            for _ in range(self.seconds):
                f.write(one_second)
        env = self.server.client_env()
        before = self._sink_inputs(env)
        self.player = spawn(["pacat", "--latency-msec=20", "--rate=%d" % RATE, "--channels=1",
                             "--format=s16le", "-d", pulse.SINK, path], env=env,
                            start_new_session=True)
        deadline = time.monotonic() + 10
        while self._sink_inputs(env) <= before:
            if time.monotonic() > deadline or self.player.poll() is not None:
                raise RuntimeError("the tone did not start playing")
            time.sleep(0.02)
        return self

    @staticmethod
    def _sink_inputs(env):
        out = subprocess.run(["pactl", "list", "short", "sink-inputs"], env=env,
                             capture_output=True, text=True, timeout=10).stdout
        return len(out.splitlines())

    def env(self):
        return self.server.client_env()

    def __exit__(self, *exc):
        end_process(self.player)
        self.server.stop()


class Hogs:
    """One busy loop per core, for as long as the with-block lasts."""

    def __init__(self, count):
        self.count = count
        self.processes = []

    def __enter__(self):
        for _ in range(self.count):
            self.processes.append(spawn(["sh", "-c", "while :; do :; done"],
                                        start_new_session=True))
        time.sleep(0.3)
        return self

    def __exit__(self, *exc):
        for p in self.processes:
            p.kill()
        for p in self.processes:
            p.wait()
        self.processes = []


# -- audio recorders --------------------------------------------------------------------------

def peer_commands(out):
    return {
        "arecord": (["arecord", "-q", "-D", "pulse", "-f", "S16_LE", "-r", str(RATE), "-c", "1",
                     "-t", "wav", out], "sigint"),
        "parecord": (["parecord", "--rate=%d" % RATE, "--channels=1", "--format=s16le",
                      "--file-format=wav", out], "sigint"),
        "sox": (["sox", "-q", "-t", "pulseaudio", "-r", str(RATE), "-c", "1", "-b", "16",
                 "-e", "signed-integer", "default", "-t", "wav", out], "sigint"),
        "ffmpeg": (["ffmpeg", "-hide_banner", "-nostats", "-loglevel", "error", "-f", "pulse",
                    "-sample_rate", str(RATE), "-channels", "1", "-i", "default",
                    "-c:a", "pcm_s16le", "-y", out], "q"),
    }


AUDIO_NAMES = {
    "micgrab": "micgrab",
    "floor": "bare loop (floor)",
    "arecord": "arecord -D pulse",
    "parecord": "parecord",
    "sox": "sox -t pulseaudio",
    "ffmpeg": "ffmpeg -f pulse",
}


def record(name, env, bins, folder):
    """One 10 s recording by name; returns its figures."""
    out = os.path.join(folder, "%s.wav" % name)
    if name == "micgrab":
        out = os.path.join(folder, "Capture.wav")
    if os.path.exists(out):
        os.unlink(out)
    watch = SizeWatch(out)
    watch.start()
    spawned = time.monotonic()
    result = dict(name=name)
    if name == "floor":
        p = spawn([os.path.join(bins, "bench_bare_loop"), str(FLOOR_BLOCKS)], env=env,
                  stdout=subprocess.PIPE, cwd=folder)
        _, usage = reap(p, timeout=30)
        watch.done.set()
        text = p.stdout.read().decode()
        blocks = int(re.search(r"blocks (\d+)", text).group(1)) if "blocks" in text else 0
        seconds = blocks * 0.1
        result.update(status=p.returncode, recorded=seconds, passes=_passes(text))
    elif name == "micgrab":
        key_read, key_write = os.pipe()
        p = spawn([os.path.join(bins, "micgrab")], env=env, stdin=key_read,
                  stdout=subprocess.PIPE, cwd=folder)
        os.close(key_read)
        line_at = None
        while True:
            line = p.stdout.readline()
            if not line:
                break
            if line.startswith(b"start capturing"):
                line_at = time.monotonic()
                break
        if line_at is None:
            raise RuntimeError("micgrab did not start capturing")
        time.sleep(max(0.0, line_at + RECORD_SECONDS - time.monotonic()))
        os.write(key_write, b"x")
        stop_at = time.monotonic()
        stop_latency, usage = reap(p)
        os.close(key_write)
        p.stdout.close()
        watch.done.set()
        first_at, _ = watch.first_beyond(MICGRAB_HEADER)
        result.update(first_block=None if first_at is None else first_at - line_at)
        result.update(_file_figures(out, watch, stop_at), status=p.returncode,
                      stop_latency=stop_latency, spawn_to_data=_since(spawned, watch, out))
    else:
        args, how = peer_commands(out)[name]
        p = spawn(args, env=env, stdin=subprocess.PIPE if how == "q" else subprocess.DEVNULL,
                  cwd=folder)
        # Timed from the first sound on disk; a recorder that holds its output back longer than
        # that (ffmpeg writes 256 KiB at a time) is timed from its start plus a typical start-up.
        deadline = spawned + 1.5
        while not watch.changes or watch.changes[-1][1] <= 100:
            if time.monotonic() > deadline or p.poll() is not None:
                break
            time.sleep(0.001)
        first = next((t for t, s in watch.changes if s > 100), spawned + 0.15)
        time.sleep(max(0.0, first + RECORD_SECONDS - time.monotonic()))
        if how == "q":
            p.stdin.write(b"q")
            p.stdin.flush()
        else:
            p.send_signal(signal.SIGINT)
        stop_at = time.monotonic()
        stop_latency, usage = reap(p)
        if p.stdin:
            p.stdin.close()
        watch.done.set()
        result.update(_file_figures(out, watch, stop_at), status=p.returncode,
                      stop_latency=stop_latency, spawn_to_data=_since(spawned, watch, out))
    cpu = usage.ru_utime + usage.ru_stime
    recorded = result.get("recorded") or 0
    result.update(cpu=cpu, nvcsw=usage.ru_nvcsw,
                  cpu_per_s=cpu / recorded if recorded else None,
                  cs_per_s=usage.ru_nvcsw / recorded if recorded else None)
    return result


def _passes(text):
    found = re.search(r"passes (\d+)", text)
    return int(found.group(1)) if found else None


def _since(spawned, watch, out):
    try:
        _, offset, _ = read_wav(out)
    except (OSError, ValueError):
        return None
    at, _ = watch.first_beyond(offset)
    return None if at is None else at - spawned


def _file_figures(path, watch, stop_at):
    """Frames in the file, frames the source played from the first data on disk to the stop,
    and the splices in the tone."""
    try:
        fmt, offset, samples = read_wav(path)
    except (OSError, ValueError) as e:
        return dict(error=str(e), recorded=0)
    if fmt != dict(channels=1, rate=RATE, bits=16):
        return dict(error="format %r" % fmt, recorded=0)
    first_at, first_size = watch.first_beyond(offset)
    played = None
    if first_at is not None:
        played = RATE * (stop_at - first_at) + (first_size - offset) // 2
    splices = wavcheck.recurrence_discontinuities(samples, TONE_HZ)
    # Wall time of each splice, from the moment the first frames were seen on disk.
    when = [] if first_at is None else [
        first_at + (n - (first_size - offset) // 2) / RATE for n in splices]
    return dict(recorded=len(samples) / RATE, frames=len(samples), played=played,
                frames_ratio=len(samples) / played if played else None,
                splices=len(splices), splices_at=[round(n / RATE, 3) for n in splices[:4]],
                splice_times=when)


class Witness:
    """parecord on the same source for the whole audio part: a break in the tone that it hears
    at the same moment as a recorder is the source's (the player or the server starved), not the
    recorder's."""

    MATCH_SECONDS = 0.3

    def __init__(self, env, folder):
        self.path = os.path.join(folder, "witness.wav")
        self.watch = SizeWatch(self.path, seconds=10)
        self.watch.start()
        self.process = spawn(["parecord", "--rate=%d" % RATE, "--channels=1", "--format=s16le",
                              "--file-format=wav", self.path], env=env)
        self.times = []

    def stop(self):
        self.process.send_signal(signal.SIGINT)
        stop_at = time.monotonic()
        reap(self.process)
        figures = _file_figures(self.path, self.watch, stop_at)
        self.times = figures.get("splice_times", [])
        return self.times

    def source_glitch(self, t):
        return any(abs(t - w) <= self.MATCH_SECONDS for w in self.times)

    def classify(self, *phases):
        for runs in phases:
            for results in (runs or {}).values():
                for r in results:
                    times = r.get("splice_times", [])
                    source = sum(1 for t in times if self.source_glitch(t))
                    r["source_splices"] = source
                    r["own_splices"] = len(times) - source


def round_order(order, r):
    """Round r's order: micgrab and the floor side by side (which one first alternates), so the
    pair sees the same machine; the others follow, turned each round."""
    pair = [n for n in ("micgrab", "floor") if n in order]
    if r % 2:
        pair.reverse()
    rest = [n for n in order if n not in pair]
    k = r % len(rest) if rest else 0
    return pair + rest[k:] + rest[:k]


def audio_rounds(order, rounds, env, bins, folder, label):
    runs = {name: [] for name in order}
    for r in range(rounds):
        for name in round_order(order, r):
            result = record(name, env, bins, folder)
            runs[name].append(result)
            log("%s round %d %-9s cpu %.3f s  rec %.2f s  cs %d  splices %s  ratio %s" % (
                label, r + 1, name, result["cpu"], result.get("recorded") or 0, result["nvcsw"],
                result.get("splices", "-"),
                "%.4f" % result["frames_ratio"] if result.get("frames_ratio") else "-"))
    return runs


def paired_ratio(runs, ours, theirs, key="cpu_per_s"):
    """Median over the rounds of ours/theirs within each round."""
    return median([a[key] / b[key] for a, b in zip(runs[ours], runs[theirs])
                   if a.get(key) and b.get(key)])


# -- where micgrab's CPU goes -----------------------------------------------------------------

def run_under_tool(prefix, name, env, bins, folder, seconds, timeout):
    """Runs micgrab (stopped by a key byte after seconds of recording) or the floor (for as many
    blocks) with prefix, a tracing or profiling command, in front of it."""
    if name == "floor":
        p = spawn(prefix + [os.path.join(bins, "bench_bare_loop"), str(int(seconds * 10))],
                  env=env, cwd=folder)
        reap(p, timeout=timeout)
        return
    key_read, key_write = os.pipe()
    p = spawn(prefix + [os.path.join(bins, "micgrab")], env=env, stdin=key_read,
              stdout=subprocess.PIPE, cwd=folder)
    os.close(key_read)
    while True:
        line = p.stdout.readline()
        if not line or line.startswith(b"start capturing"):
            break
    time.sleep(seconds)
    os.write(key_write, b"x")
    reap(p, timeout=timeout)
    os.close(key_write)
    p.stdout.close()


def strace_counts(name, env, bins, folder):
    """Calls per second by name, from strace -c -f over one 10 s run of micgrab or the floor."""
    summary = os.path.join(folder, "strace-%s.txt" % name)
    prefix = ["strace", "-f", "-c", "-U", "name,calls,errors", "-o", summary]
    run_under_tool(prefix, name, env, bins, folder, RECORD_SECONDS, timeout=40)
    counts = {}
    with open(summary) as f:
        for line in f:
            parts = line.split()
            if len(parts) >= 2 and parts[1].isdigit() and not line.startswith("total"):
                counts[parts[0]] = int(parts[1])
    return counts


def thread_costs(env, bins, folder, rounds=3):
    """CPU ms of each thread over 8 s of steady recording (from 1 s to 9 s after the start),
    micgrab and the floor recording at the same time: /proc/PID/task/*/schedstat."""
    def snapshot(pid):
        found = {}
        for task in os.listdir("/proc/%d/task" % pid):
            try:
                with open("/proc/%d/task/%s/comm" % (pid, task)) as f:
                    comm = f.read().strip()
                with open("/proc/%d/task/%s/schedstat" % (pid, task)) as f:
                    ran = int(f.read().split()[0])
            except OSError:
                continue
            role = "main" if task == str(pid) else (
                "PulseAudio client thread" if comm == "threaded-ml" else "other (" + comm + ")")
            found[task] = (role, ran)
        return found

    totals = {}
    for _ in range(rounds):
        key_read, key_write = os.pipe()
        mic = spawn([os.path.join(bins, "micgrab")], env=env, stdin=key_read,
                    stdout=subprocess.PIPE, cwd=folder)
        os.close(key_read)
        while not mic.stdout.readline().startswith(b"start capturing"):
            pass
        floor = spawn([os.path.join(bins, "bench_bare_loop"), str(FLOOR_BLOCKS)], env=env,
                      cwd=folder)
        time.sleep(1.0)
        before = {"micgrab": snapshot(mic.pid), "floor": snapshot(floor.pid)}
        time.sleep(8.0)
        after = {"micgrab": snapshot(mic.pid), "floor": snapshot(floor.pid)}
        os.write(key_write, b"x")
        reap(mic)
        reap(floor)
        os.close(key_write)
        mic.stdout.close()
        for name in after:
            for task, (role, ran) in after[name].items():
                if task in before[name]:
                    totals.setdefault((name, role), []).append(
                        (ran - before[name][task][1]) / 1e6)
    return {k: median(v) for k, v in totals.items()}


def startup_cost(env, bins, folder):
    """CPU of a run that records nothing: micgrab with its input at end, the floor with 0 blocks."""
    costs = {}
    for name in ("micgrab", "floor") * 3:
        if name == "micgrab":
            p = spawn([os.path.join(bins, "micgrab")], env=env, cwd=folder)
        else:
            p = spawn([os.path.join(bins, "bench_bare_loop"), "0"], env=env, cwd=folder)
        _, usage = reap(p)
        costs.setdefault(name, []).append(usage.ru_utime + usage.ru_stime)
    return {k: median(v) for k, v in costs.items()}


def callgrind_functions(name, env, bins, folder, seconds=5.0):
    """Instructions by function (self cost, library named) over a short run under callgrind."""
    out = os.path.join(folder, "callgrind-%s.out" % name)
    prefix = ["valgrind", "--tool=callgrind", "--callgrind-out-file=" + out]
    run_under_tool(prefix, name, env, bins, folder, seconds, timeout=120)
    text = subprocess.run(["callgrind_annotate", "--inclusive=no", "--threshold=100", out],
                          capture_output=True, text=True).stdout
    functions, total = {}, None
    listing = False
    for line in text.splitlines():
        # The flat list follows the "file:function" heading and ends at the first blank line.
        if line.strip().endswith("file:function"):
            listing = True
            continue
        if listing and not line.strip() and functions:
            break
        found = re.match(r"\s*([\d,]+)\s+(?:\([\s\d.]+%\)\s+)?(.*)$", line)
        if not found:
            continue
        count, where = int(found.group(1).replace(",", "")), found.group(2).strip()
        if where.startswith("PROGRAM TOTALS"):
            total = count
            continue
        if not listing:
            continue
        lib = re.search(r"\[(.*)\]$", where)
        # "file:function": the file has no colon, a C++ name may have many.
        function = re.sub(r"\s*\[.*\]$", "", where).split(":", 1)[-1]
        key = "%s (%s)" % (function, os.path.basename(lib.group(1)) if lib else "?")
        functions[key] = functions.get(key, 0) + count
    return total, functions


# -- video ------------------------------------------------------------------------------------

def cpu_of(args, **kwargs):
    p = spawn(args, **kwargs)
    wall_start = time.monotonic()
    _, usage = reap(p, timeout=300)
    if p.returncode != 0:
        raise RuntimeError("%s exited with %s" % (" ".join(args), p.returncode))
    return usage.ru_utime + usage.ru_stime, time.monotonic() - wall_start


def pipeline(bins, width, height, raw, frames, folder):
    out = os.path.join(folder, "pipeline-%d.avi" % width)
    text = subprocess.run([os.path.join(bins, "bench_pipeline"), "run", str(width), str(height),
                           raw, str(frames), out], capture_output=True, text=True,
                          check=True).stdout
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


# -- the report -------------------------------------------------------------------------------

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


# -- main -------------------------------------------------------------------------------------

def main():
    # Ended by Ctrl-C or kill, still stop the servers and remove the temporary files.
    signal.signal(signal.SIGINT, signal.default_int_handler)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--bin", required=True, help="folder with micgrab and the fixtures")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--hog-rounds", type=int, default=3)
    parser.add_argument("--video-rounds", type=int, default=3)
    parser.add_argument("--no-callgrind", dest="callgrind", action="store_false",
                        help="leave out the callgrind profiles of micgrab and the floor")
    parser.add_argument("--results", default=os.path.join(HERE, "RESULTS.md"))
    args = parser.parse_args()
    args.load_before = " ".join(open("/proc/loadavg").read().split()[:3])
    bins = os.path.abspath(args.bin)

    folder = tempfile.mkdtemp(prefix="bench-")
    try:
        order = ["micgrab", "floor", "arecord", "parecord", "sox", "ffmpeg"]
        tone_seconds = (args.rounds * len(order) + args.hog_rounds * 5 + 10) * 14 + 120
        profile = []
        with ToneSource(tone_seconds) as source:
            env = source.env()
            log("audio server up, tone playing; %d rounds" % args.rounds)
            witness = Witness(env, folder)
            try:
                audio = audio_rounds(order, args.rounds, env, bins, folder, "idle")
                hog = None
                if args.hog_rounds:
                    with Hogs(os.cpu_count()):
                        hog = audio_rounds([n for n in order if n != "floor"], args.hog_rounds,
                                           env, bins, folder, "busy")
            finally:
                args.source_glitches = len(witness.stop())
            witness.classify(audio, hog)
            log("profiling")
            profile = profile_section(env, bins, folder, args.callgrind)
        log("video")
        video = video_figures(bins, folder, args.video_rounds)
        rows = build_rows(audio, hog, video)
        print(table_text(rows))
        mic = median([r["cpu_per_s"] for r in audio["micgrab"]])
        floor = median([r["cpu_per_s"] for r in audio["floor"]])
        arec = median([r["cpu_per_s"] for r in audio["arecord"]])
        print("\nmicgrab/floor %s (per-round %.2f)   micgrab/arecord %s (per-round %.2f)   "
              "%d cores" % (ratio(mic, floor), paired_ratio(audio, "micgrab", "floor"),
                            ratio(mic, arec), paired_ratio(audio, "micgrab", "arecord"),
                            os.cpu_count()))
        write_results(args.results, rows, audio, hog, video, profile, args,
                      time.monotonic() - STARTED)
        print("written to %s" % os.path.relpath(args.results))
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def profile_section(env, bins, folder, with_callgrind):
    lines = []
    calls = {name: strace_counts(name, env, bins, folder) for name in ("micgrab", "floor")}
    names = sorted(set(calls["micgrab"]) | set(calls["floor"]),
                   key=lambda n: -max(calls["micgrab"].get(n, 0), calls["floor"].get(n, 0)))
    lines += ["System calls over one 10 s run (`strace -f -c`, all threads):", "",
              "| call | micgrab | floor | extra in micgrab |", "|---|---:|---:|---:|"]
    for n in names[:14]:
        a, b = calls["micgrab"].get(n, 0), calls["floor"].get(n, 0)
        lines.append("| %s | %d | %d | %+d |" % (n, a, b, a - b))
    total_a, total_b = sum(calls["micgrab"].values()), sum(calls["floor"].values())
    lines.append("| all | %d | %d | %+d |" % (total_a, total_b, total_a - total_b))
    threads = thread_costs(env, bins, folder)
    lines += ["", "CPU ms by thread over 8 s of steady recording, micgrab and the floor recording "
              "at the same time (schedstat, median of 3):", "",
              "| thread | micgrab | floor | extra in micgrab |", "|---|---:|---:|---:|"]
    for role in sorted({r for _, r in threads}, key=lambda r: (r != "main", r)):
        a, b = threads.get(("micgrab", role), 0.0), threads.get(("floor", role), 0.0)
        shown = "watchdog" if role == "other (micgrab)" else role
        lines.append("| %s | %.1f | %.1f | %+.1f |" % (shown, a, b, a - b))
    a = sum(v for (n, _), v in threads.items() if n == "micgrab")
    b = sum(v for (n, _), v in threads.items() if n == "floor")
    lines.append("| all | %.1f | %.1f | %+.1f (%.2fx) |" % (a, b, a - b, a / b if b else 0))
    costs = startup_cost(env, bins, folder)
    lines += ["", "CPU of a run that records nothing (start-up and shut-down alone, median of 3): "
              "micgrab %.1f ms (input at end: lists the devices, opens, creates the file, stops "
              "at once), floor %.1f ms (opens the default device, stops at once)." % (
                  1000 * costs["micgrab"], 1000 * costs["floor"])]
    if with_callgrind:
        profiles = {n: callgrind_functions(n, env, bins, folder) for n in ("micgrab", "floor")}
        (total_a, mine), (total_b, floor) = profiles["micgrab"], profiles["floor"]
        lines += ["", "Instructions under callgrind, 5 s of recording each (self cost; start-up "
                  "included, valgrind slows the loop alike in both): micgrab %s, floor %s." % (
                      format(total_a or 0, ","), format(total_b or 0, ",")), "",
                  "| function | micgrab | floor | extra in micgrab |", "|---|---:|---:|---:|"]
        extra = sorted(set(mine) | set(floor),
                       key=lambda f: -abs(mine.get(f, 0) - floor.get(f, 0)))
        for f in extra[:15]:
            a, b = mine.get(f, 0), floor.get(f, 0)
            lines.append("| `%s` | %s | %s | %+d |" % (f, format(a, ","), format(b, ","), a - b))
    return lines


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


if __name__ == "__main__":
    main()
