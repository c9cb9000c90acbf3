"""micgrab, the floor and the other recorders on one private PulseAudio playing a tone: 10 s
recordings in alternating rounds, with the frames and splices of each file."""

import os
import re
import signal
import struct
import subprocess
import time

# bench_processes first: it puts tests/support, where pulse and wavcheck live, on the path.
from bench_processes import SizeWatch, log, median, reap, spawn

import pulse  # (the project's private PulseAudio)
import wavcheck
from processes import end_process

RATE = 22050
TONE_HZ = 443
TONE_AMPLITUDE = 12000
RECORD_SECONDS = 10.0
FLOOR_BLOCKS = 100  # 10 s of 0.1 s blocks
MICGRAB_HEADER = 46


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
