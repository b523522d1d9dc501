"""The C library's packages: version order (against dpkg's own), the
licenses a copyright file gives, the cache's check of each .deb and where
the cache is."""
import hashlib
import itertools
import os
import shutil
import subprocess
import unittest

import support
from release import debian
from release.runner import Result


class Versions(unittest.TestCase):
    VERSIONS = ["1.0", "1.0-1", "1.0-2", "1.0~rc1", "1.0~rc1-1", "1.0+b1", "1.0a", "1.0.1",
                "1:0.9", "2.31-9cross4", "2.31-13cross1", "2.31-13+deb11u5cross1", "2.36-9",
                "10", "9", "1.0-1~bpo1", "0:1.0", "1.00", "1.0-1.1", "0.9~", "1.0-a"]

    @unittest.skipUnless(shutil.which("dpkg"), "no dpkg to compare with")
    def test_the_order_is_dpkgs(self):
        for a, b in itertools.combinations(self.VERSIONS, 2):
            with self.subTest(a=a, b=b):
                for op, expected in (("lt", -1), ("eq", 0), ("gt", 1)):
                    if subprocess.call(["dpkg", "--compare-versions", a, op, b]) == 0:
                        break
                self.assertEqual(expected, debian.compare_versions(a, b))

    def test_newest(self):
        entries = [{"Version": v} for v in ("2.31-9cross4", "2.31-13cross1", "2.31-10")]
        self.assertEqual("2.31-13cross1", debian.newest(entries)["Version"])


class Licenses(unittest.TestCase):
    MACHINE = ("Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"
               "Upstream-Name: linux\n\nFiles: *\nCopyright: 1991-2012 Linus Torvalds\n"
               "License: {license}\n\nFiles: debian/*\nLicense: GPL-2+\n")
    CASES = [
        ("linux-libc-dev-armhf-cross", MACHINE.format(license="GPL-2"), "GPL-2.0-only"),
        ("linux-libc-dev-armhf-cross", MACHINE.format(license="GPL-2+"), "GPL-2.0-or-later"),
        ("x", MACHINE.format(license="GPL-2 or BSD-3-clause"), "GPL-2.0-only OR BSD-3-Clause"),
        ("x", MACHINE.format(license="Artistic"), "LicenseRef-Debian-Artistic"),
        ("libc6-armhf-cross", "This is the Debian GNU/Linux prepackaged version of glibc.\n",
         "LGPL-2.1-or-later"),
        ("libc6-dev-armel-cross", "", "LGPL-2.1-or-later"),
        ("libgcc-12-dev-armhf-cross", "", "GPL-3.0-or-later WITH GCC-exception-3.1"),
        ("g++-12-arm-linux-gnueabihf", "", "GPL-3.0-or-later"),
        ("binutils-arm-linux-gnueabi", "", "GPL-3.0-or-later"),
        ("unknown-package", "", ""),
    ]

    def test_each(self):
        for package, text, expected in self.CASES:
            with self.subTest(package=package, expected=expected):
                self.assertEqual(expected, debian.copyright_licenses(text, package))


class Cache(support.TempDir):
    DEB = b"!<arch>\na package\n"

    def entry(self, data=DEB):
        return {"Package": "libc6-armhf-cross", "Version": "1:2.31-9cross4",
                "Architecture": "all", "SHA256": hashlib.sha256(data).hexdigest()}

    def cache(self, download=None):
        """A suite's cache whose apt download writes DOWNLOAD (or nothing)."""
        def answers(command):
            if "download" in command and download is not None:
                return self.deliver(download)
            return None
        self.runner = support.FakeRunner(answers)
        cache = debian.SuiteCache(self.path("cache"), "http://archive/debian", "bullseye",
                                  self.runner)
        self.addCleanup(cache.close)
        return cache

    def deliver(self, data):
        with open(self.deb_path, "wb") as f:
            f.write(data)
        return Result(True, "", "")

    def downloads(self):
        return [c for c, _ in self.runner.commands if "download" in c]

    def test_a_cached_deb_is_checked_at_every_use(self):
        cache = self.cache(download=self.DEB)
        entry = self.entry()
        self.deb_path = cache.deb(entry)
        self.assertTrue(self.deb_path.endswith("/debs/libc6-armhf-cross_1%3a2.31-9cross4_all.deb"))
        self.assertTrue(cache.fetched(entry))
        self.assertEqual(1, len(self.downloads()))
        # Whole: used as it is.
        self.assertTrue(cache.fetched(entry))
        self.assertEqual(1, len(self.downloads()))
        # Altered in the cache: fetched again.
        with open(self.deb_path, "ab") as f:
            f.write(b"x")
        self.assertTrue(cache.fetched(entry))
        self.assertEqual(2, len(self.downloads()))
        with open(self.deb_path, "rb") as f:
            self.assertEqual(self.DEB, f.read())

    def test_a_deb_the_archive_gives_altered_is_not_taken(self):
        cache = self.cache(download=b"not the package")
        entry = self.entry()
        self.deb_path = cache.deb(entry)
        self.assertFalse(cache.fetched(entry))
        self.assertFalse(os.path.lexists(self.deb_path))

    def test_where_the_cache_is(self):
        home = os.path.expanduser("~")
        self.assertEqual("/c/sc_ready_cgi/release", debian.cache_root("/c"))
        for relative in ("", "cache", "./c"):
            with self.subTest(XDG_CACHE_HOME=relative):
                self.assertEqual(os.path.join(home, ".cache", "sc_ready_cgi", "release"),
                                 debian.cache_root(relative))

    def test_entries(self):
        text = ("Package: libc6-armhf-cross\nVersion: 2.31-9cross4\nSHA256: aa\n"
                "Built-Using: glibc (= 2.31-9)\n\nPackage: libc6-armhf-cross\n"
                "Version: 2.31-13cross1\nSHA256: bb\n\nPackage: nohash\nVersion: 1\n")
        index = debian.parse_packages(text)
        self.assertEqual(["libc6-armhf-cross"], list(index))
        self.assertEqual(["aa", "bb"], [e["SHA256"] for e in index["libc6-armhf-cross"]])
        self.assertEqual("glibc (= 2.31-9)", index["libc6-armhf-cross"][0]["Built-Using"])


if __name__ == "__main__":
    unittest.main()
