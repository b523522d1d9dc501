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
from release.errors import Failed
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


PACKAGES = """Package: libc6-armhf-cross
Version: 2.31-9cross4
Architecture: all
SHA256: {sha}
Built-Using: glibc (= 2.31-9)

Package: other
Version: 1
Architecture: all
SHA256: 00
"""


class Cache(support.TempDir):
    """A suite's cache, its archive a fake apt and gpgv of the test's: a
    Release file is "signed" when it says it is Debian's."""
    DEB = b"!<arch>\na package\n"
    LIST = "deb.example.org_debian_dists_bullseye_main_binary-amd64_Packages"
    RELEASE = "deb.example.org_debian_dists_bullseye_InRelease"

    def setUp(self):
        super().setUp()
        self.archive = {"reachable": True, "deb": self.DEB,
                        "packages": PACKAGES.format(sha=hashlib.sha256(self.DEB).hexdigest())}

    def release_text(self, packages):
        digest = hashlib.sha256(packages.encode()).hexdigest()
        return (f"Origin: Debian\nVersion: 11.11\nSHA256:\n {digest} {len(packages)} "
                "main/binary-amd64/Packages\n")

    def answers(self, command):
        if command[0] == "gpgv":
            with open(command[-1]) as f:
                text = f.read()
            return Result(text.startswith("Origin: Debian"), text, "")
        if "update" in command and self.archive["reachable"]:
            self.lay_lists(self.archive["packages"])
        if "download" in command and self.archive["reachable"]:
            with open(self.cache.deb(self.entry()), "wb") as f:
                f.write(self.archive["deb"])
        return None

    def lay_lists(self, packages, release=None):
        lists = os.path.join(self.cache.dir, "lists")
        os.makedirs(lists, exist_ok=True)
        for name, text in ((self.LIST, packages),
                           (self.RELEASE, release or self.release_text(packages))):
            with open(os.path.join(lists, name), "w") as f:
                f.write(text)

    def make_cache(self, name="cache"):
        self.runner = support.FakeRunner(self.answers)
        self.cache = debian.SuiteCache(self.path(name), "http://deb.example.org/debian",
                                       "bullseye", self.runner, wait=1)
        self.addCleanup(self.cache.close)
        return self.cache

    def entry(self):
        return {"Package": "libc6-armhf-cross", "Version": "2.31-9cross4",
                "Architecture": "all", "SHA256": hashlib.sha256(self.DEB).hexdigest()}

    def asked(self, word):
        return sum(1 for c, _ in self.runner.commands if word in c)

    def test_a_cached_deb_is_checked_at_every_use(self):
        cache = self.make_cache()
        entry = self.entry()
        deb = cache.deb(entry)
        self.assertTrue(deb.endswith("/debs/libc6-armhf-cross_2.31-9cross4_all.deb"))
        self.assertTrue(cache.fetched([entry]))
        self.assertEqual(1, self.asked("download"))
        # Whole: used as it is.
        self.assertTrue(cache.fetched([entry]))
        self.assertEqual(1, self.asked("download"))
        # Altered in the cache: fetched again.
        with open(deb, "ab") as f:
            f.write(b"x")
        self.assertTrue(cache.fetched([entry]))
        self.assertEqual(2, self.asked("download"))
        with open(deb, "rb") as f:
            self.assertEqual(self.DEB, f.read())

    def test_a_deb_the_archive_gives_altered_is_not_taken(self):
        self.archive["deb"] = b"not the package"
        cache = self.make_cache()
        self.assertFalse(cache.fetched([self.entry()]))
        self.assertFalse(os.path.lexists(cache.deb(self.entry())))

    def test_lists_that_check_are_used_as_they_are(self):
        cache = self.make_cache()
        index = cache.index(["libc6-armhf-cross", "nonesuch"])
        self.assertEqual(["libc6-armhf-cross"], list(index))
        self.assertEqual("debian-11", cache.distro)
        self.assertEqual(1, self.asked("update"))
        cache.index(["libc6-armhf-cross"])
        self.assertEqual(1, self.asked("update"))

    def test_damaged_lists_are_fetched_again(self):
        good = self.archive["packages"]
        cases = [("a truncated list", good[:40], None),
                 ("an altered list", good.replace("2.31-9cross4", "2.31-9cross5"),
                  self.release_text(good)),
                 ("an unsigned Release file", good, "Unsigned " + self.release_text(good)),
                 ("an altered Release file", good, self.release_text(good + "x"))]
        for what, packages, release in cases:
            with self.subTest(what=what):
                cache = self.make_cache(what)
                self.lay_lists(packages, release if release else self.release_text(good))
                if what == "a truncated list":
                    self.lay_lists(packages, self.release_text(good))
                index = cache.index(["libc6-armhf-cross"])
                self.assertEqual(1, self.asked("update"))
                self.assertEqual(["2.31-9cross4"], [e["Version"] for e in
                                                     index["libc6-armhf-cross"]])

    def test_damaged_lists_and_no_archive(self):
        cache = self.make_cache()
        self.archive["reachable"] = False
        good = self.archive["packages"]
        self.lay_lists(good[:40], self.release_text(good))
        with self.assertRaises(Failed) as said:
            cache.index(["libc6-armhf-cross"])
        self.assertEqual("the Debian archive http://deb.example.org/debian cannot be reached "
                         f"(and {cache.dir}/lists/{self.LIST} does not check against the "
                         "suite's signed Release file); apt's messages are in "
                         "/work/logs/run.log", str(said.exception))

    def test_lists_that_do_not_check_are_never_a_suite_without_the_packages(self):
        # The archive itself serves lists that do not check.
        self.archive["packages"] = "Package: other\n"
        cache = self.make_cache()
        self.lay_lists("x", self.release_text("y"))
        real = self.release_text
        self.release_text = lambda packages: real("what the archive signed")
        with self.assertRaises(Failed) as said:
            cache.index(["libc6-armhf-cross"])
        self.assertIn("the package lists of Debian bullseye from http://deb.example.org/debian "
                      "do not check", str(said.exception))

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
