"""The Debian package: builds it with CPack, unpacks it into a scratch root, validates the desktop
entry and the AppStream metainfo, and starts the unpacked program with -? on a virtual display."""

import os
import shutil
import subprocess
import tempfile
import unittest

BUILD = os.environ.get("TARVIK_BUILD_DIR", "")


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
                     os.path.join(share, "tokarix-pin-tool", "keysets.ini")):
            self.assertTrue(os.path.isfile(path), path)
        run(["desktop-file-validate", desktop])
        run(["appstreamcli", "validate", "--no-net", metainfo])

    # Catches: an installed program that cannot start (unresolved libraries, missing resources):
    # with -? it shows only the switch help and ends with 0 once the box is confirmed.
    def test_installed_program_starts_with_help_switch(self):
        exe = os.path.join(self.root, "usr", "bin", "tokarix-pin-tool")
        script = (
            f'"{exe}" -? & pid=$!\n'
            'for i in $(seq 1 100); do\n'
            '  w=$(xdotool search --onlyvisible --pid $pid 2>/dev/null | head -n1)\n'
            '  [ -n "$w" ] && break; sleep 0.1\n'
            'done\n'
            '[ -n "$w" ] || { kill $pid; echo "no window"; exit 3; }\n'
            'sleep 0.3; xdotool windowactivate --sync $w key --clearmodifiers Return 2>/dev/null || '
            'xdotool key Return\n'
            'for i in $(seq 1 50); do kill -0 $pid 2>/dev/null || break; sleep 0.1; done\n'
            'if kill -0 $pid 2>/dev/null; then kill $pid; echo "still running"; exit 4; fi\n'
            'wait $pid\n')
        env = dict(os.environ)
        env.pop("QT_QPA_PLATFORM", None)
        proc = subprocess.run(["xvfb-run", "-a", "-s", "-screen 0 1024x768x24", "bash", "-c", script],
                              capture_output=True, text=True, env=env, timeout=120)
        self.assertEqual(proc.returncode, 0, proc.stdout + proc.stderr)


if __name__ == "__main__":
    unittest.main()
