"""Checks on the WAV files micgrab writes: the header as bytes, the sound as a tone, and what
outside readers (python's wave, soxi, ffprobe) make of the file.

micgrab writes a 46-byte header (the fmt chunk is the 18-byte form) followed by 16-bit mono PCM in
blocks of 4410 bytes, 0.1 s each at 22050 Hz.
"""

import array
import json
import math
import struct
import subprocess
import sys
import wave

RATE = 22050
HEADER_BYTES = 46
BLOCK_BYTES = 4410
BLOCK_FRAMES = BLOCK_BYTES // 2
BLOCK_SECONDS = 0.1

_HEADER = struct.Struct("<4sI4s4sIHHIIHHH4sI")
_FIELDS = ("riff_tag", "riff_size", "wave_tag", "fmt_tag", "fmt_size", "format_tag", "channels",
           "rate", "byte_rate", "block_align", "bits", "cb_size", "data_tag", "data_size")


def header_fields(data):
    """The 46-byte header of data (the whole file's bytes) as a dict."""
    return dict(zip(_FIELDS, _HEADER.unpack_from(data, 0)))


def header_problems(path, killed=False):
    """Everything wrong with the file at path as micgrab's output, as a list of readable strings
    (empty when the file is right). The sizes must match the file's length, and the data must be
    whole blocks, which is what a run ended at any moment has to leave behind.

    killed: the run was ended by SIGKILL, which may have come between a block's write and the
    patch of the sizes after it, or during the write itself (the kernel stops a write between two
    pages once a fatal signal is pending). Up to one block, whole or in part, may then follow the
    blocks the sizes describe; readers go by the sizes."""
    with open(path, "rb") as f:
        data = f.read()
    if len(data) < HEADER_BYTES:
        return ["file is %d bytes, shorter than the %d-byte header" % (len(data), HEADER_BYTES)]
    h = header_fields(data)
    sized = len(data)
    if killed and 0 <= len(data) - HEADER_BYTES - h["data_size"] <= BLOCK_BYTES:
        sized = HEADER_BYTES + h["data_size"]
    expected = dict(riff_tag=b"RIFF", wave_tag=b"WAVE", fmt_tag=b"fmt ", fmt_size=18, format_tag=1,
                    channels=1, rate=RATE, byte_rate=RATE * 2, block_align=2, bits=16, cb_size=0,
                    data_tag=b"data", data_size=sized - HEADER_BYTES, riff_size=sized - 8)
    problems = ["%s is %r, expected %r" % (name, h[name], want)
                for name, want in expected.items() if h[name] != want]
    if (sized - HEADER_BYTES) % BLOCK_BYTES:
        problems.append("%d data bytes are not whole %d-byte blocks"
                        % (sized - HEADER_BYTES, BLOCK_BYTES))
    return problems


def block_count(path):
    """The whole blocks in the file."""
    with open(path, "rb") as f:
        f.seek(0, 2)
        return (f.tell() - HEADER_BYTES) // BLOCK_BYTES


def sized_blocks(path):
    """The blocks the header's data size describes."""
    with open(path, "rb") as f:
        return header_fields(f.read(HEADER_BYTES))["data_size"] // BLOCK_BYTES


def read_samples(path):
    """(params, samples) through python's wave module; samples is an array of signed 16-bit."""
    with wave.open(str(path), "rb") as w:
        params = w.getparams()
        frames = w.readframes(params.nframes)
    samples = array.array("h")
    samples.frombytes(frames)
    if sys.byteorder == "big":
        samples.byteswap()
    return params, samples


def sine_samples(frequency, seconds, rate=RATE, amplitude=12000, phase=0.0):
    count = int(round(seconds * rate))
    step = 2 * math.pi * frequency / rate
    # A whole-number frequency repeats exactly after rate / gcd(rate, frequency) samples (one
    # second at most), so a long tone is one stretch of that, repeated without a seam.
    period = count
    if float(frequency).is_integer() and frequency > 0:
        period = min(count, rate // math.gcd(rate, int(frequency)))
    one = array.array("h", (int(round(amplitude * math.sin(phase + step * i)))
                            for i in range(period)))
    whole, rest = divmod(count, period) if period else (0, 0)
    return one * whole + one[:rest]


def to_s16le(samples):
    data = array.array("h", samples)
    if sys.byteorder == "big":
        data.byteswap()
    return data.tobytes()


def write_capture_file(path, samples):
    """A file laid out as micgrab lays it out, for checking the checkers."""
    pcm = to_s16le(samples)
    header = _HEADER.pack(b"RIFF", len(pcm) + 38, b"WAVE", b"fmt ", 18, 1, 1, RATE, RATE * 2, 2,
                          16, 0, b"data", len(pcm))
    with open(path, "wb") as f:
        f.write(header + pcm)


def zero_crossing_frequency(samples, rate=RATE):
    """Frequency from the rising zero crossings, each placed between its two samples."""
    crossings = []
    for i in range(1, len(samples)):
        a, b = samples[i - 1], samples[i]
        if a < 0 <= b:
            crossings.append(i - 1 + (-a) / (b - a))
    if len(crossings) < 2:
        return 0.0
    return (len(crossings) - 1) * rate / (crossings[-1] - crossings[0])


def goertzel_power(samples, frequency, rate=RATE):
    """|X(f)|^2 / N^2 of one DFT bin at frequency (any frequency, not only a bin centre)."""
    w = 2 * math.pi * frequency / rate
    coeff = 2 * math.cos(w)
    s1 = s2 = 0.0
    for x in samples:
        s1, s2 = x + coeff * s1 - s2, s1
    power = s1 * s1 + s2 * s2 - coeff * s1 * s2
    return power / (len(samples) ** 2)


def tone_dominance(samples, frequency, rate=RATE, others=None):
    """How many times stronger the bin at frequency is than the strongest of the other bins."""
    if others is None:
        others = [frequency / 2, frequency - 25, frequency + 25, 2 * frequency, 3 * frequency,
                  1000.0, 50.0, 5000.0]
    peak = goertzel_power(samples, frequency, rate)
    rest = max(goertzel_power(samples, f, rate) for f in others)
    return peak / rest if rest > 0 else math.inf


def recurrence_discontinuities(samples, frequency, rate=RATE, threshold=None):
    """Where a sine of frequency breaks: sample indices at which x[n+1] + x[n-1] - 2cos(w)x[n]
    leaves the rounding noise. A splice (a block dropped or repeated) breaks the recurrence at
    two neighbouring samples; those are reported as one discontinuity, at the first of them.

    The check is blind to a splice that moves the phase by a whole number of cycles: 0.1 s is a
    whole number of cycles at multiples of 10 Hz, so test with a frequency that is not one."""
    if threshold is None:
        peak = max((abs(x) for x in samples), default=0)
        threshold = max(16.0, 0.02 * peak)
    c2 = 2 * math.cos(2 * math.pi * frequency / rate)
    found = []
    last = -10
    for n in range(1, len(samples) - 1):
        if abs(samples[n + 1] + samples[n - 1] - c2 * samples[n]) > threshold:
            if n - last > 4:
                found.append(n)
            last = n
    return found


def quiet_blocks(samples, amplitude, block_frames=BLOCK_FRAMES):
    """Indices of the blocks whose peak stays below half of amplitude (silence where the tone
    should be)."""
    quiet = []
    for b in range(len(samples) // block_frames):
        block = samples[b * block_frames:(b + 1) * block_frames]
        if max(abs(x) for x in block) < amplitude / 2:
            quiet.append(b)
    return quiet


def tone_problems(samples, frequency, amplitude, rate=RATE):
    """Everything that says samples are not one unbroken sine of frequency and amplitude."""
    if not samples:
        return ["no samples"]
    problems = []
    measured = zero_crossing_frequency(samples, rate)
    if abs(measured - frequency) > 1.0:
        problems.append("zero crossings give %.2f Hz, expected %.2f Hz" % (measured, frequency))
    dominance = tone_dominance(samples, frequency, rate)
    if dominance < 100:
        problems.append("the %.1f Hz bin is only %.1f times the strongest other bin"
                        % (frequency, dominance))
    quiet = quiet_blocks(samples, amplitude)
    if quiet:
        problems.append("blocks without the tone: %s" % quiet[:20])
    breaks = recurrence_discontinuities(samples, frequency, rate)
    if breaks:
        problems.append("the sine breaks at samples %s (blocks %s)"
                        % (breaks[:20], sorted({n // BLOCK_FRAMES for n in breaks})[:20]))
    return problems


def soxi_info(path):
    """rate, channels, bits, samples and duration (s) as soxi reports them."""
    def ask(flag):
        return subprocess.run(["soxi", flag, str(path)], check=True, capture_output=True,
                              text=True, timeout=30).stdout.strip()
    return dict(rate=int(ask("-r")), channels=int(ask("-c")), bits=int(ask("-b")),
                samples=int(ask("-s")), duration=float(ask("-D")))


def ffprobe_info(path):
    """rate, channels, bits, codec and duration (s) of the first audio stream, per ffprobe."""
    out = subprocess.run(
        ["ffprobe", "-v", "error", "-select_streams", "a:0", "-show_entries",
         "stream=codec_name,sample_rate,channels,bits_per_sample,duration", "-of", "json",
         str(path)],
        check=True, capture_output=True, text=True, timeout=30).stdout
    stream = json.loads(out)["streams"][0]
    return dict(rate=int(stream["sample_rate"]), channels=int(stream["channels"]),
                bits=int(stream["bits_per_sample"]), codec=stream["codec_name"],
                duration=float(stream["duration"]))
