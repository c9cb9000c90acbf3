"""An interactive bash in a private tmux pane, for what only a shell shows: job control, what a
program leaves in the input, the modes it leaves the terminal in."""

import os
import shlex
import time

from tmux_screen import Screen

PROMPT = "$ "


class ShellScreen(Screen):
    def __init__(self, env, cwd, width=100, height=30):
        env = dict(env, PS1=PROMPT, HISTFILE="/dev/null")
        super().__init__("bash --norc --noprofile -i", env, cwd, width, height)
        self.cwd = cwd
        self.wait_for(lambda lines: self.prompts(lines) >= 1, 10, "the first prompt")

    @staticmethod
    def prompts(lines):
        return sum(1 for line in lines if line.startswith(PROMPT))

    def keys(self, *names):
        """tmux key names: C-z, C-s, Enter."""
        self._tmux("send-keys", *names)

    def run(self, command):
        """Types command and Enter into the shell."""
        self.type(command)
        self.keys("Enter")

    def run_and_wait(self, command, timeout=10):
        """Runs a short command and waits for the prompt after it."""
        before = self.prompts(self.text())
        self.run(command)
        return self.wait_for(lambda lines: self.prompts(lines) > before, timeout,
                             "the prompt after %r" % command)

    def modes(self, name):
        """The terminal's modes as a command run from this shell finds them (stty -g)."""
        path = os.path.join(self.cwd, name)
        self.run_and_wait("stty -g > %s" % shlex.quote(path))
        deadline = time.monotonic() + 10
        while True:
            with open(path) as f:
                text = f.read().strip()
            if text or time.monotonic() > deadline:
                return text
            time.sleep(0.05)
