"""The leftover check of scripts/test.sh: whatever a test leaves in the run's TMPDIR fails the run.

test.sh itself sets up, builds and runs the whole suite, so only its check is run here: the
command that lists what is left in the run's folder, taken from the script as it is and run by
bash on a folder holding one of each kind of thing a test can leave behind.
"""

import os
import re
import socket
import subprocess
import tempfile
import unittest

TEST_SCRIPT = os.environ["TEST_SCRIPT"]


def leftover_check():
    """The line of test.sh that lists what is left in "$scratch"."""
    with open(TEST_SCRIPT) as script:
        lines = [line.strip() for line in script if re.match(r'\s*left=\$\(find "\$scratch"', line)]
    if len(lines) != 1:
        raise AssertionError("%s has %d lines listing what is left in $scratch, not one"
                             % (TEST_SCRIPT, len(lines)))
    return lines[0]


def left_in(folder):
    listed = subprocess.run(
        ["bash", "-c", 'set -euo pipefail; scratch=$1; %s; printf "%%s" "$left"'
         % leftover_check(), "check", folder],
        capture_output=True, text=True, check=True)
    return sorted(filter(None, listed.stdout.split("\n")))


class LeftoverCheck(unittest.TestCase):
    def setUp(self):
        scratch = tempfile.TemporaryDirectory(prefix="leftovers-")
        self.addCleanup(scratch.cleanup)
        self.folder = scratch.name

    def test_every_kind_of_leftover_is_named(self):
        def make_file(path):
            open(path, "w").close()

        def make_tree(path):
            os.makedirs(os.path.join(path, "run", "pulse"))

        def make_socket(path):
            listening = socket.socket(socket.AF_UNIX)
            listening.bind(path)
            listening.close()

        cases = [
            ("a file", "Capture.wav", make_file),
            ("a hidden file", ".Xauthority-test", make_file),
            ("an empty folder", "camgrab-abc123", os.mkdir),
            ("a folder with folders in it", "pulse-server", make_tree),
            ("a dangling symbolic link", "dangling", lambda path: os.symlink("nowhere", path)),
            ("a FIFO", "fifo", os.mkfifo),
            ("a socket", "native", make_socket),
        ]
        for what, name, make in cases:
            with self.subTest(what):
                folder = tempfile.mkdtemp(dir=self.folder)
                make(os.path.join(folder, name))
                self.assertEqual(left_in(folder), [name])

    def test_an_empty_folder_passes(self):
        self.assertEqual(left_in(self.folder), [])


if __name__ == "__main__":
    unittest.main()
