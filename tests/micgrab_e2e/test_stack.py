"""Whether this system's audio stack can work at all: OpenAL reaches the private server and opens
its microphone. Every other test of the stack needs this one (ctest fixtures), so where a release's
own libraries do not work together the run fails with one line that says which and how, instead of
each test failing on "cannot open the default capture device"."""

import re
import shutil
import subprocess
import tempfile
import unittest

from micgrab_run import STACKS, micgrab_path, stack_name


def package_of(path):
    """'package version' of the Debian package that holds path, or None."""
    # A merged /usr names a file by a path its package may not list: then by its name alone.
    for pattern in (path, "*/" + path.rsplit("/", 1)[-1]):
        owner = subprocess.run(["dpkg-query", "-S", pattern], capture_output=True, text=True,
                               timeout=30)
        if owner.returncode == 0:
            break
    else:
        return None
    package = owner.stdout.split(":")[0].strip()
    version = subprocess.run(["dpkg-query", "-W", "-f=${Version}", package],
                             capture_output=True, text=True, timeout=30).stdout.strip()
    return ("%s %s" % (package, version)).strip()


def load_failures(log):
    """One text for each library OpenAL's log says it failed to load, naming the packages of the
    files the loader's error names."""
    failures = []
    for library, error in re.findall(r"\(WW\) Failed to load (\S+): (.*)", log):
        packages = [p for p in (package_of(path) for path in
                                re.findall(r"(/[^\s:]+\.so[.\d]*)", error)) if p]
        failures.append("%s: %s%s" % (library, error.strip(),
                                      " (%s)" % ", ".join(packages) if packages else ""))
    return failures


class AudioStack(unittest.TestCase):
    # Not a ServerTestCase: that one reads the backend OpenAL picked before any test runs.
    def test_openal_opens_the_servers_microphone(self):
        kind = stack_name()
        if not STACKS[kind].available():
            self.skipTest("no %s installed" % kind)
        server = STACKS[kind].server()
        self.addCleanup(server.stop)
        server.start()
        env = server.client_env()
        env["ALSOFT_LOGLEVEL"] = "2"  # warnings: a library it could not load is one
        folder = tempfile.mkdtemp(prefix="micgrab-stack-")
        self.addCleanup(shutil.rmtree, folder, True)
        # Standard input at its end: the device is opened, nothing is recorded.
        result = subprocess.run([micgrab_path()], env=env, cwd=folder, stdin=subprocess.DEVNULL,
                                capture_output=True, text=True, timeout=60)
        if result.returncode == 0:
            return
        failures = load_failures(result.stderr)
        if failures:
            self.fail("this release's audio libraries do not work together: OpenAL Soft (%s) "
                      "could not load %s" % (package_of(libopenal_path()) or "libopenal",
                                            "; ".join(failures)))
        self.fail("micgrab could not open the %s server's microphone: %s" % (
            kind, " | ".join(result.stderr.strip().splitlines()[-3:])))


def libopenal_path():
    found = subprocess.run(["ldd", micgrab_path()], capture_output=True, text=True, timeout=30)
    match = re.search(r"libopenal\.so\S* => (\S+)", found.stdout)
    return match.group(1) if match else "libopenal.so.1"


if __name__ == "__main__":
    unittest.main()
