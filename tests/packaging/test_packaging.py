"""The Debian package, the install tree and the man pages, as built from this build tree.

Run through CTest (label "packaging"), which sets BUILD_DIR, MAN_SOURCE_DIR, CMAKE, CPACK,
PACKAGE_NAME, PROJECT_VERSION, MICGRAB and CAMGRAB.
"""

import gzip
import os
import re
import shutil
import stat
import subprocess
import tempfile
import unittest

BUILD_DIR = os.environ["BUILD_DIR"]
MAN_SOURCE_DIR = os.environ["MAN_SOURCE_DIR"]
CMAKE = os.environ.get("CMAKE", "cmake")
CPACK = os.environ.get("CPACK", "cpack")
PACKAGE_NAME = os.environ["PACKAGE_NAME"]
PROJECT_VERSION = os.environ["PROJECT_VERSION"]
PROGRAMS = {"micgrab": os.environ["MICGRAB"], "camgrab": os.environ["CAMGRAB"]}
MAN_PAGES = {name: name + ".1" for name in PROGRAMS}

# Runtime libraries that Depends must name, by the start of their Debian package names.
REQUIRED_DEPENDS = ("libopenal", "libopencv-core", "libopencv-imgproc", "libopencv-videoio",
                    "libopencv-highgui", "libx11-",
                    # camgrab's writer: GStreamer's plugins, which no linked library names.
                    "gstreamer1.0-plugins-base", "gstreamer1.0-libav",
                    "gstreamer1.0-plugins-good")

SECTIONS = ("NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "KEYS", "FILES", "EXIT STATUS",
            "ENVIRONMENT", "NOTES", "SEE ALSO")


def run(args, timeout=240, **kwargs):
    return subprocess.run(args, capture_output=True, text=True, timeout=timeout, **kwargs)


def checked(args, **kwargs):
    result = run(args, **kwargs)
    if result.returncode != 0:
        raise AssertionError("%s failed (%d):\n%s%s" % (" ".join(args), result.returncode,
                                                        result.stdout, result.stderr))
    return result.stdout


def package_names(field):
    """The package names in a Depends field, alternatives included, without versions."""
    names = set()
    for entry in field.split(","):
        for alternative in entry.split("|"):
            names.add(re.split(r"[\s(:]", alternative.strip(), maxsplit=1)[0])
    return names - {""}


def linked_libraries(binary):
    """Paths of the shared libraries binary links itself (its NEEDED entries), as the dynamic
    loader resolves them."""
    needed = re.findall(r"\(NEEDED\)\s+Shared library: \[([^]]+)\]",
                        checked(["readelf", "-d", "-W", binary]))
    resolved = {}
    for line in checked(["ldd", binary]).splitlines():
        match = re.match(r"\s*(\S+) => (/\S+)", line)
        if match:
            resolved[match.group(1)] = match.group(2)
    missing = [name for name in needed if name not in resolved]
    if missing or not needed:
        raise AssertionError("%s: cannot resolve %r" % (binary, missing or "any library"))
    return [resolved[name] for name in needed]


def owning_package(path):
    """The Debian package that installed path, looked up under its real name too."""
    for candidate in (path, os.path.realpath(path)):
        for variant in (candidate, re.sub(r"^/usr/lib/", "/lib/", candidate),
                        re.sub(r"^/lib/", "/usr/lib/", candidate)):
            result = run(["dpkg", "-S", variant])
            if result.returncode == 0:
                return result.stdout.split(":", 1)[0].strip()
    raise AssertionError("no Debian package owns " + path)


def plain_text(page_path):
    """The page rendered to plain text, without bold or underlining."""
    return checked(["groff", "-man", "-Tascii", "-P-cbou", "-ww", page_path])


def sections(text):
    """Section heading -> the lines under it, for a page rendered by plain_text."""
    found = {}
    current = None
    for line in text.splitlines():
        if re.match(r"^[A-Z][A-Z ]+$", line):
            current = line.strip()
            found[current] = []
        elif current is not None:
            found[current].append(line)
    return found


def options_in(text):
    return set(re.findall(r"(?<![\w-])(--?[a-z][a-z-]*)", text))


def help_of(binary):
    """(program name of the usage line, options listed, the whole text) of binary --help."""
    text = checked([binary, "--help"])
    usage = re.match(r"Usage: (\S+)\s*$", text.splitlines()[0])
    if usage is None:
        raise AssertionError("no usage line in --help: " + text)
    listed = set()
    for line in text.splitlines():
        match = re.match(r"^\s+(-\S.*?)(?:\s{2,}|$)", line)
        if match:
            listed |= options_in(match.group(1))
    return usage.group(1), listed, text


class PackageChecks(unittest.TestCase):
    """What cpack reads before it makes the package refuses a Debian package where dpkg-shlibdeps
    is missing, as it would have no Depends on the libraries; elsewhere it lets it be made."""

    def test_no_package_without_dpkg_shlibdeps(self):
        checks = os.path.join(os.path.dirname(MAN_SOURCE_DIR), "cmake", "package_checks.cmake")
        empty = tempfile.mkdtemp(prefix="grabbers-no-tools-")
        self.addCleanup(shutil.rmtree, empty, True)
        # (generator, PATH, refused)
        cases = [("DEB", empty, True), ("DEB", os.environ["PATH"], False),
                 ("TXZ", empty, False)]
        for generator, path, refused in cases:
            with self.subTest(generator=generator, refused=refused):
                result = run([CMAKE, "-DCPACK_GENERATOR=" + generator, "-P", checks],
                             env=dict(os.environ, PATH=path))
                self.assertEqual(refused, result.returncode != 0, result.stderr)
                self.assertEqual(refused, "dpkg-shlibdeps is missing" in " ".join(
                    result.stderr.split()), result.stderr)


class DebianPackageTest(unittest.TestCase):
    """cpack -G DEB into a temporary folder, then what dpkg-deb sees in the package."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="grabbers-deb-")
        try:
            cls.build_package()
        except BaseException:
            shutil.rmtree(cls.tmp, ignore_errors=True)
            raise

    @classmethod
    def build_package(cls):
        checked([CPACK, "-G", "DEB", "-B", cls.tmp, "--config",
                 os.path.join(BUILD_DIR, "CPackConfig.cmake")], cwd=BUILD_DIR)
        debs = [name for name in os.listdir(cls.tmp) if name.endswith(".deb")]
        if len(debs) != 1:
            raise AssertionError("expected one .deb, cpack made %r" % debs)
        cls.deb = os.path.join(cls.tmp, debs[0])
        cls.info = checked(["dpkg-deb", "--info", cls.deb])
        cls.fields = {}
        for line in checked(["dpkg-deb", "--field", cls.deb]).splitlines():
            match = re.match(r"^(\S+): ?(.*)$", line)
            if match:
                cls.fields[match.group(1)] = match.group(2)
        # Mode, owner and path of each entry, paths without the leading "./".
        cls.contents = {}
        for line in checked(["dpkg-deb", "--contents", cls.deb]).splitlines():
            parts = line.split(None, 5)
            cls.contents[parts[5].lstrip(".").lstrip("/").rstrip("/")] = (parts[0], parts[1])
        cls.root = os.path.join(cls.tmp, "root")
        checked(["dpkg-deb", "--extract", cls.deb, cls.root])

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def test_control_fields(self):
        architecture = checked(["dpkg", "--print-architecture"]).strip()
        self.assertEqual(os.path.basename(self.deb),
                         "%s_%s_%s.deb" % (PACKAGE_NAME, PROJECT_VERSION, architecture))
        for field, expected in (("Package", PACKAGE_NAME), ("Version", PROJECT_VERSION),
                                ("Architecture", architecture)):
            with self.subTest(field=field):
                self.assertEqual(self.fields.get(field), expected, self.info)
        for field in ("Maintainer", "Section", "Priority", "Installed-Size"):
            with self.subTest(field=field):
                self.assertTrue(self.fields.get(field), self.info)
        self.assertRegex(self.fields["Maintainer"], r"^[^<>]+ <[^@<>\s]+@[^@<>\s]+\.[^@<>\s]+>$")
        # A synopsis line, then an extended description on continuation lines.
        self.assertTrue(self.fields.get("Description"), self.info)
        self.assertRegex(self.info, r"\n Description: [^\n]+\n  \S")

    def test_depends(self):
        depends = package_names(self.fields.get("Depends", ""))
        for prefix in REQUIRED_DEPENDS:
            with self.subTest(library=prefix):
                self.assertTrue(any(name.startswith(prefix) for name in depends),
                                "Depends: %s" % self.fields.get("Depends"))
        # Every library the programs load must come from a package the package depends on.
        for program in PROGRAMS:
            binary = os.path.join(self.root, "usr", "bin", program)
            for library in linked_libraries(binary):
                with self.subTest(program=program, library=library):
                    self.assertIn(owning_package(library), depends)

    def test_files(self):
        expected = {"usr/bin/" + name: "-rwxr-xr-x" for name in PROGRAMS}
        expected.update({"usr/share/man/man1/%s.gz" % page: "-rw-r--r--"
                         for page in MAN_PAGES.values()})
        expected["usr/share/doc/%s/copyright" % PACKAGE_NAME] = "-rw-r--r--"
        for path, mode in expected.items():
            with self.subTest(path=path):
                self.assertIn(path, self.contents)
                self.assertEqual(self.contents[path], (mode, "root/root"))
        for path, (mode, owner) in self.contents.items():
            with self.subTest(path=path):
                self.assertTrue(path.startswith("usr/") or path == "usr", path)
                self.assertFalse(path.startswith("usr/local"), path)
                self.assertEqual(owner, "root/root")
                if mode.startswith("-") and path not in expected:
                    self.assertTrue(path.startswith("usr/share/doc/%s/" % PACKAGE_NAME),
                                    "unexpected file " + path)

    def test_man_pages_are_compressed_as_policy_wants(self):
        for page in MAN_PAGES.values():
            with self.subTest(page=page):
                self.assertNotIn("usr/share/man/man1/" + page, self.contents)
                with open(os.path.join(self.root, "usr/share/man/man1", page + ".gz"), "rb") as f:
                    packed = f.read()
                self.assertEqual(packed[:3], b"\x1f\x8b\x08", "not gzip")
                self.assertEqual(packed[3] & 0x08, 0, "gzip header keeps the file name (-n)")
                self.assertEqual(packed[4:8], b"\0\0\0\0", "gzip header keeps a timestamp (-n)")
                self.assertEqual(packed[8], 2, "not compressed with -9")
                with open(os.path.join(MAN_SOURCE_DIR, page), "rb") as f:
                    self.assertEqual(gzip.decompress(packed), f.read(), "stale page")

    def test_programs_are_stripped_and_run(self):
        for program in PROGRAMS:
            binary = os.path.join(self.root, "usr", "bin", program)
            with self.subTest(program=program):
                self.assertFalse(".debug_info" in checked(["readelf", "-S", "-W", binary]),
                                 "carries debugging information")
                self.assertEqual(checked([binary, "--version"]),
                                 "%s %s\n" % (program, PROJECT_VERSION))

    @unittest.skipUnless(shutil.which("lintian"), "lintian is not installed")
    def test_lintian_reports_no_errors_or_warnings(self):
        # lintian leaves a folder of its own behind in TMPDIR (mldbm-elf-*).
        scratch = tempfile.mkdtemp(prefix="lintian-", dir=self.tmp)
        result = run(["lintian", "--fail-on", "error,warning", self.deb],
                     env=dict(os.environ, TMPDIR=scratch))
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)


class InstallTreeTest(unittest.TestCase):
    """cmake --install into a temporary prefix."""

    def test_layout(self):
        with tempfile.TemporaryDirectory(prefix="grabbers-install-") as prefix:
            checked([CMAKE, "--install", BUILD_DIR, "--prefix", prefix])
            for program in PROGRAMS:
                with self.subTest(program=program):
                    path = os.path.join(prefix, "bin", program)
                    self.assertTrue(os.stat(path).st_mode & stat.S_IXUSR, path)
                    page = os.path.join(prefix, "share/man/man1", MAN_PAGES[program] + ".gz")
                    with gzip.open(page, "rt") as f:
                        self.assertTrue(f.read().startswith(".TH " + program.upper() + " 1 "))


class ManPageTest(unittest.TestCase):
    """The pages render without warnings and say what the built programs say."""

    def source(self, program):
        return os.path.join(MAN_SOURCE_DIR, MAN_PAGES[program])

    def test_render_without_warnings(self):
        renderers = [
            ("groff", lambda page: ["groff", "-man", "-Tutf8", "-ww", "-z", page]),
            ("mandoc", lambda page: ["mandoc", "-Tlint", "-W", "warning", page]),
        ]
        for tool, command in renderers:
            for program in PROGRAMS:
                with self.subTest(tool=tool, program=program):
                    if not shutil.which(tool):
                        self.skipTest(tool + " is not installed")
                    result = run(command(self.source(program)))
                    self.assertEqual((result.returncode, result.stdout + result.stderr), (0, ""))

    @unittest.skipUnless(shutil.which("man"), "man is not installed")
    def test_man_reads_the_compressed_page(self):
        env = dict(os.environ, MANWIDTH="80", MAN_DISABLE_SECCOMP="1", LC_ALL="C.UTF-8")
        for program in PROGRAMS:
            with self.subTest(program=program):
                page = os.path.join(BUILD_DIR, "man", MAN_PAGES[program] + ".gz")
                result = run(["man", "-l", page], env=env)
                self.assertEqual((result.returncode, result.stderr), (0, ""))
                self.assertRegex(result.stdout, r"\nNAME\n +%s - " % program)

    def test_agrees_with_help_and_version(self):
        for program, binary in PROGRAMS.items():
            with self.subTest(program=program):
                name, help_options, help_text = help_of(binary)
                self.assertEqual(name, program)
                self.assertEqual(help_options, {"-h", "--help", "--version"})
                version = checked([binary, "--version"])
                self.assertEqual(version, "%s %s\n" % (program, PROJECT_VERSION))

                with open(self.source(program)) as f:
                    title = f.readline()
                self.assertRegex(title, r'^\.TH %s 1 \S+ "grabbers %s" ' %
                                 (program.upper(), re.escape(PROJECT_VERSION)))

                page = sections(plain_text(self.source(program)))
                self.assertEqual([s for s in SECTIONS if s not in page], [])
                self.assertRegex(" ".join(page["NAME"]), r"^\s*%s - \S" % program)

                synopsis = [line.strip() for line in page["SYNOPSIS"] if line.strip()]
                self.assertEqual(synopsis[0], name, "first synopsis line is the bare usage")
                self.assertEqual(options_in(" ".join(synopsis[1:])), help_options)

                # The tags of the OPTIONS list: lines starting with '-' at the section's own
                # indentation (7 columns from groff 1.22, 5 from 1.24), their text indented deeper.
                lines = [line for line in page["OPTIONS"] if line.strip()]
                indent = min(len(line) - len(line.lstrip()) for line in lines)
                tags = set()
                for line, following in zip(lines, lines[1:]):
                    deeper = len(following) - len(following.lstrip()) > indent
                    if line.startswith(" " * indent + "-") and deeper:
                        tags |= options_in(re.split(r"\s{2,}", line.strip())[0])
                self.assertEqual(tags, help_options)

                output = re.search(r"into (\S+\.(?:wav|avi)) in the current folder", help_text)
                self.assertIsNotNone(output, help_text)
                self.assertIn(output.group(1), " ".join(page["FILES"]))


if __name__ == "__main__":
    unittest.main()
