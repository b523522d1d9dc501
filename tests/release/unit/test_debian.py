"""The C library's packages: version order (against dpkg's own, and the
glibc versions a program needs), the licenses a copyright file gives, and
the run's wait for the cache."""
import itertools
import shutil
import subprocess
import unittest
from unittest import mock

import support  # noqa: F401 - the package on the path
from release import debian, elf, gather, versions
from release.plan import Plan, Target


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
                self.assertEqual(expected, versions.compare_versions(a, b))

    def test_newest(self):
        entries = [{"Version": v} for v in ("2.31-9cross4", "2.31-13cross1", "2.31-10")]
        self.assertEqual("2.31-13cross1", versions.newest(entries)["Version"])

    def test_glibc_versions_in_their_order(self):
        # GLIBC_2.34 is newer than GLIBC_2.4, as numbers and not as text.
        needs = elf.Elf(32, True, 3, 40, 0, versions=["GLIBC_2.4", "GLIBC_2.34", "GLIBC_2.33",
                                                      "GCC_3.5", "GLIBC_PRIVATE"])
        self.assertEqual("GLIBC_2.34", needs.newest_glibc())
        self.assertGreater(gather.glibc_version("GLIBC_2.34"), gather.glibc_version("GLIBC_2.4"))
        self.assertEqual((2, 4), gather.glibc_version("GLIBC_2.4"))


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


class Wait(unittest.TestCase):
    def test_the_cache_is_waited_for_as_long_as_the_plan_says(self):
        plan = Plan([Target("arm-linux-gnueabihf", suites=["bullseye"])], "/d", "/w", None,
                    "http://x/debian",
                    wait=7)
        made = []

        class Stop(Exception):
            pass

        def cache(root, archive, suite, runner, wait):
            made.append(wait)
            raise Stop()
        with mock.patch.object(debian, "SuiteCache", cache), self.assertRaises(Stop):
            debian.fetch_c_library(plan, None, mock.Mock(path="/c"), mock.Mock(path="/r"))
        self.assertEqual([7], made)


if __name__ == "__main__":
    unittest.main()
