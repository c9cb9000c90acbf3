"""A private PipeWire with one virtual microphone, the same kind of AudioServer as PulseAudioServer.

PipeWire is what current desktops run: the graph daemon (pipewire), its session manager
(wireplumber) and the PulseAudio-compatible server (pipewire-pulse) that OpenAL's pulse backend
talks to. All three, and the session bus wireplumber refuses to run without, are started here in
folders of their own, so instances can run side by side under ctest -j and nothing reaches a
system-wide or per-user server or bus.

The microphone is the monitor of a null sink declared in the daemon's configuration (not loaded
through pipewire-pulse), so it stays when pipewire-pulse is killed.
"""

import json
import os
import shutil
import signal
import subprocess
import time
import wave

import pulse
from processes import die_with_parent, end_process, sound_priority_prefix
import wavcheck

RATE = wavcheck.RATE
SINK = "micgrab_e2e"
SINK_DESCRIPTION = "micgrab e2e sink"
# The graph's cycle, in frames at its 48 kHz clock, fixed (a client cannot ask it smaller):
# PipeWire's usual largest, 2048 (43 ms, 941 frames here), which with the priorities below rides
# out a loaded virtual machine. Not more: a late cycle is handed over together with the next, and
# two cycles of 4096 (1882 frames each) on top of a block that has just not been taken overflow the
# recorder's 4410-frame device buffer, which no desktop's graph would do to it (measured: 4096
# made the stalled-disk tests report lost sound under load).
QUANTUM = 2048

# Started in this order, stopped in the reverse one: each needs the one before it.
DAEMONS = ("pipewire", "wireplumber", "pipewire-pulse")
TOOLS = DAEMONS + ("dbus-daemon", "pw-play", "pw-dump", "pw-cli", "pactl")
# The daemons the sound passes through (wireplumber only sets up the links).
URGENT = ("pipewire", "pipewire-pulse")

_SINK_CONF = """\
context.properties = {
    default.clock.min-quantum = %d
    default.clock.quantum     = %d
    default.clock.max-quantum = %d
}
context.objects = [
    { factory = adapter
      args = {
          factory.name     = support.null-audio-sink
          node.name        = "%s"
          node.description = "%s"
          media.class      = Audio/Sink
          audio.position   = [ MONO ]
          audio.rate       = %d
          object.linger    = true
      }
    }
]
""" % ((QUANTUM,) * 3 + (SINK, SINK_DESCRIPTION, RATE))

# wireplumber merges the fragments of XDG_CONFIG_HOME/wireplumber/bluetooth.lua.d with its own
# (same-named files replace, the rest run in name order), so this one runs after
# 50-bluez-config.lua has turned the bluetooth monitor on. The monitor is what loads the logind
# module, and that makes wireplumber exit at start where logind's /run/systemd folders are not
# there (a root without systemd, a container). With no system bus here it finds nothing anyway.
_NO_BLUETOOTH_LUA = "bluez_monitor.enabled = false\n"


def available():
    return all(shutil.which(tool) for tool in TOOLS)


# The daemons give realtime priority only to the graph's data threads; the rest of pipewire-pulse,
# which hands captured sound on to its clients, and of pw-play, which reads the tone, run as
# ordinary threads, and on a loaded machine those wait for a processor longer than a cycle now and
# then; so they start at processes.sound_priority_prefix(). With the longer cycle alone a break
# was still seen at the start of a capture; with both, none.


def _spawn(argv, env, log_path, urgent=False):
    """A daemon or player in a session of its own (so a ctest timeout's signal to the test's
    group does not reach it first), reading nothing and dying with the test process. SIGKILL,
    because a frozen (stopped) daemon would hold any other signal until it is continued.
    urgent: it carries the sound, and starts at the priority sound_priority_prefix allows."""
    if urgent:
        argv = sound_priority_prefix() + argv
    with open(log_path, "ab") as log:
        return subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL, stdout=log, stderr=log,
                                start_new_session=True,
                                preexec_fn=die_with_parent(signal.SIGKILL))


class PipeWireServer(pulse.AudioServer):
    device_name = "Monitor of " + SINK_DESCRIPTION
    folder_prefix = "pw-e2e-"
    # ALSOFT_DRIVERS for the clients, or None: OpenAL's own pick, as on a desktop.
    openal_drivers = None

    def __init__(self):
        self.base = None
        self.bus = None
        self.daemons = {}
        self.players = []

    # -- set-up ------------------------------------------------------------------------------

    def _start(self):
        folders = pulse._private_folders(self.base)
        run = folders["XDG_RUNTIME_DIR"]
        self.socket = os.path.join(run, "pulse", "native")
        conf_dir = os.path.join(folders["XDG_CONFIG_HOME"], "pipewire", "pipewire.conf.d")
        os.makedirs(conf_dir)
        with open(os.path.join(conf_dir, "micgrab-e2e-sink.conf"), "w") as f:
            f.write(_SINK_CONF)
        bluetooth_dir = os.path.join(folders["XDG_CONFIG_HOME"], "wireplumber", "bluetooth.lua.d")
        os.makedirs(bluetooth_dir)
        with open(os.path.join(bluetooth_dir, "60-micgrab-e2e-no-bluetooth.lua"), "w") as f:
            f.write(_NO_BLUETOOTH_LUA)
        client_conf = os.path.join(self.base, "client.conf")
        with open(client_conf, "w") as f:
            f.write("autospawn = no\n")

        env = pulse._clean_environment()
        for name in ("PIPEWIRE_RUNTIME_DIR", "PIPEWIRE_CONFIG_DIR", "PIPEWIRE_CONFIG_NAME",
                     "PIPEWIRE_CONFIG_PREFIX", "PIPEWIRE_NODE", "PIPEWIRE_PROPS",
                     "PIPEWIRE_DEBUG", "WIREPLUMBER_CONFIG_DIR", "WIREPLUMBER_CONFIG_FILE",
                     "DBUS_SYSTEM_BUS_ADDRESS"):
            env.pop(name, None)
        env.update(folders)
        # wireplumber looks for bluez and logind on the system bus: point it at none at all.
        env["DBUS_SYSTEM_BUS_ADDRESS"] = "unix:path=" + os.path.join(self.base, "no-system-bus")
        env["PULSE_CLIENTCONFIG"] = client_conf

        self.bus = self._start_bus(env, os.path.join(run, "bus"))
        self._daemon_env = dict(env, DBUS_SESSION_BUS_ADDRESS=self.bus_address)
        # What a desktop session gives its programs: the runtime folder (both servers' sockets)
        # and the session bus, no server named; OpenAL picks its backend by itself.
        self._client_env = dict(self._daemon_env)
        if self.openal_drivers:
            self._client_env["ALSOFT_DRIVERS"] = self.openal_drivers
        # pactl is pointed at the socket: left to find it, libpulse makes the runtime folder's
        # pulse/ itself, and one made while pipewire-pulse starts makes that fail ("File exists").
        self._tool_env = dict(self._daemon_env, PULSE_SERVER="unix:" + self.socket)

        for name in DAEMONS:
            self.daemons[name] = _spawn([name], self._daemon_env, self.log_path(name),
                                        urgent=name in URGENT)
            if name == "pipewire":
                # The others connect to its socket once, at start-up: it has to be there first.
                socket = os.path.join(run, "pipewire-0")
                self._retry("pipewire's socket", lambda: os.path.exists(socket))
        self._retry("pipewire-pulse to answer", lambda: self._pactl("info", check=False))
        self._retry("the null sink to appear",
                    lambda: self._sink_index() is not None)
        # Right after start-up pipewire-pulse can answer "Not supported" until wireplumber has
        # set up the default-device metadata.
        self._retry("the default source to be set", self._set_default_source)

    def _start_bus(self, env, path):
        self.bus_address = "unix:path=" + path
        bus = _spawn(["dbus-daemon", "--session", "--nofork", "--nopidfile", "--nosyslog",
                      "--address=" + self.bus_address],
                     env, os.path.join(self.base, "dbus.log"))
        deadline = time.monotonic() + 10
        while not os.path.exists(path):
            if bus.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError("dbus-daemon did not start:\n" + self._read(
                    os.path.join(self.base, "dbus.log")))
            time.sleep(0.01)
        return bus

    def _retry(self, what, attempt, timeout=15):
        deadline = time.monotonic() + timeout
        while True:
            result = attempt()
            if result is True or (hasattr(result, "returncode") and result.returncode == 0):
                return
            for name, daemon in self.daemons.items():
                if daemon.poll() is not None:
                    raise RuntimeError("%s exited with %s while waiting for %s:\n%s"
                                       % (name, daemon.returncode, what, self.log_text()))
            if time.monotonic() > deadline:
                raise RuntimeError("timed out waiting for %s:\n%s" % (what, self.log_text()))
            time.sleep(0.05)

    def _pactl_env(self):
        return self._tool_env

    def _listed(self, kind):
        """Rows of `pactl list short kind`, each split on tabs."""
        out = self._pactl("list", "short", kind, check=False).stdout
        return [line.split("\t") for line in out.splitlines() if line.strip()]

    def _sink_index(self):
        for row in self._listed("sinks"):
            if len(row) > 1 and row[1] == SINK:
                return row[0]
        return None

    def _set_default_source(self):
        if self._pactl("set-default-source", SINK + ".monitor", check=False).returncode != 0:
            return False
        return self._pactl("get-default-source", check=False).stdout.strip() == SINK + ".monitor"

    # -- use ---------------------------------------------------------------------------------

    def client_env(self):
        return dict(self._client_env)

    def play_tone(self, frequency, seconds=60.0, amplitude=12000):
        """Plays a sine into the sink and returns once the stream is linked to it."""
        path = os.path.join(self.base, "tone-%g-%d.wav" % (frequency, len(self.players)))
        with wave.open(path, "wb") as w:
            w.setnchannels(1)
            w.setsampwidth(2)
            w.setframerate(RATE)
            w.writeframes(wavcheck.to_s16le(
                wavcheck.sine_samples(frequency, seconds, RATE, amplitude)))
        sink = self._sink_index()
        before = {row[0] for row in self._listed("sink-inputs")}
        # pw-play straight into the graph: pacat through pipewire-pulse was seen to break the
        # tone itself now and then, which would be blamed on the recorder.
        player = _spawn(["pw-play", "--target", SINK, path], self._client_env,
                        self.log_path("pw-play"), urgent=True)
        self.players.append(player)

        def linked():
            if player.poll() is not None:
                raise RuntimeError("pw-play exited with %s:\n%s"
                                   % (player.returncode, self._read(self.log_path("pw-play"))))
            return any(len(row) > 1 and row[0] not in before and row[1] == sink
                       for row in self._listed("sink-inputs"))
        self._retry("the tone to play into the sink", linked)
        return player

    def remove_sink(self):
        """Takes the sink (so its monitor, the microphone) out of the graph, as an unplugged
        device leaves it."""
        dump = subprocess.run(["pw-dump"], env=self._client_env, stdin=subprocess.DEVNULL,
                              capture_output=True, text=True, timeout=10, check=True)
        ids = [o["id"] for o in json.loads(dump.stdout)
               if o.get("type") == "PipeWire:Interface:Node"
               and o.get("info", {}).get("props", {}).get("node.name") == SINK]
        if len(ids) != 1:
            raise RuntimeError("expected one node named %s, found %s" % (SINK, ids))
        subprocess.run(["pw-cli", "destroy", str(ids[0])], env=self._client_env,
                       stdin=subprocess.DEVNULL, capture_output=True, timeout=10, check=True)

    def kill_server(self, sig=signal.SIGKILL, which="pipewire-pulse"):
        """Ends a daemon the way a crash (or an administrator) would, and reaps it. By default
        the one clients are connected to; "pipewire" takes the whole graph away under it."""
        daemon = self.daemons[which]
        daemon.send_signal(sig)
        daemon.wait(timeout=10)

    def freeze_server(self, which="pipewire-pulse"):
        """Stops a daemon without ending it, as a hung server would be; stop() still works."""
        self.daemons[which].send_signal(signal.SIGSTOP)

    def log_path(self, name):
        return os.path.join(self.base, name + ".log")

    @staticmethod
    def _read(path):
        try:
            with open(path, errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def log_text(self):
        return "".join("--- %s\n%s" % (name, self._read(self.log_path(name)))
                       for name in DAEMONS + ("pw-play",))

    # -- tear-down ---------------------------------------------------------------------------

    def stop(self):
        """Safe to call at any point, also after a failed start, a kill or a freeze, and twice."""
        for daemon in self.daemons.values():
            if daemon.poll() is None:
                daemon.send_signal(signal.SIGCONT)  # a frozen daemon could not let clients go
        for player in self.players:
            end_process(player)
        self.players = []
        for name in reversed(DAEMONS):
            end_process(self.daemons.pop(name, None))
        self.daemons = {}
        end_process(self.bus)
        self.bus = None
        if self.base is not None:
            shutil.rmtree(self.base, ignore_errors=True)
            self.base = None


class PipeWirePulseServer(PipeWireServer):
    """The same stack, with OpenAL held to its pulse backend (through pipewire-pulse), as
    ALSOFT_DRIVERS=pulse or an OpenAL without a PipeWire backend does."""
    openal_drivers = "pulse"
