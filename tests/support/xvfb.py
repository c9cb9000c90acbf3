"""A private X server for tests that open real windows, and the few ways tests touch a window.

Each Xvfb picks its own free display number (-displayfd), so test processes run side by side.
The server dies with the process that started it, even when that process is killed.
"""

import atexit
import os
import select
import shutil
import signal
import struct
import subprocess
import tempfile
import time

from processes import die_with_parent, end_process

POLL_SECONDS = 0.05


def wait_for(condition, timeout, what):
    """Polls condition until it returns something true, which is returned."""
    deadline = time.monotonic() + timeout
    while True:
        result = condition()
        if result:
            return result
        if time.monotonic() > deadline:
            raise TimeoutError(f"gave up waiting for {what} after {timeout} s")
        time.sleep(POLL_SECONDS)


class Image:
    """An RGB screenshot: pixel(x, y) gives (r, g, b)."""

    def __init__(self, width, height, data):
        self.width, self.height, self.data = width, height, data

    def pixel(self, x, y):
        i = (y * self.width + x) * 3
        return tuple(self.data[i:i + 3])

    def find(self, rgb):
        """(x, y) of the first pixel, in row order, of exactly that colour, or None."""
        pattern = bytes(rgb)
        i = self.data.find(pattern)
        while i >= 0 and i % 3:
            i = self.data.find(pattern, i + 1)
        return None if i < 0 else ((i // 3) % self.width, (i // 3) // self.width)


def write_xauthority(path, cookie):
    """An X authority file holding cookie (MIT-MAGIC-COOKIE-1) for any display on any host."""
    def field(data):
        return struct.pack(">H", len(data)) + data
    family_wild = 0xFFFF
    with open(path, "wb") as authority:
        authority.write(struct.pack(">H", family_wild) + field(b"") + field(b"")
                        + field(b"MIT-MAGIC-COOKIE-1") + field(cookie))


class Xvfb:
    def __init__(self, width=1600, height=1200, cookie=None, shared_memory=True):
        """With cookie (16 bytes), only clients that present it may connect; without
        shared_memory, the server has no MIT-SHM, as a display on another machine has not
        (ffmpeg's screenshots hang then)."""
        self.size = (width, height)
        self.cookie = cookie
        self.shared_memory = shared_memory
        self.process = None
        self.display = None
        self.folder = None
        self.env = None

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    def start(self):
        self.folder = tempfile.mkdtemp(prefix="xvfb-")
        runtime = os.path.join(self.folder, "runtime")
        os.mkdir(runtime, 0o700)
        atexit.register(self.stop)
        access = []
        if self.cookie is not None:
            authority = os.path.join(self.folder, "xauthority")
            write_xauthority(authority, self.cookie)
            access = ["-auth", authority]
        if not self.shared_memory:
            access += ["-extension", "MIT-SHM"]
        read_end, write_end = os.pipe()
        try:
            with open(os.path.join(self.folder, "xvfb.log"), "wb") as log:
                self.process = subprocess.Popen(
                    # -noreset: with no window manager, the server resets whenever its last
                    # client leaves, and refuses whoever connects meanwhile (a display check that
                    # disconnects again is enough to set that off).
                    ["Xvfb", "-displayfd", str(write_end), "-noreset"] + access + [
                     "-screen", "0", "%dx%dx24" % self.size, "-nolisten", "tcp"],
                    pass_fds=(write_end,), stdin=subprocess.DEVNULL, stdout=log, stderr=log,
                    preexec_fn=die_with_parent(signal.SIGKILL))
            os.close(write_end)
            write_end = None
            number = b""
            while not number.endswith(b"\n"):
                ready, _, _ = select.select([read_end], [], [], 10)
                chunk = os.read(read_end, 16) if ready else b""
                if not chunk:
                    raise RuntimeError("Xvfb did not report its display: " + self.log())
                number += chunk
        except BaseException:
            self.stop()
            raise
        finally:
            os.close(read_end)
            if write_end is not None:
                os.close(write_end)
        self.display = ":" + number.decode().strip()
        self.env = dict(os.environ, DISPLAY=self.display, XDG_RUNTIME_DIR=runtime)
        if self.cookie is not None:
            self.env["XAUTHORITY"] = authority
        # Either would make the GUI library look somewhere other than this server.
        for name in ("QT_QPA_PLATFORM", "WAYLAND_DISPLAY"):
            self.env.pop(name, None)
        return self

    def log(self):
        try:
            with open(os.path.join(self.folder, "xvfb.log"), errors="replace") as log:
                return log.read()
        except OSError:
            return ""

    def stop(self):
        end_process(self.process)
        self.process = None
        if self.folder is not None:
            shutil.rmtree(self.folder, ignore_errors=True)
            self.folder = None

    def _tool(self, *args):
        done = subprocess.run(args, env=self.env, capture_output=True, text=True)
        if done.returncode != 0:
            raise RuntimeError("%s failed (status %d): %s"
                               % (" ".join(args), done.returncode, done.stderr.strip()))
        return done.stdout

    def windows(self, name, visible_only=False, pid=None):
        """Ids of the windows whose whole title is name (a regular expression), of one process
        when pid is given."""
        found = subprocess.run(["xdotool", "search"] + (["--onlyvisible"] if visible_only else [])
                               + (["--all", "--pid", str(pid)] if pid is not None else [])
                               + ["--name", "^%s$" % name], env=self.env,
                               capture_output=True, text=True)
        return [int(line) for line in found.stdout.split()]

    def exists(self, window):
        return subprocess.run(["xdotool", "getwindowname", str(window)], env=self.env,
                              capture_output=True).returncode == 0

    def visible_windows(self):
        return set(self.windows(".*", visible_only=True))

    def find_window(self, name, timeout=10, process=None):
        """Waits for a window titled name; with a process, fails early if it ends first."""
        def look():
            if process is not None and process.poll() is not None:
                raise RuntimeError("the program ended (status %s) before its window appeared"
                                   % process.returncode)
            # By pid: the window of a program that has just ended can linger for a moment.
            ids = self.windows(name, pid=process.pid if process is not None else None)
            return ids[-1] if ids else None
        return wait_for(look, timeout, "window " + name)

    def geometry(self, window):
        """(x, y, width, height) of the window on the screen."""
        values = dict(line.split("=", 1) for line in
                      self._tool("xdotool", "getwindowgeometry", "--shell", str(window)).split())
        return tuple(int(values[k]) for k in ("X", "Y", "WIDTH", "HEIGHT"))

    def click(self, window, x, y, button=1):
        """Clicks at (x, y) in the window's own coordinates."""
        self._tool("xdotool", "mousemove", "--window", str(window), str(x), str(y),
                   "click", str(button))

    def move(self, window, x, y):
        self._tool("xdotool", "mousemove", "--window", str(window), str(x), str(y))

    def key(self, window, *keys):
        """Sends keys to the window; with window None, to whatever has the focus."""
        target = ["--window", str(window)] if window is not None else []
        try:
            self._tool("xdotool", "key", *target, *keys)
        except RuntimeError as error:
            # A key that ends the program can take the window away between its press and its
            # release, which xdotool, slowed by a busy machine, then sends to no window.
            if window is None or "BadWindow" not in str(error) or self.exists(window):
                raise
        # A key that ends the program takes its window with it, and xdotool's release can go
        # astray: the server would then hold the key down and autorepeat it into the next window.
        self._tool("xdotool", "keyup", *keys)

    def screenshot(self, x, y, width, height):
        raw = subprocess.run(
            ["ffmpeg", "-nostdin", "-loglevel", "error", "-f", "x11grab", "-draw_mouse", "0",
             "-video_size", "%dx%d" % (width, height), "-i", "%s+%d,%d" % (self.display, x, y),
             "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "rgb24", "-"],
            env=self.env, check=True, capture_output=True).stdout
        if len(raw) != width * height * 3:
            raise RuntimeError("screenshot has %d bytes, not %d" % (len(raw), width * height * 3))
        return Image(width, height, raw)

    def close_window(self, window, helper=None):
        """Asks the window to close as a window manager would (WM_DELETE_WINDOW)."""
        helper = helper or os.environ["SEND_WM_DELETE"]
        self._tool(helper, str(window))
