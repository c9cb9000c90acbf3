"""Running the built micgrab as a user would, with its output collected while it runs."""

import fcntl
import os
import re
import select
import shutil
import signal
import subprocess
import tempfile
import termios
import threading
import time
import unittest

import pipewire
import pulse
from processes import die_with_parent
import wavcheck

TONE_HZ = 443.0  # not a multiple of 10 Hz: a dropped or repeated 0.1 s block shows as a break
TONE_AMPLITUDE = 12000

START_LINE = "start capturing ... \n"
# Said on standard error while the server has not answered the opening of the device for 2 s.
WAITING_LINE = ("micgrab: still waiting for the audio server (PulseAudio or PipeWire) to answer; "
                "if it is stopped or hung, restart it, or end micgrab with Ctrl-C\n")

# The server stack the real-server tests run on; ctest runs each of them once per stack.
STACK_VARIABLE = "MICGRAB_AUDIO_STACK"


class Stack:
    """What the tests know about one server stack, where the stacks really differ."""

    def __init__(self, server, available, lead_in_frames, block_slack, quiet_is_silence):
        self.server = server
        self.available = available
        # PipeWire starts a new capture stream with about one graph cycle of silence (the private
        # graph's 2048 frames at 48 kHz, ~940 here) followed by its resampler's ramp (pw-record
        # hears the same), and under load a second break one graph cycle later was seen (without
        # the raised priorities in pipewire.py). Sound that never arrived cannot be asked of the
        # recorder, so the tone is checked after it, within the first block: a block lost or
        # repeated by the recorder still shows at a block boundary.
        self.lead_in_frames = lead_in_frames
        # How many 0.1 s blocks a recording may differ from its wall time by: the sound arrives
        # some time after "start capturing ... " and what waits in the device at the key is
        # dropped. PipeWire's private graph hands sound over in 43 ms cycles and starts with one of
        # silence, which costs up to one block more than PulseAudio's 20 ms fragments. A block lost
        # or repeated by the recorder shows in the tone whatever this says.
        self.block_slack = block_slack
        # A source that gives nothing (suspended, or a pipe source nobody writes to): PulseAudio
        # sends no frames, so the recording lacks that time; PipeWire sends silence in time.
        self.quiet_is_silence = quiet_is_silence


STACKS = {
    "pulseaudio": Stack(pulse.PulseAudioServer, lambda: pulse.available("pulseaudio"),
                        lead_in_frames=0, block_slack=2, quiet_is_silence=False),
    # OpenAL's own pick of backend, as on a desktop: its PipeWire backend where it has one
    # (OpenAL Soft 1.20 and newer), else its pulse backend through pipewire-pulse.
    "pipewire": Stack(pipewire.PipeWireServer, pipewire.available,
                      lead_in_frames=wavcheck.BLOCK_FRAMES, block_slack=3, quiet_is_silence=True),
    # Its pulse backend through pipewire-pulse, as ALSOFT_DRIVERS=pulse gives: run only where
    # the pick above is the PipeWire backend, or it would be the same runs again.
    "pipewire-pulse": Stack(pipewire.PipeWirePulseServer, pipewire.available,
                            lead_in_frames=wavcheck.BLOCK_FRAMES, block_slack=3,
                            quiet_is_silence=True),
}


class OpenAL:
    """What OpenAL initialises on a server, read from its own log: its version and the backend
    it picked."""

    def __init__(self, log):
        version = re.search(r"Initializing library v(\d+)\.(\d+)", log)
        backend = re.search(r'Initialized backend "([^"]+)"', log)
        if not version or not backend:
            raise AssertionError("OpenAL's log names no version or backend:\n" + log)
        self.version = (int(version.group(1)), int(version.group(2)))
        self.backend = backend.group(1)
        # ALC_SOFT_system_events: the library reports a removed device (1.23 and newer).
        self.tells_removal = self.version >= (1, 23)

    def __repr__(self):
        return "OpenAL %d.%d, %s backend" % (self.version + (self.backend,))

    @classmethod
    def on(cls, env):
        """Runs micgrab with nothing on standard input (it records nothing) and OpenAL's log on."""
        folder = tempfile.mkdtemp(prefix="micgrab-openal-")
        try:
            run = subprocess.run([micgrab_path()], cwd=folder, stdin=subprocess.DEVNULL,
                                 env=dict(env, ALSOFT_LOGLEVEL="3"), capture_output=True,
                                 text=True, errors="replace", timeout=30)
        finally:
            shutil.rmtree(folder, ignore_errors=True)
        return cls(run.stderr)


def stack_name():
    name = os.environ.get(STACK_VARIABLE, "pulseaudio")
    if name not in STACKS:
        raise ValueError("%s=%r: expected one of %s" % (STACK_VARIABLE, name, ", ".join(STACKS)))
    return name


def tone_start(samples, frequency, limit):
    """Where an unbroken sine begins in samples, looking no further than limit: the index after
    the last break of the recurrence that starts within the first limit samples."""
    start = 0
    while True:
        head = samples[start:limit + 8]
        breaks = wavcheck.recurrence_discontinuities(head, frequency)
        if not breaks or start + breaks[0] >= limit:
            return start
        # A ramp is one run of broken samples reported at its first: step past it and look again.
        start += breaks[0] + 1


def recorder_tone_problems(samples, offset):
    """What in a recording of the tone only the recorder can have caused: a block dropped,
    repeated or left unfilled breaks the sine where one block meets the next, or leaves a block
    without it; a wrong rate or sample format moves its frequency by far more than a few hertz.
    A break inside a block is the audio stack's: a server held up on a loaded machine loses or
    pads some of a cycle of its own, which the recorder, copying whole blocks, cannot do.
    offset: where samples start in the file, so blocks are counted on its own grid."""
    if not samples:
        return ["no samples"]
    problems = []
    measured = wavcheck.zero_crossing_frequency(samples)
    if abs(measured - TONE_HZ) > 5.0:
        problems.append("zero crossings give %.2f Hz, expected %.2f Hz" % (measured, TONE_HZ))
    frames = wavcheck.BLOCK_FRAMES
    quiet = wavcheck.quiet_blocks(samples, TONE_AMPLITUDE)
    if quiet:
        problems.append("blocks without the tone: %s" % quiet[:20])

    def at_a_boundary(n):
        # A splice breaks the recurrence first at the last sample before the block.
        return abs((offset + n + 1 + frames // 2) % frames - frames // 2) <= 2
    spliced = [offset + n for n in wavcheck.recurrence_discontinuities(samples, TONE_HZ)
               if at_a_boundary(n)]
    if spliced:
        problems.append("the sine breaks where blocks meet, at samples %s" % spliced[:20])
    return problems


def report(device):
    return ("\nAvailable Capture Devices are:-\n %s\n\nDefault Capture Device is \n%s\n"
            % (device, device))


def transcript(device):
    """What a whole run prints on standard output, from start to the saved file."""
    return report(device) + START_LINE + "Stop capturing ... \naudio file saved\n"


def micgrab_path():
    path = os.environ.get("MICGRAB")
    if not path:
        raise unittest.SkipTest("MICGRAB is not set; run these through ctest")
    return path


def take_terminal():
    """A preexec_fn (with start_new_session) making standard input the controlling terminal, with
    the program in its foreground, as a shell starts it."""
    fcntl.ioctl(0, termios.TIOCSCTTY, 0)


def drain(fd, wait=0.2):
    """Whatever can be read from fd until it stays quiet for wait seconds."""
    data = b""
    while select.select([fd], [], [], wait)[0]:
        chunk = os.read(fd, 1024)
        if not chunk:
            break
        data += chunk
    return data


class Micgrab:
    """One micgrab process in a fresh working directory of its own."""

    def __init__(self, env, cwd=None, stdin=subprocess.PIPE, pass_fds=(), preexec_fn=None,
                 start_new_session=False, wrapper=()):
        self.own_cwd = cwd is None
        self.cwd = cwd or tempfile.mkdtemp(prefix="micgrab-run-")
        self.wav = os.path.join(self.cwd, "Capture.wav")
        self._out = bytearray()
        self._err = bytearray()
        self._changed = threading.Condition()
        parent_death = die_with_parent(signal.SIGKILL)

        def prepare():
            parent_death()
            if preexec_fn:
                preexec_fn()

        self.process = subprocess.Popen(
            list(wrapper) + [micgrab_path()], cwd=self.cwd, env=env, stdin=stdin, stdout=subprocess.PIPE,
            stderr=subprocess.PIPE, pass_fds=pass_fds, preexec_fn=prepare,
            start_new_session=start_new_session)
        self._readers = [threading.Thread(target=self._collect, args=(stream, buf), daemon=True)
                         for stream, buf in ((self.process.stdout, self._out),
                                             (self.process.stderr, self._err))]
        for reader in self._readers:
            reader.start()
        self.capture_started = None

    def _collect(self, stream, buf):
        while True:
            chunk = os.read(stream.fileno(), 4096)
            with self._changed:
                if not chunk:
                    self._changed.notify_all()
                    return
                buf.extend(chunk)
                self._changed.notify_all()

    @property
    def stdout(self):
        with self._changed:
            return self._out.decode(errors="replace")

    @property
    def stderr(self):
        with self._changed:
            return self._err.decode(errors="replace")

    def wait_for_start(self, timeout=10):
        """Waits for the "start capturing" line; returns the moment it was seen."""
        deadline = time.monotonic() + timeout
        with self._changed:
            while START_LINE.encode() not in self._out:
                left = deadline - time.monotonic()
                if left <= 0 or (self.process.poll() is not None
                                 and not any(r.is_alive() for r in self._readers)):
                    raise AssertionError("micgrab never started capturing; stdout %r stderr %r"
                                         % (bytes(self._out), bytes(self._err)))
                self._changed.wait(min(left, 0.1))
        self.capture_started = time.monotonic()
        return self.capture_started

    def record_for(self, seconds):
        """Lets it record for about seconds after capture started."""
        if self.capture_started is None:
            self.wait_for_start()
        time.sleep(max(0.0, self.capture_started + seconds - time.monotonic()))

    def press(self, data=b"x"):
        self.process.stdin.write(data)
        self.process.stdin.flush()

    def wait(self, timeout=10):
        """Exit status once it has ended and both output streams are drained."""
        try:
            code = self.process.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
            raise AssertionError("micgrab still running after %.1f s; stdout %r stderr %r"
                                 % (timeout, self.stdout, self.stderr))
        for reader in self._readers:
            reader.join(timeout=5)
        return code

    def close(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        for reader in self._readers:
            reader.join(timeout=5)
        for stream in (self.process.stdin, self.process.stdout, self.process.stderr):
            if stream is not None:
                stream.close()
        if self.own_cwd:
            shutil.rmtree(self.cwd, ignore_errors=True)


class ServerTestCase(unittest.TestCase):
    """One private server for the whole class, with the tone already playing into it."""

    server_kind = stack_name()
    stack = STACKS[server_kind]
    # False for tests that kill the server: they start one each with start_server().
    shared_server = True

    def __str__(self):
        # Every report of a failure says which stack and backend it happened on.
        return "%s [%s, %r]" % (super().__str__(), self.server_kind, self.openal)

    # What OpenAL initialises on this stack, found on the class's first server.
    openal = None

    @classmethod
    def setUpClass(cls):
        if not cls.stack.available():
            raise unittest.SkipTest("no %s installed" % cls.server_kind)
        micgrab_path()
        cls.openal = None
        server = cls._new_server(cls.addClassCleanup)
        if cls.shared_server:
            cls.server = server
        else:
            server.stop()

    @classmethod
    def _new_server(cls, add_cleanup):
        server = cls.stack.server()
        add_cleanup(server.stop)
        server.start()
        if cls.openal is None:
            cls.openal = OpenAL.on(server.client_env())
            if cls.server_kind == "pipewire-pulse":
                own_pick = dict(server.client_env())
                own_pick.pop("ALSOFT_DRIVERS", None)
                picked = OpenAL.on(own_pick)
                if picked.backend == cls.openal.backend:
                    server.stop()
                    raise unittest.SkipTest("OpenAL picks its %s backend here by itself: the "
                                            "pipewire suites run it" % picked.backend)
        server.play_tone(TONE_HZ, seconds=600, amplitude=TONE_AMPLITUDE)
        return server

    def stalled_daemon(self):
        """The daemon whose stall or death stops the sound micgrab gets (None: the server's only
        one): PipeWire itself, whichever backend; through the pulse backend pipewire-pulse
        carries it too."""
        return None if self.server_kind == "pulseaudio" else "pipewire"

    def freeze_connected_daemon(self, server):
        """Stops the daemon micgrab's OpenAL talks to: through the PipeWire backend that is
        pipewire (pipewire-pulse is no part of the recording), else the pulse server."""
        if self.server_kind == "pulseaudio":
            server.freeze_server()
        elif self.openal.backend == "pipewire":
            server.freeze_server(which="pipewire")
        else:
            server.freeze_server(which="pipewire-pulse")

    def lost_server_runs(self):
        """(signal, daemon) for each run of the lost-server test; None: the server's only one.
        Killing pipewire-pulse ends a recording only through the pulse backend; killing pipewire
        takes the graph away under either."""
        if self.server_kind == "pulseaudio":
            return [(signal.SIGKILL, None)] * 8 + [(signal.SIGTERM, None)] * 2
        if self.openal.backend == "pipewire":
            return [(signal.SIGKILL, "pipewire")] * 8 + [(signal.SIGTERM, "pipewire")] * 2
        return ([(signal.SIGKILL, "pipewire-pulse")] * 5 + [(signal.SIGKILL, "pipewire")] * 3
                + [(signal.SIGTERM, "pipewire-pulse"), (signal.SIGTERM, "pipewire")])

    def start_server(self):
        self.server = self._new_server(self.addCleanup)
        return self.server

    def open_terminal(self):
        """(master, slave) of a fresh pseudo-terminal, closed after the test."""
        master, slave = os.openpty()
        self.addCleanup(os.close, master)
        self.addCleanup(os.close, slave)
        return master, slave

    def run_on_terminal(self, slave):
        return self.run_micgrab(stdin=slave, start_new_session=True, preexec_fn=take_terminal)

    def run_micgrab(self, **kwargs):
        run = Micgrab(kwargs.pop("env", None) or self.server.client_env(), **kwargs)
        self.addCleanup(run.close)
        return run

    def assertValidCapture(self, path, killed=False):
        """A WAV file micgrab could have left at any moment: header sizes match the length and
        the data is whole blocks, and python's wave reads every one of them (killed: see
        wavcheck.header_problems)."""
        self.assertTrue(os.path.exists(path), "no Capture.wav")
        self.assertEqual([], wavcheck.header_problems(path, killed))
        params, samples = wavcheck.read_samples(path)
        self.assertEqual((1, 2, wavcheck.RATE), (params.nchannels, params.sampwidth,
                                                 params.framerate))
        self.assertEqual(wavcheck.sized_blocks(path) * wavcheck.BLOCK_FRAMES, len(samples))
        return samples

    def assertToneIntact(self, samples):
        start = tone_start(samples, TONE_HZ, self.stack.lead_in_frames)
        self.assertEqual([], recorder_tone_problems(samples[start:], start),
                         "the tone starts at frame %d" % start)
