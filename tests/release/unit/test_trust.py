"""The one rule for every path the release writes or trusts, and the walk
that applies it from / by descriptor: the rule on stats of the test's own
making (any owner, any mode, no root needed), the walk on real trees, run
as the user the test is or as one it is not."""
import os
import stat
import unittest
from types import SimpleNamespace
from unittest import mock

import support
from release import trust
from release.errors import Refused

ME, OTHER = 1000, 2000


def st(uid, mode, kind=stat.S_IFDIR):
    return SimpleNamespace(st_uid=uid, st_mode=kind | mode)


class Rule(unittest.TestCase):
    # (what, entry, its parent, last, the user, why; "" where it will do).
    CASES = [
        ("root's, 0755", st(0, 0o755), st(0, 0o755), False, ME, ""),
        ("the user's", st(ME, 0o755), st(0, 0o755), True, ME, ""),
        ("another user's", st(OTHER, 0o755), st(0, 0o755), False, ME, "is uid 2000's"),
        ("another user's in a folder all may write", st(OTHER, 0o755), st(0, 0o1777), False, ME,
         "is uid 2000's, in /p, which all may write to"),
        ("another user's link in a sticky folder", st(OTHER, 0o777, stat.S_IFLNK),
         st(0, 0o1777), False, ME, "is uid 2000's, in /p, which all may write to"),
        ("the user's link", st(ME, 0o777, stat.S_IFLNK), st(0, 0o1777), False, ME, ""),
        ("group-writable", st(ME, 0o775), st(0, 0o755), False, ME,
         "can be written by its group (mode 0775)"),
        ("writable by all", st(0, 0o777), st(0, 0o755), False, ME,
         "can be written by all (mode 0777, without the sticky bit)"),
        ("sticky, on the way", st(0, 0o1777), st(0, 0o755), False, ME, ""),
        ("sticky, the folder itself", st(0, 0o1777), st(0, 0o755), True, ME,
         "can be written by all (mode 1777)"),
        ("sticky for the group only", st(0, 0o1775), st(0, 0o755), False, ME,
         "can be written by its group (mode 1775)"),
        ("root's, the folder itself", st(0, 0o755), st(0, 0o755), True, ME,
         "is root's, not yours"),
        ("root's, the folder itself, for root", st(0, 0o755), st(0, 0o755), True, 0, ""),
        ("another's, for root", st(OTHER, 0o755), st(0, 0o755), False, 0, "is uid 2000's"),
    ]

    def test_each_case(self):
        for what, entry, parent, last, euid, why in self.CASES:
            with self.subTest(what=what), mock.patch.object(trust, "owner_name",
                                                            lambda uid: {0: "root"}.get(
                                                                uid, f"uid {uid}")):
                self.assertEqual(why, trust.why_untrusted(entry, parent, "/p", last, euid))

    def test_a_folder_that_need_not_be_ones_own(self):
        self.assertEqual("", trust.why_untrusted(st(0, 0o755), None, "", True, ME, own=False))


class Walk(support.TempDir):
    def setUp(self):
        super().setUp()
        os.chmod(self.tmp, 0o755)

    def walk(self, rel, **kw):
        return trust.walk(self.path(rel) if not rel.startswith("/") else rel, "X=x", **kw)

    def refused(self, rel, **kw):
        with self.assertRaises(Refused) as said:
            self.walk(rel, **kw).close()
        return str(said.exception)

    def test_links_are_followed_and_the_path_is_the_walked_one(self):
        os.makedirs(self.path("real/dist"))
        os.symlink(self.path("real"), self.path("abs"))
        os.symlink("real", self.path("rel"))
        os.symlink("../real", self.path("real/up"))
        for given in ("abs/dist", "rel/dist", "real/up/dist", "real/dist/../dist", "./rel//dist"):
            with self.subTest(given=given):
                with self.walk(given) as folder:
                    self.assertEqual(self.path("real/dist"), folder.path)
                    self.assertEqual(os.stat(self.path("real/dist")).st_ino,
                                     os.fstat(folder.fd).st_ino)

    def test_the_folder_a_folder_of_ones_own_lies_in(self):
        """A folder open to all with the sticky bit, as /tmp, may hold the
        folder the run writes: its parent is walked as a folder on the way."""
        os.makedirs(self.path("sticky"))
        os.chmod(self.path("sticky"), 0o1777)
        with self.walk("sticky", own=False) as folder:
            self.assertEqual(self.path("sticky"), folder.path)
        self.assertIn("can be written by all (mode 1777)", self.refused("sticky"))

    def test_a_missing_rest_is_made_only_when_asked(self):
        folder = self.walk("a/b/c")
        self.assertIsNone(folder.fd)
        self.assertEqual(self.path("a/b/c"), folder.path)
        self.assertFalse(os.path.exists(self.path("a")))
        with self.walk("a/b/c", make=True, mode=0o700) as folder:
            self.assertEqual(0o700, stat.S_IMODE(os.fstat(folder.fd).st_mode))
        self.assertTrue(os.path.isdir(self.path("a/b/c")))

    def test_what_another_user_could_change_is_refused(self):
        os.makedirs(self.path("mine/dist"))
        # To a user the test is not, all the test made is another user's
        # (or, made by root, not theirs).
        said = self.refused("mine/dist", euid=support.OTHER_UID)
        first = self.path("mine/dist") if os.geteuid() == 0 else self.tmp
        self.assertTrue(said.startswith(f"X=x: {first} is "), said)
        self.assertTrue(said.endswith("so another user could put what they like in its place: "
                                      "name a folder on a path only you and root can change"))
        os.chmod(self.path("mine"), 0o775)
        self.assertEqual(f"X=x: {self.path('mine')} can be written by its group (mode 0775), so "
                         "another user could put what they like in its place: name a folder on "
                         "a path only you and root can change", self.refused("mine/dist"))
        # Where the walk makes a folder, the folder above it is checked
        # first: nothing is made in it.
        self.refused("mine/new/dist", make=True)
        self.assertFalse(os.path.exists(self.path("mine/new")))

    def test_a_link_is_checked_where_it_lies_and_where_it_leads(self):
        os.makedirs(self.path("open"))
        os.makedirs(self.path("mine/dist"))
        os.chmod(self.path("open"), 0o777)
        os.symlink(self.path("open"), self.path("mine/to-open"))
        self.assertIn(f"{self.path('open')} can be written by all",
                      self.refused("mine/to-open/dist"))
        os.symlink(self.path("mine"), self.path("open/to-mine"))
        self.assertIn(f"{self.path('open')} can be written by all",
                      self.refused("open/to-mine/dist"))

    def test_what_is_no_folder(self):
        self.write("file", "x")
        self.assertEqual(f"X=x: {self.path('file')} is not a folder", self.refused("file/dist"))
        os.symlink("loop", self.path("loop"))
        self.assertEqual("X=x: more than 40 links on the way", self.refused("loop/dist"))
        with self.assertRaises(Refused) as said:
            trust.walk("relative/path", "X=x")
        self.assertEqual("X=x: not an absolute path", str(said.exception))

    def test_a_folder_made_that_is_not_the_runs_own(self):
        real_mkdir = os.mkdir

        def mkdir(name, mode=0o777, *, dir_fd=None):
            real_mkdir(name, mode, dir_fd=dir_fd)
            os.chmod(name, 0o777, dir_fd=dir_fd)
        with mock.patch.object(trust.os, "mkdir", mkdir):
            self.assertIn("can be written by all", self.refused("new", make=True))

    def test_a_file_no_other_user_can_change(self):
        self.write("tool", "x", 0o755)
        fd = os.open(self.tmp, os.O_RDONLY | os.O_DIRECTORY)
        self.addCleanup(os.close, fd)
        os.close(trust.trusted_file(fd, "tool", "the tool"))
        os.chmod(self.path("tool"), 0o775)
        with self.assertRaises(Refused) as said:
            trust.trusted_file(fd, "tool", "the tool")
        self.assertEqual("the tool can be written by its group (mode 0775): the release trusts "
                         "only files no other user can change", str(said.exception))
        os.mkfifo(self.path("fifo"))
        with self.assertRaises(Refused) as said:
            trust.trusted_file(fd, "fifo", "the fifo")
        self.assertIn("is not a file", str(said.exception))

    @support.needs_root
    def test_another_users_folder_and_link(self):
        nobody = 65534
        os.makedirs(self.path("sticky"))
        os.chmod(self.path("sticky"), 0o1777)
        os.makedirs(self.path("theirs"))
        os.chown(self.path("theirs"), nobody, -1)
        os.symlink(self.path("theirs"), self.path("sticky/link"))
        os.lchown(self.path("sticky/link"), nobody, -1)
        self.assertEqual(f"X=x: {self.path('theirs')} is nobody's, so another user could put "
                         "what they like in its place: name a folder on a path only you and "
                         "root can change", self.refused("theirs/dist"))
        self.assertIn(f"{self.path('sticky/link')} is nobody's, in {self.path('sticky')}, which "
                      "all may write to", self.refused("sticky/link/dist"))
        with self.walk("sticky/mine", make=True) as folder:
            self.assertEqual(0, os.fstat(folder.fd).st_uid)


if __name__ == "__main__":
    unittest.main()
