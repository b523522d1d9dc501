"""A suite's cache, its archive a fake apt and gpgv of the test's: a
Release file is "signed" when it says it is Debian's. What the cache takes
(a Release file of the suite asked, no older than the one it used, still
valid; lists and .debs that check), what a failure keeps (the signed
lists it had), and what each failure says."""
import hashlib
import os
import re
import unittest
from unittest import mock

import support
from release import cache as C
from release.errors import Failed
from release.runner import Result
from release.trust import walk

DEB = b"!<arch>\na package\n"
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
LIST = "deb.example.org_debian_dists_bullseye_main_binary-amd64_Packages"
SIGNED = "deb.example.org_debian_dists_bullseye_InRelease"
DATE = "Sat, 09 Aug 2025 09:16:30 UTC"
ENTRY = {"Package": "libc6-armhf-cross", "Version": "2.31-9cross4", "Architecture": "all",
         "SHA256": hashlib.sha256(DEB).hexdigest()}


def release_text(packages, suite="oldoldstable", codename="bullseye", date=DATE, extra=""):
    digest = hashlib.sha256(packages.encode()).hexdigest()
    return (f"Origin: Debian\nSuite: {suite}\nCodename: {codename}\nVersion: 11.11\n"
            f"Date: {date}\n{extra}SHA256:\n {digest} {len(packages)} main/binary-amd64/Packages\n")


class Cache(support.TempDir):
    def setUp(self):
        super().setUp()
        good = PACKAGES.format(sha=ENTRY["SHA256"])
        self.archive = {"reachable": True, "deb": DEB, "packages": good,
                        "release": release_text(good), "said": "Get:1 http://x bullseye InRelease\n"}
        self.keyring = self.write("keyring.gpg", b"\x99\x01\x0d keys")
        self.now = 1800000000.0

    def answers(self, command):
        if command[0] == "gpgv":
            with open(command[-1]) as f:
                text = f.read()
            signed = text.startswith("Origin: Debian")
            return Result(signed, text, "[GNUPG:] GOODSIG x\n" if signed else "[GNUPG:] BADSIG x\n")
        if "update" in command:
            if not self.archive["reachable"]:
                # What apt says when it cannot connect: it tries again first.
                return Result(True, "Ign:1 http://x bullseye InRelease\nErr:1 http://x bullseye "
                              "InRelease\n  Temporary failure resolving 'x'\n", "")
            lists = next(re.sub("^Dir::State::Lists=", "", c) for c in command
                         if c.startswith("Dir::State::Lists="))
            self.lay_lists(self.archive["packages"], self.archive["release"], lists)
            return Result(True, self.archive["said"], "")
        if "download" in command:
            if not self.archive["reachable"]:
                return Result(False, "Err:1 Could not connect", "")
            with open(self.cache.deb_path(ENTRY), "wb") as f:
                f.write(self.archive["deb"])
            return Result(True, "Get:1 http://x libc6-armhf-cross", "")
        return None

    def lay_lists(self, packages, release, lists=None):
        lists = lists or os.path.join(self.cache.dir, "lists")
        os.makedirs(lists, exist_ok=True)
        for name, text in ((LIST, packages), (SIGNED, release),
                           *self.archive.get("arch lists", {}).items()):
            with open(os.path.join(lists, name), "w") as f:
                f.write(text)

    def make_cache(self, name="cache"):
        self.runner = support.FakeRunner(self.answers)
        root = walk(self.path(name), "the cache", make=True, mode=0o700)
        self.addCleanup(root.close)
        self.cache = C.SuiteCache(root, "http://deb.example.org/debian", "bullseye",
                                  self.runner, wait=1, keyring=self.keyring,
                                  now=lambda: self.now)
        self.addCleanup(self.cache.close)
        return self.cache

    def asked(self, word):
        return sum(1 for c, _ in self.runner.commands if word in c)

    def index(self):
        return self.cache.index(["libc6-armhf-cross"])

    def failure(self, call=None):
        with self.assertRaises(Failed) as said:
            (call or self.index)()
        return str(said.exception)

    def listed(self):
        with open(os.path.join(self.cache.dir, "lists", LIST)) as f:
            return f.read()

    def test_a_cached_deb_is_checked_at_every_use(self):
        cache = self.make_cache()
        self.assertTrue(cache.deb_path(ENTRY).endswith("/debs/libc6-armhf-cross_2.31-9cross4_all.deb"))
        for downloads, damage in ((1, False), (1, False), (2, True)):
            if damage:
                with open(cache.deb_path(ENTRY), "ab") as f:
                    f.write(b"x")
            fds, missing, _ = cache.fetched([ENTRY])
            self.assertEqual([], missing)
            name = "libc6-armhf-cross_2.31-9cross4_all.deb"
            self.assertEqual(DEB, os.read(fds[name], 100))
            os.close(fds[name])
            self.assertEqual(downloads, self.asked("download"))

    def test_a_device_architecture_is_listed_and_picked(self):
        # musl's packages are of the device's architecture: the lists of
        # armhf, which the Release offers, are fetched though the cache
        # has the build machine's; musl-dev:armhf is armhf's alone.
        armhf = ("Package: musl-dev\nVersion: 1.2.3-1\nArchitecture: armhf\nSHA256: aa\n\n"
                 "Package: musl-dev\nVersion: 1.2.3-1\nArchitecture: armel\nSHA256: bb\n")
        good = self.archive["packages"]
        digest = hashlib.sha256(armhf.encode()).hexdigest()
        release = release_text(good) + f" {digest} {len(armhf)} main/binary-armhf/Packages\n"
        self.archive["release"] = release
        cache = self.make_cache()
        self.lay_lists(good, release)
        self.archive["arch lists"] = {LIST.replace("amd64", "armhf"): armhf}
        index = cache.index(["musl-dev:armhf", "libc6-armhf-cross"])
        self.assertEqual(1, self.asked("update"))
        self.assertEqual([("armhf", "aa")], [(e["Architecture"], e["SHA256"])
                                             for e in index["musl-dev:armhf"]])
        self.assertEqual(["libc6-armhf-cross"], [e["Package"] for e in index["libc6-armhf-cross"]])
        self.assertEqual("musl-dev:armhf=1.2.3-1", cache.wanted(index["musl-dev:armhf"][0]))
        self.assertEqual("libc6-armhf-cross=2.31-9cross4", cache.wanted(ENTRY))
        cache.index(["musl-dev:armhf"])
        self.assertEqual(1, self.asked("update"))

    def test_lists_that_check_are_used_as_they_are(self):
        cache = self.make_cache()
        index = cache.index(["libc6-armhf-cross", "nonesuch"])
        self.assertEqual(["libc6-armhf-cross"], list(index))
        self.assertEqual("debian-11", cache.distro)
        self.assertEqual(1, self.asked("update"))
        self.index()
        self.assertEqual(1, self.asked("update"))
        self.assertEqual(["lists"], [n for n in os.listdir(cache.dir) if n.startswith("lists")])

    def test_damaged_lists_are_fetched_again(self):
        good = self.archive["packages"]
        cases = [("a truncated list", good[:40], release_text(good)),
                 ("an altered list", good.replace("2.31-9cross4", "2.31-9cross5"),
                  release_text(good)),
                 ("an unsigned Release file", good, "Unsigned " + release_text(good)),
                 ("an altered Release file", good, release_text(good + "x"))]
        for what, packages, release in cases:
            with self.subTest(what=what):
                self.make_cache(what)
                self.lay_lists(packages, release)
                self.assertEqual(["2.31-9cross4"], [e["Version"] for e in
                                                     self.index()["libc6-armhf-cross"]])
                self.assertEqual(1, self.asked("update"))

    def test_what_the_archive_gives_is_held_to_what_was_asked(self):
        """Signed, yet not taken: each case fetched from the archive, with
        the cache's good lists kept as they were."""
        good = self.archive["packages"]
        cases = [
            ("another suite's", release_text(good, "stable", "bookworm"),
             "is the Release file of another suite (Suite stable and Codename bookworm), not "
             "of bullseye"),
            ("older than the one used", release_text(good, date="Fri, 08 Aug 2025 09:16:30 UTC"),
             "is dated 2025-08-08 09:16:30 UTC, older than the Release file of 2025-08-09 "
             "09:16:30 UTC the cache took for bullseye: an archive that goes back is not "
             "followed"),
            ("past its Valid-Until", release_text(
                good, date="Sun, 10 Aug 2025 09:16:30 UTC",
                extra="Valid-Until: Sun, 17 Aug 2025 09:16:30 UTC\n"),
             "was valid until 2025-08-17 09:16:30 UTC"),
            ("undated", release_text(good).replace(f"Date: {DATE}\n", ""), "carries no Date"),
        ]
        for what, release, why in cases:
            with self.subTest(what=what):
                cache = self.make_cache(what)
                self.index()
                kept = self.listed()
                # The cached lists go bad; the archive answers with this one.
                self.lay_lists(good[:40], release_text(good))
                self.archive["release"] = release
                self.assertEqual(f"the package lists of Debian bullseye from "
                                 f"http://deb.example.org/debian are not taken: {cache.dir}/"
                                 f"lists.new/{SIGNED} {why}; apt's messages are in "
                                 "/work/logs/run.log", self.failure())
                self.assertEqual(good[:40], self.listed())
                self.assertEqual(kept[:40], self.listed())
                self.assertFalse(os.path.exists(os.path.join(cache.dir, "lists.new")))
                self.archive["release"] = release_text(good)

    def test_a_suite_named_by_its_codename_or_its_suite(self):
        good = self.archive["packages"]
        for suite, codename in (("oldoldstable", "bullseye"), ("bullseye", "")):
            with self.subTest(suite=suite, codename=codename):
                self.assertEqual("", C.release_problem(C.parse_release(
                    release_text(good, suite, codename)), "bullseye", None, self.now))

    def test_a_newer_release_file_is_taken_and_remembered(self):
        cache = self.make_cache()
        self.index()
        first = cache.newest_used()
        self.assertEqual(1754730990, first)
        self.lay_lists("x", release_text("y"))
        self.archive["release"] = release_text(self.archive["packages"],
                                               date="Sun, 10 Aug 2025 09:16:30 UTC")
        self.index()
        self.assertEqual(first + 86400, cache.newest_used())

    def test_a_list_that_fails_never_costs_the_good_ones(self):
        """Offline, with the lists whole and the .deb damaged: the run names
        the .deb, says the archive was not reached, and the lists stay."""
        cache = self.make_cache()
        self.assertEqual(1, len(cache.packages(["libc6-armhf-cross"])))
        with open(cache.deb_path(ENTRY), "ab") as f:
            f.write(b"damage")
        self.archive["reachable"] = False
        lists = self.listed()
        said = self.failure(lambda: cache.packages(["libc6-armhf-cross"]))
        self.assertEqual("the Debian archive http://deb.example.org/debian cannot be reached, "
                         f"and the cache has no whole {cache.deb_path(ENTRY)}; apt's messages "
                         "are in /work/logs/run.log", said)
        self.assertEqual(lists, self.listed())

    def test_a_deb_the_archive_gives_altered_is_not_taken(self):
        self.archive["deb"] = b"not the package"
        cache = self.make_cache()
        said = self.failure(lambda: cache.packages(["libc6-armhf-cross"]))
        self.assertEqual(f"{cache.deb_path(ENTRY)} of Debian bullseye could not be fetched "
                         "whole: the archive gave a file whose SHA256 is not its signed list's; "
                         "apt's messages are in /work/logs/run.log", said)
        self.assertFalse(os.path.lexists(cache.deb_path(ENTRY)))
        self.assertIn("libc6-armhf-cross", self.listed())

    def test_what_each_failure_says(self):
        cases = [
            ("an archive not reached, no lists", dict(reachable=False), None,
             "the Debian archive http://deb.example.org/debian cannot be reached; apt's "
             "messages are in /work/logs/run.log"),
            ("an archive not reached, the lists damaged", dict(reachable=False), "damaged",
             "the Debian archive http://deb.example.org/debian cannot be reached (and "
             "{dir}/lists/" + LIST + " does not check against the suite's signed Release "
             "file); apt's messages are in /work/logs/run.log"),
            ("a full disk", dict(said="W: Some index files failed: No space left on device\n"),
             None, "the cache {dir} is on a full disk (No space left on device); apt's "
             "messages are in /work/logs/run.log"),
        ]
        for what, archive, lists, expected in cases:
            with self.subTest(what=what):
                self.archive.update(archive)
                cache = self.make_cache(what)
                if lists:
                    self.lay_lists("x", release_text(self.archive["packages"]))
                self.assertEqual(expected.format(dir=cache.dir), self.failure())
                self.setUp()

    def test_a_suite_the_archive_has_not(self):
        self.archive["said"] = "Err:1 http://x buster Release\n  404  Not Found [IP: 1 80]\n"
        self.archive["packages"] = ""
        cache = self.make_cache()
        with mock.patch.object(self, "lay_lists"):
            self.assertIsNone(self.index())
        self.assertIsNone(self.index())
        self.assertEqual(1, self.asked("update"))
        self.assertTrue(os.path.exists(os.path.join(cache.dir, "no-suite")))

    def test_gpgv_and_its_keyring(self):
        cases = [
            ("gpgv missing", Result(False, "", "No such file or directory", missing=True),
             "gpgv cannot be run (No such file or directory): install gpgv"),
            ("no signature", Result(False, "", "[GNUPG:] NODATA 1\n"), "carries no signature"),
            ("another key", Result(False, "", "[GNUPG:] ERRSIG x\n[GNUPG:] NO_PUBKEY x\n"),
             "is signed by no key of Debian's archive keyring"),
            ("a bad signature", Result(False, "", "[GNUPG:] BADSIG x\n"),
             "is not as Debian's archive key signed it (a bad signature)"),
            ("good", Result(True, "", "[GNUPG:] GOODSIG x\n"), ""),
        ]
        for what, result, why in cases:
            with self.subTest(what=what):
                self.assertEqual(why, C.gpgv_problem(result))
        for what, data, why in (("damaged", b"junk", "is damaged (it starts with no OpenPGP "
                                                      "key): install debian-archive-keyring "
                                                      "again"),
                                ("empty", b"", "is damaged")):
            with self.subTest(keyring=what):
                self.write("keyring.gpg", data)
                self.assertIn(f"the keyring {self.keyring} {why}", self.failure(self.make_cache))
        os.unlink(self.keyring)
        self.assertIn(f"the keyring {self.keyring} cannot be read (No such file or directory)",
                      self.failure(self.make_cache))

    def test_the_cache_is_waited_for(self):
        self.make_cache("held")
        with mock.patch.object(C, "hold", side_effect=Failed("gave up")) as hold:
            self.failure(lambda: self.make_cache("held"))
        self.assertEqual(1, hold.call_args[0][2])

    def test_where_the_cache_is(self):
        self.assertEqual("/c/sc_ready_cgi/release", C.cache_root("/c"))
        for relative in ("", "cache", "./c"):
            with self.subTest(XDG_CACHE_HOME=relative):
                self.assertEqual("/h/.cache/sc_ready_cgi/release", C.cache_root(relative, "/h"))

    def test_entries(self):
        text = ("Package: libc6-armhf-cross\nVersion: 2.31-9cross4\nSHA256: aa\n"
                "Built-Using: glibc (= 2.31-9)\n\nPackage: libc6-armhf-cross\n"
                "Version: 2.31-13cross1\nSHA256: bb\n\nPackage: nohash\nVersion: 1\n")
        index = C.parse_packages(text)
        self.assertEqual(["libc6-armhf-cross"], list(index))
        self.assertEqual(["aa", "bb"], [e["SHA256"] for e in index["libc6-armhf-cross"]])
        self.assertEqual("glibc (= 2.31-9)", index["libc6-armhf-cross"][0]["Built-Using"])


if __name__ == "__main__":
    unittest.main()
