"""The Debian package: builds it with CPack, checks it with lintian, unpacks it into a scratch root,
validates the desktop entry, the AppStream metainfo and the manual page, and starts the unpacked program
with -? on a virtual display."""

import gzip
import os
import re
import shutil
import subprocess
import tempfile
import time
import unittest

BUILD = os.environ.get("TARVIK_BUILD_DIR", "")


def _build_type():
    try:
        with open(os.path.join(BUILD, "CMakeCache.txt"), encoding="utf-8") as f:
            found = re.search(r"^CMAKE_BUILD_TYPE:\w+=(.*)$", f.read(), re.M)
        return found.group(1).strip() if found else ""
    except OSError:
        return ""


# _FORTIFY_SOURCE needs the optimiser: a Debug build (the sanitizer suite's) cannot have it, and is never
# what is released.
FORTIFIED = _build_type() != "Debug"

# lintian warnings the package cannot avoid, each with the reason. Everything else lintian warns of,
# and every error, fails the test.
LINTIAN_ALLOWED = {
    # The package is the maker's own and never enters Debian's archive: there is no bug asking for it
    # (an ITP) for its first changelog entry to close.
    "initial-upload-closes-no-bugs",
}
# Each window switch in both of its forms, the trace option, the terminal mode's options and JSON keys,
# the variables the program reads, and how it closes itself to core files and other programs.
MANUAL_TERMS = ["-?", "/?", "-a", "/a", "-s", "/s", "-c", "/c", "-1", "/1", "--trace", "TARVIK_TRACE",
                "TARVIK_KEYSETS", "keysets.ini", "--list", "--json", "--report", "--save-archive", "--reader",
                "--help", "--version", "typeText", "unblockCode", "unblockText", "TARVIK_ALLOW_CORE_DUMPS", "RLIMIT_CORE",
                "PR_SET_DUMPABLE"]


def run(cmd, **kw):
    return subprocess.run(cmd, check=True, capture_output=True, text=True, **kw)


class PackageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not BUILD or not os.path.exists(os.path.join(BUILD, "src", "tokarix-pin-tool")):
            raise unittest.SkipTest("the program is not built") if os.environ.get("CI") != "true" else \
                AssertionError("the program is not built")
        cls.out = tempfile.mkdtemp(prefix="tarvik-deb-")
        run(["cpack", "-G", "DEB", "-B", cls.out], cwd=BUILD)
        debs = [f for f in os.listdir(cls.out) if f.endswith(".deb")]
        assert len(debs) == 1, debs
        cls.deb = os.path.join(cls.out, debs[0])
        cls.root = os.path.join(cls.out, "root")
        run(["dpkg-deb", "-x", cls.deb, cls.root])

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.out, ignore_errors=True)

    # Catches: a package that Debian's own checks reject (no copyright file or changelog, an empty
    # description, a binary left unstripped or without hardening, a manual page missing or malformed,
    # wrong permissions), or a new warning that nobody looked at.
    def test_lintian_finds_nothing_to_fix(self):
        start = time.monotonic()
        proc = subprocess.run(["lintian", "--fail-on", "none", "--display-info", "--pedantic", "--tag-display-limit",
                               "0", self.deb], capture_output=True, text=True, timeout=600)
        took = time.monotonic() - start
        self.assertEqual(proc.returncode, 0, proc.stderr[-2000:])
        tags = re.findall(r"^([EWIPX]): \S+: (\S+)(.*)$", proc.stdout, re.M)
        # lintian's hardening tags count at every level (some are only informational).
        unavoidable = [f"{kind}: {tag}{rest}" for kind, tag, rest in tags
                       if kind == "E" or (kind == "W" and tag not in LINTIAN_ALLOWED) or tag.startswith("hardening-")]
        if not FORTIFIED:
            unavoidable = [t for t in unavoidable if "hardening-no-fortify-functions" not in t]
        self.assertEqual(unavoidable, [], proc.stdout)
        self.assertLess(took, 300, "lintian took too long")

    # Catches: a released program built without one of the hardening flags (PIE, full RELRO with
    # immediate binding, stack protector, _FORTIFY_SOURCE), as Debian's hardening-check reads them from the
    # packaged binary. (Control-flow protection is not asked: this release's system objects lack its mark.)
    def test_program_is_hardened(self):
        program = os.path.join(self.root, "usr", "bin", "tokarix-pin-tool")
        proc = subprocess.run(["hardening-check", "--nocfprotection"] + ([] if FORTIFIED else ["--nofortify"])
                              + [program], capture_output=True, text=True, timeout=120)
        self.assertEqual(proc.returncode, 0, proc.stdout + proc.stderr)
        checks = dict(re.findall(r"^ ([^:\n]+): (.*)$", proc.stdout, re.M))
        for check in ("Position Independent Executable", "Stack protected", "Fortify Source functions",
                      "Read-only relocations", "Immediate binding"):
            if check == "Fortify Source functions" and not FORTIFIED:
                continue
            self.assertTrue(checks.get(check, "").startswith("yes"), f"{check}: {checks.get(check)}\n{proc.stdout}")

    # Catches: a changelog whose version is not the package's, or one gzip stamped with a time.
    def test_changelog_names_package_version(self):
        path = os.path.join(self.root, "usr", "share", "doc", "tokarix-pin-tool", "changelog.Debian.gz")
        with open(path, "rb") as f:
            self.assertEqual(f.read(8)[4:8], b"\0\0\0\0", "gzip header with a time stamp")
        with gzip.open(path, "rt", encoding="utf-8") as f:
            changelog = f.read()
        plain = os.path.join(self.out, "changelog")
        with open(plain, "w", encoding="utf-8") as f:
            f.write(changelog)
        version = run(["dpkg-parsechangelog", "-l", plain, "-S", "Version"]).stdout.strip()
        self.assertEqual(version, run(["dpkg-deb", "-f", self.deb, "Version"]).stdout.strip())

    # Catches: a manual page that man cannot format without warnings, that `man -k` (apropos) does not list, or
    # that leaves out a switch, the trace option or a variable the program reads.
    def test_manual_page_is_listed_and_complete(self):
        mandir = os.path.join(self.root, "usr", "share", "man")
        page = os.path.join(mandir, "man1", "tokarix-pin-tool.1.gz")
        self.assertTrue(os.path.isfile(page), page)
        env = dict(os.environ, LC_ALL="C.UTF-8", MANWIDTH="80")
        shown = subprocess.run(["man", "--warnings", "-E", "UTF-8", "-l", page], capture_output=True, text=True,
                               env=env, timeout=60)
        self.assertEqual((shown.returncode, shown.stderr), (0, ""))
        text = re.sub(r".\x08", "", shown.stdout)
        for term in MANUAL_TERMS:
            self.assertRegex(text, r"(?<![\w-])" + re.escape(term) + r"(?![\w])", f"the manual does not name {term}")
        run(["mandb", "--quiet", mandir], env=env)
        listed = run(["apropos", "--long", "-M", mandir, "tokarix"], env=env).stdout
        self.assertRegex(listed, r"^tokarix-pin-tool \(1\)\s+- управление ПИН-кодом", listed)

    # Catches: a package that installs without the service or Qt's runtime it needs.
    def test_dependencies_name_runtime_packages(self):
        depends = run(["dpkg-deb", "-f", self.deb, "Depends"]).stdout
        for pkg in ("libqt6widgets6", "libpcsclite1", "pcscd", "qt6-translations-l10n"):
            self.assertIn(pkg, depends)

    # Catches: files missing from the package or a desktop entry / metainfo that stores reject.
    def test_installed_files_validate(self):
        share = os.path.join(self.root, "usr", "share")
        desktop = os.path.join(share, "applications", "tokarix-pin-tool.desktop")
        metainfo = os.path.join(share, "metainfo", "ru.tokarix.pintool.metainfo.xml")
        for path in (desktop, metainfo,
                     os.path.join(self.root, "usr", "bin", "tokarix-pin-tool"),
                     os.path.join(share, "icons", "hicolor", "scalable", "apps", "tokarix-pin-tool.svg"),
                     os.path.join(share, "tokarix-pin-tool", "keysets.ini"),
                     os.path.join(share, "bash-completion", "completions", "tokarix-pin-tool"),
                     *(os.path.join(share, "icons", "hicolor", f"{n}x{n}", "apps", "tokarix-pin-tool.png")
                       for n in (16, 22, 24, 32, 48, 64, 128, 256))):
            self.assertTrue(os.path.isfile(path), path)
        run(["desktop-file-validate", desktop])
        run(["appstreamcli", "validate", "--no-net", "--pedantic", metainfo])

    # Catches: a home page or screenshot address that nobody configured (a placeholder) in the metainfo or
    # the package, or, with the maker's page configured, metainfo that stores reject or screenshots that are
    # not the project's own pictures.
    def test_metainfo_names_the_web_only_where_configured(self):
        with open(os.path.join(BUILD, "CMakeCache.txt"), encoding="utf-8") as f:
            found = re.search(r"^TARVIK_HOMEPAGE:\w+=(.*)$", f.read(), re.M)
        homepage = found.group(1).strip() if found else ""
        with open(os.path.join(self.root, "usr", "share", "metainfo", "ru.tokarix.pintool.metainfo.xml"),
                  encoding="utf-8") as f:
            addresses = re.findall(r"<(?:url|image)\b[^>]*>([^<]*)<", f.read())
        field = subprocess.run(["dpkg-deb", "-f", self.deb, "Homepage"], capture_output=True, text=True).stdout.strip()
        if homepage:
            self.assertTrue(all(a.startswith(homepage.rstrip("/")) for a in addresses), addresses)
            self.assertEqual(field, homepage)
        else:
            self.assertEqual((addresses, field), ([], ""))

        source = os.environ.get("TARVIK_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
        configured = os.path.join(self.out, "configured.metainfo.xml")
        run(["cmake", f"-DOUTPUT={configured}", "-DVERSION=1.0", "-DHOMEPAGE=https://pin-tool.test/",
             "-P", os.path.join(source, "cmake", "Metainfo.cmake")])
        run(["appstreamcli", "validate", "--no-net", "--pedantic", configured])
        with open(configured, encoding="utf-8") as f:
            text = f.read()
        self.assertIn('<url type="homepage">https://pin-tool.test/</url>', text)
        images = re.findall(r"<image>https://pin-tool\.test/screenshots/([^<]+)</image>", text)
        self.assertGreaterEqual(len(images), 3, text)
        for image in images:
            self.assertTrue(os.path.isfile(os.path.join(source, "docs", "screenshots", image)), image)

    # Catches: an installed program that cannot start (unresolved libraries, missing resources):
    # with -? it shows only the switch help and ends with 0 once the box is confirmed.
    def test_installed_program_starts_with_help_switch(self):
        exe = os.path.join(self.root, "usr", "bin", "tokarix-pin-tool")
        printed = os.path.join(self.out, "help-switch-output")
        # However slowly the program starts (the time limit of the whole bounds it): the box, or the
        # program's end without one; then Return once the box has the keyboard, as a user presses it.
        script = (
            f'"{exe}" -? >"{printed}" 2>&1 & pid=$!\n'
            'until w=$(xdotool search --onlyvisible --pid $pid 2>/dev/null | head -n1); [ -n "$w" ]; do\n'
            '  if ! kill -0 $pid 2>/dev/null; then\n'
            '    wait $pid; echo "the program ended with $? before its box showed; it printed:"\n'
            f'    cat "{printed}"; exit 3\n'
            '  fi\n'
            '  sleep 0.1\n'
            'done\n'
            'echo "the box shows"\n'
            'until [ "$(xdotool getwindowfocus 2>/dev/null)" = "$w" ]; do\n'
            '  kill -0 $pid 2>/dev/null || { echo "the program ended before its box had the keyboard"; exit 4; }\n'
            '  sleep 0.1\n'
            'done\n'
            'xdotool key --clearmodifiers Return\n'
            'echo "Return pressed"\n'
            'wait $pid\n')
        env = dict(os.environ)
        env.pop("QT_QPA_PLATFORM", None)
        # -noreset: the server would start afresh whenever its last client leaves (xdotool's, every tenth
        # of a second here), and drop a connection that comes meanwhile: the program's, under load.
        try:
            proc = subprocess.run(["xvfb-run", "-a", "-s", "-screen 0 1024x768x24 -noreset", "bash", "-c", script],
                                  capture_output=True, text=True, env=env, timeout=120)
        except subprocess.TimeoutExpired as e:
            self.fail(f"the help box was not shown and confirmed within {e.timeout} s; so far: {e.stdout}")
        self.assertEqual(proc.returncode, 0, proc.stdout + proc.stderr)

if __name__ == "__main__":
    unittest.main()
