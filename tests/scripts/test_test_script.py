"""The leftover check of scripts/test.sh: whatever a test leaves in the run's TMPDIR fails the run.

test.sh itself sets up, builds and runs the whole suite, so its check is run here alone: the
command that lists what is left in the run's folder, taken from the script as it is and run by
bash on a folder holding one of each kind of thing a test can leave behind. And the script as a
whole, from a copy beside a set-up script and a ctest that do nothing, must leave no folder of
its own behind either.
"""

import os
import re
import shutil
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


class ScratchFolders(unittest.TestCase):
    def test_a_run_leaves_no_folder_of_its_own(self):
        fake = tempfile.TemporaryDirectory(prefix="test-script-")
        self.addCleanup(fake.cleanup)
        root, tmp, tools = (os.path.join(fake.name, name) for name in ("root", "tmp", "tools"))
        for folder in (os.path.join(root, "scripts"), os.path.join(root, "build"), tmp, tools):
            os.makedirs(folder)
        shutil.copy(TEST_SCRIPT, os.path.join(root, "scripts", "test.sh"))
        for path in (os.path.join(root, "scripts", "setup.sh"), os.path.join(tools, "ctest")):
            with open(path, "w") as stub:
                stub.write("#!/bin/sh\nexit 0\n")
            os.chmod(path, 0o755)
        for options in ([], ["--sanitize"]):
            if options:
                for build in ("build-asan", "build-tsan"):
                    os.makedirs(os.path.join(root, build), exist_ok=True)
            with self.subTest(options=options):
                env = dict(os.environ, TMPDIR=tmp, PATH=tools + os.pathsep + os.environ["PATH"])
                run = subprocess.run(["bash", os.path.join(root, "scripts", "test.sh")] + options,
                                     env=env, capture_output=True, text=True, timeout=60)
                self.assertEqual(run.returncode, 0, run.stderr)
                self.assertEqual(os.listdir(tmp), [], run.stderr)


if __name__ == "__main__":
    unittest.main()
