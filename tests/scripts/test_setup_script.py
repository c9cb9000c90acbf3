"""scripts/setup.sh as a newcomer meets it: one line a step, nothing when there is nothing to do,
the errors of a failed build shown. Run on a copy of the scripts beside a project of one C file, so
that the suite's own build is never touched."""

import os
import shutil
import subprocess
import tempfile
import unittest

SCRIPTS = os.environ["SCRIPTS_DIR"]

PROJECT = """cmake_minimum_required(VERSION 3.16)
project(mini C)
set(GRABBERS_SANITIZE "" CACHE STRING "")
option(GRABBERS_WERROR "" OFF)
add_compile_options(-Wall)
if(GRABBERS_WERROR)
  add_compile_options(-Werror)
endif()
add_executable(mini mini.c)
"""
CLEAN = "int main(void) { return 0; }\n"
WARNED = "int main(void) { int unused; return 0; }\n"

CONFIGURING = "setup: configuring build/ (log: build/setup.log)"
BUILDING = "setup: building in build/ (log: build/setup.log)"


class SetupSteps(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="grabbers-setup-")
        self.addCleanup(shutil.rmtree, self.root, True)
        shutil.copytree(SCRIPTS, os.path.join(self.root, "scripts"))
        with open(os.path.join(self.root, "CMakeLists.txt"), "w") as f:
            f.write(PROJECT)

    def source(self, text):
        path = os.path.join(self.root, "mini.c")
        with open(path, "w") as f:
            f.write(text)

    def setup(self, *args, ci=False):
        env = dict(os.environ)
        env.pop("CI", None)
        if ci:
            env["CI"] = "true"
        return subprocess.run([os.path.join(self.root, "scripts", "setup.sh")] + list(args),
                              cwd=self.root, env=env, capture_output=True, text=True,
                              timeout=240)

    def test_one_line_a_step_and_none_when_nothing_is_to_do(self):
        # (what, the source, setup's arguments, with CI set, exit status, its lines)
        cases = [
            ("first run", CLEAN, (), False, 0, [CONFIGURING, BUILDING]),
            ("up to date", None, (), False, 0, []),
            ("again, as the tests set it up", None, ("--test",), False, 0, [CONFIGURING]),
            ("up to date for the tests", None, ("--test",), False, 0, []),
            ("a source changed", CLEAN, ("--test",), False, 0, [BUILDING]),
            ("a warning, outside CI", WARNED, ("--test",), False, 0, [BUILDING]),
        ]
        for what, text, args, ci, status, lines in cases:
            with self.subTest(what):
                if text is not None:
                    self.source(text)
                result = self.setup(*args, ci=ci)
                self.assertEqual(status, result.returncode, result.stderr)
                self.assertEqual(lines, result.stderr.splitlines())
                self.assertEqual("", result.stdout)
        self.assertTrue(os.path.exists(os.path.join(self.root, "build", "mini")))

    def test_a_failed_build_shows_its_errors(self):
        # In CI the tests' builds take warnings for errors.
        self.source(WARNED)
        result = self.setup("--test", ci=True)
        self.assertEqual(1, result.returncode)
        lines = result.stderr.splitlines()
        self.assertEqual([CONFIGURING, BUILDING], lines[:2])
        self.assertEqual("setup: building build failed; the errors from its log "
                         "(build/setup.log):", lines[2])
        self.assertTrue(any("error: unused variable" in line for line in lines[3:]),
                        result.stderr)


if __name__ == "__main__":
    unittest.main()
