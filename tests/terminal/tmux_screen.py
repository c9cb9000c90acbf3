"""A real terminal for a test: a private tmux server running one command in a pane of known size,
read back as the screen a person would see."""

import os
import shlex
import shutil
import subprocess
import tempfile
import time


_stop_at_last_written = True


class Screen:
    def __init__(self, command, env, cwd, width=100, height=24):
        self.folder = tempfile.mkdtemp(prefix="tmux-")
        self.socket = os.path.join(self.folder, "socket")
        self.env = dict(env, TERM="xterm")
        # tmux passes only part of its environment on to the pane: name every variable outright.
        exports = " ".join("%s=%s" % (k, shlex.quote(v)) for k, v in sorted(self.env.items())
                           if k.isidentifier())
        script = "cd %s && env -i %s %s; echo EXIT=$?; sleep 600" % (
            shlex.quote(cwd), exports, command)
        self._tmux("new-session", "-d", "-x", str(width), "-y", str(height), "sh", "-c", script)

    def _tmux(self, *args):
        return subprocess.run(["tmux", "-S", self.socket, "-f", "/dev/null"] + list(args),
                              env=self.env, stdin=subprocess.DEVNULL, capture_output=True,
                              text=True, timeout=10, check=True).stdout

    def text(self):
        """The screen, one string per line, trailing blanks kept as written."""
        global _stop_at_last_written
        # Since tmux 3.4, -N keeps every cell tmux allocated for a line (a quarter, half or all of
        # the width), so "ab " comes back as 25 characters in a 100-column pane; -T, new in 3.4,
        # stops at the last cell written. Older tmux has no -T, and there -N alone stops there.
        if _stop_at_last_written:
            try:
                return self._tmux("capture-pane", "-p", "-N", "-T").split("\n")
            except subprocess.CalledProcessError as error:
                if "unknown flag" not in error.stderr:
                    raise
                _stop_at_last_written = False
        return self._tmux("capture-pane", "-p", "-N").split("\n")

    def wait_for(self, predicate, timeout, what):
        deadline = time.monotonic() + timeout
        while True:
            lines = self.text()
            if predicate(lines):
                return lines
            if time.monotonic() > deadline:
                raise AssertionError("screen never showed %s:\n%s" % (what, "\n".join(lines)))
            time.sleep(0.05)

    def type(self, *keys):
        self._tmux("send-keys", "-l", *keys)

    def close(self):
        subprocess.run(["tmux", "-S", self.socket, "kill-server"], stdin=subprocess.DEVNULL,
                       capture_output=True, timeout=10)
        shutil.rmtree(self.folder, ignore_errors=True)


def exit_status(lines):
    for line in lines:
        if line.startswith("EXIT="):
            return int(line[5:])
    return None
