"""A private audio server with one virtual microphone, for end-to-end tests of micgrab.

The microphone is the monitor of a null sink: whatever is played into the sink is what a capture
client records. Each server lives in its own folders with its own socket, so any number can run
side by side (ctest -j); nothing here touches a system-wide or per-user server.

Only PulseAudio is built. Another server (PipeWire) would be a second AudioServer subclass with the
same five operations; tests only use those and `device_name`.
"""

import os
import shutil
import signal
import subprocess
import tempfile
import time

import wavcheck
from processes import die_with_parent, end_process, sound_priority_prefix

RATE = 22050
SINK = "micgrab_e2e"



def _clean_environment():
    env = dict(os.environ)
    # Anything that could lead a client to some other server, or the daemon to a session bus.
    for name in ("PULSE_SERVER", "PULSE_SINK", "PULSE_SOURCE", "PULSE_COOKIE",
                 "PULSE_CLIENTCONFIG", "PULSE_RUNTIME_PATH", "PULSE_STATE_PATH",
                 "DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR", "PIPEWIRE_REMOTE",
                 "ALSOFT_DRIVERS", "ALSOFT_CONF"):
        env.pop(name, None)
    return env


def _private_folders(base):
    """HOME and XDG folders under base; the runtime folder must be 0700 or clients refuse it."""
    folders = {}
    for key, name in (("HOME", "home"), ("XDG_RUNTIME_DIR", "run"),
                      ("XDG_CONFIG_HOME", "config"), ("XDG_STATE_HOME", "state"),
                      ("XDG_CACHE_HOME", "cache")):
        path = os.path.join(base, name)
        os.makedirs(path, mode=0o700, exist_ok=True)
        os.chmod(path, 0o700)
        folders[key] = path
    return folders


def unreachable_env(base):
    """A client environment whose server does not exist: the socket path is never created."""
    env = _clean_environment()
    env.update(_private_folders(base))
    conf = os.path.join(base, "client.conf")
    with open(conf, "w") as f:
        f.write("autospawn = no\n")
    env.update(PULSE_SERVER="unix:" + os.path.join(base, "no-server", "native"),
               PULSE_CLIENTCONFIG=conf, ALSOFT_DRIVERS="pulse")
    return env


class AudioServer:
    """What the tests need from a server: start it, give clients the way to it, play a tone into
    its sink, kill it as a crash would, and stop it leaving nothing behind."""

    # The capture device OpenAL reports for the sink's monitor.
    device_name = None
    # Of the server's private folder, kept short: a unix socket path must stay under 108 bytes.
    folder_prefix = "audio-e2e-"
    base = None

    def start(self):
        if self.base is not None:
            raise RuntimeError("server already started")
        self.base = tempfile.mkdtemp(prefix=self.folder_prefix)
        try:
            self._start()
        except BaseException:
            self.stop()
            raise
        return self

    def _start(self):
        raise NotImplementedError

    def _pactl(self, *args, check=True):
        """pactl against this server: both servers speak the PulseAudio protocol to clients."""
        result = subprocess.run(["pactl"] + list(args), env=self._pactl_env(),
                                stdin=subprocess.DEVNULL, capture_output=True, text=True,
                                timeout=10)
        if check and result.returncode != 0:
            raise RuntimeError("pactl %s failed: %s" % (" ".join(args), result.stderr.strip()))
        return result

    def _pactl_env(self):
        return self._client_env

    def client_env(self):
        raise NotImplementedError

    def play_tone(self, frequency, seconds=60.0, amplitude=12000):
        raise NotImplementedError

    def kill_server(self, sig=signal.SIGKILL):
        raise NotImplementedError

    def freeze_server(self):
        """Stops the server without ending it, as a hung server would be; stop() still works."""
        raise NotImplementedError

    def stop(self):
        raise NotImplementedError

    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *exc):
        self.stop()


class PulseAudioServer(AudioServer):
    device_name = "Monitor of Null Output"
    folder_prefix = "pa-e2e-"

    def __init__(self):
        self.base = None
        self.daemon = None
        self.keeper = None
        self.players = []
        self._log = None

    # -- set-up ------------------------------------------------------------------------------

    def _start(self):
        folders = _private_folders(self.base)
        self.socket = os.path.join(folders["XDG_RUNTIME_DIR"], "native")
        self.log_path = os.path.join(self.base, "pulseaudio.log")
        self._daemon_env = _clean_environment()
        self._daemon_env.update(folders)
        conf = os.path.join(self.base, "client.conf")
        with open(conf, "w") as f:
            f.write("autospawn = no\n")
        self._client_env = dict(self._daemon_env)
        self._client_env.update(PULSE_SERVER="unix:" + self.socket, PULSE_CLIENTCONFIG=conf,
                                ALSOFT_DRIVERS="pulse")
        self._daemon_env.update(PULSE_CLIENTCONFIG=conf)

        # In the foreground (no -D) so that the pid is our child's and we can wait for it. Its
        # sink thread realtime and the rest at a raised nice level, as on a desktop (see
        # processes.sound_priority_prefix); where that is refused it runs as it is.
        self.daemon = subprocess.Popen(
            ["pulseaudio", "-n", "--daemonize=no", "--system=false", "--exit-idle-time=-1",
             "--realtime=yes", "--high-priority=yes", "--no-cpu-limit",
             "--log-target=file:" + self.log_path, "--log-level=info",
             "-L", "module-native-protocol-unix auth-anonymous=1 socket=" + self.socket,
             "-L", "module-null-sink sink_name=%s rate=%d channels=1 format=s16le" % (SINK, RATE)],
            env=self._daemon_env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL, start_new_session=True,
            # SIGKILL: a daemon frozen by a test would hold any other signal.
            preexec_fn=die_with_parent(signal.SIGKILL))
        deadline = time.monotonic() + 15
        while self._pactl("info", check=False).returncode != 0:
            if self.daemon.poll() is not None:
                raise RuntimeError("pulseaudio exited with %s:\n%s"
                                   % (self.daemon.returncode, self.log_text()))
            if time.monotonic() > deadline:
                raise RuntimeError("pulseaudio did not answer:\n" + self.log_text())
            time.sleep(0.05)
        self._pactl("set-default-source", SINK + ".monitor")

        # An idle null sink delivers the first captured block 1-2 s late. A low-latency stream kept
        # attached, and a suspend/resume to make the sink adopt its latency, bring that to ~0.1 s.
        self.keeper = self._pacat("/dev/zero")
        self._wait_for_sink_inputs(1)
        self._pactl("suspend-sink", SINK, "1")
        self._pactl("suspend-sink", SINK, "0")

    def _pacat(self, path, latency_ms=20):
        return subprocess.Popen(
            sound_priority_prefix() + ["pacat", "--latency-msec=%d" % latency_ms,
                                       "--rate=%d" % RATE, "--channels=1", "--format=s16le",
                                       "-d", SINK, path],
            env=self._client_env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL, start_new_session=True, preexec_fn=die_with_parent())

    def _wait_for_sink_inputs(self, count):
        deadline = time.monotonic() + 10
        while True:
            listed = self._pactl("list", "short", "sink-inputs").stdout
            if len(listed.splitlines()) >= count:
                return
            if time.monotonic() > deadline:
                raise RuntimeError("only %r playing into the sink" % listed)
            time.sleep(0.02)

    # -- use ---------------------------------------------------------------------------------

    def client_env(self):
        return dict(self._client_env)

    def play_tone(self, frequency, seconds=60.0, amplitude=12000):
        """Plays a sine into the sink and returns once the stream is attached."""
        path = os.path.join(self.base, "tone-%g-%d.raw" % (frequency, len(self.players)))
        with open(path, "wb") as f:
            f.write(wavcheck.to_s16le(wavcheck.sine_samples(frequency, seconds, RATE, amplitude)))
        before = len(self._pactl("list", "short", "sink-inputs").stdout.splitlines())
        # The keeper holds the sink's latency low; the tone itself gets room to ride out a busy
        # machine, or its own underruns would show as breaks in the recording.
        self.players.append(self._pacat(path, latency_ms=250))
        self._wait_for_sink_inputs(before + 1)
        return self.players[-1]

    def kill_server(self, sig=signal.SIGKILL):
        """Ends the daemon the way a crash (or an administrator) would, and reaps it."""
        self.daemon.send_signal(sig)
        self.daemon.wait(timeout=10)

    def freeze_server(self):
        self.daemon.send_signal(signal.SIGSTOP)

    def log_text(self):
        try:
            with open(self.log_path, errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    # -- tear-down ---------------------------------------------------------------------------

    def stop(self):
        """Safe to call at any point, also after a failed start, a kill or a freeze, and twice."""
        if self.daemon is not None and self.daemon.poll() is None:
            self.daemon.send_signal(signal.SIGCONT)  # a frozen server could not let clients go
        for client in self.players + [self.keeper]:
            end_process(client)
        self.players = []
        self.keeper = None
        if self.daemon is not None and self.daemon.poll() is None:
            asked = subprocess.run(["pulseaudio", "--kill"], env=self._daemon_env,
                                   stdin=subprocess.DEVNULL, capture_output=True, timeout=10)
            end_process(self.daemon, None if asked.returncode == 0 else signal.SIGTERM)
        self.daemon = None
        if self.base is not None:
            shutil.rmtree(self.base, ignore_errors=True)
            self.base = None


BACKENDS = {"pulseaudio": PulseAudioServer}


def make_server(kind="pulseaudio"):
    return BACKENDS[kind]()


def available(kind="pulseaudio"):
    needed = {"pulseaudio": ("pulseaudio", "pactl", "pacat")}[kind]
    return all(shutil.which(tool) for tool in needed)
