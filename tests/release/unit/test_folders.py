"""The folders a run writes, on small trees of a temporary folder: what
a run takes as its work folder and its RELEASE_DIST, which staging folders
it clears, how many logs it keeps."""
import fcntl
import os
import subprocess
import unittest
from unittest import mock

import support
from release import folders as F
from release.errors import Refused
from release.plan import Plan


def release_tree(root, files):
    """A release of this program in ROOT: FILES besides MANIFEST, with
    SHA256SUMS of them all."""
    os.makedirs(root, exist_ok=True)
    files = dict(files, MANIFEST="sc_ready.cgi release\nversion: 1.0\n")
    for name, text in files.items():
        os.makedirs(os.path.dirname(os.path.join(root, name)) or root, exist_ok=True)
        with open(os.path.join(root, name), "w") as f:
            f.write(text)
    sums = subprocess.run(["sha256sum", "--", *sorted(files)], cwd=root, capture_output=True,
                          text=True, check=True).stdout
    with open(os.path.join(root, "SHA256SUMS"), "w") as f:
        f.write(sums)


class Runs(support.TempDir):
    def folders(self, dist="dist"):
        plan = Plan([], self.path(dist), self.path("work"), None, "")
        folders = F.Folders(plan)
        self.addCleanup(folders.close, False)
        return folders

    def stage(self, name, mark=True, owner=None):
        path = self.path(name)
        os.mkdir(path, 0o700)
        if mark:
            with open(os.path.join(path, F.STAGE_MARK), "w") as f:
                f.write("x")
        if owner is not None:
            os.chown(path, owner, -1)
        return path


class DeadStages(Runs):
    def test_only_dead_marked_own_staging_folders_go(self):
        folders = self.folders()
        folders.take_work()
        folders.take_dist(self.path("locks"))
        dead = self.stage(".dist.new-0123456789ab")
        unmarked = self.stage(".dist.new-0123456789ac", mark=False)
        held = self.stage(".dist.new-0123456789ad")
        holder = os.open(held, os.O_RDONLY | os.O_DIRECTORY)
        self.addCleanup(os.close, holder)
        fcntl.flock(holder, fcntl.LOCK_EX)
        # What a failed run into dist.new-0123456789ab kept aside, and that
        # run's own staging folder: neither is dist's.
        kept = self.stage(".dist.new-0123456789ab.kept-0123456789ab")
        other_dist = self.stage(".dist.new-0123456789ab.new-0123456789ab")
        short = self.stage(".dist.new-0123456789a")
        aside = self.stage(".dist.kept-0123456789ab")
        folders.clear_dead_stages()
        self.assertFalse(os.path.exists(dead))
        for path in (unmarked, held, kept, other_dist, short, aside):
            with self.subTest(left=os.path.basename(path)):
                self.assertTrue(os.path.isdir(path))

    @support.needs_root
    def test_another_users_is_left(self):
        folders = self.folders()
        folders.take_work()
        folders.take_dist(self.path("locks"))
        theirs = self.stage(".dist.new-0123456789ab", owner=65534)
        folders.clear_dead_stages()
        self.assertTrue(os.path.isdir(theirs))

    def test_names(self):
        cases = [(".dist.new-0123456789ab", True), (".dist.new-0123456789abc", False),
                 (".dist.new-0123456789AB", False), (".dist.new-", False),
                 (".dist.new-0123456789ab.kept-0123456789ab", False)]
        for name, expected in cases:
            with self.subTest(name=name):
                self.assertEqual(expected, F.is_random_name(name, ".dist.new-"))
        self.assertTrue(F.is_random_name(F.random_name(".dist.new-"), ".dist.new-"))


class Work(Runs):
    def test_twenty_logs_are_kept(self):
        logs = self.path("work", "logs")
        os.makedirs(logs)
        self.write(f"work/{F.WORK_MARK}", "")
        for i in range(25):
            open(os.path.join(logs, f"20260101T0000{i:02d}Z-1.log"), "w").close()
        folders = self.folders()
        folders.take_work()
        names = sorted(os.listdir(logs))
        self.assertEqual(20, len(names))
        self.assertEqual("20260101T000006Z-1.log", names[0])
        self.assertIn(os.path.basename(folders.log_path), names)

    def test_a_folder_of_other_files_is_refused(self):
        self.write("work/notes.txt", "mine")
        with self.assertRaises(Refused) as said:
            self.folders().take_work()
        self.assertEqual(f"RELEASE_WORK={self.path('work')} holds what this script did not "
                         "make, so nothing there is touched: notes.txt", str(said.exception))

    @support.needs_root
    def test_another_users_is_refused(self):
        os.mkdir(self.path("work"))
        os.chown(self.path("work"), 65534, -1)
        with self.assertRaises(Refused) as said:
            self.folders().take_work()
        self.assertEqual(f"RELEASE_WORK={self.path('work')} is another user's: nothing there "
                         "is touched", str(said.exception))
        self.assertEqual([], os.listdir(self.path("work")))


class Dist(Runs):
    def foreign(self, root):
        fd = F.open_folder(root)
        try:
            return F.not_of_its_release(fd, "RELEASE_DIST")
        finally:
            os.close(fd)

    def test_what_is_not_of_its_release(self):
        release_tree(self.path("dist"), {"a/x.txt": "x\n", "b.txt": "b\n"})
        self.assertEqual([], self.foreign(self.path("dist")))
        self.write("dist/a/y.txt", "y")
        self.write("dist/b.txt", "changed")
        os.mkdir(self.path("dist/c"))
        os.symlink("b.txt", self.path("dist/link"))
        os.unlink(self.path("dist/a/x.txt"))
        # What is in the way is said without a file read.
        with mock.patch.object(F, "sha256_file", side_effect=AssertionError("read")):
            self.assertEqual(["a/y.txt (not in its SHA256SUMS)",
                              "a/x.txt (in its SHA256SUMS, not there)",
                              "c (not in its SHA256SUMS)", "link (not a file)"],
                             self.foreign(self.path("dist")))
        for name in ("a/y.txt", "c", "link"):
            os.unlink(self.path("dist", name)) if name != "c" else os.rmdir(self.path("dist/c"))
        self.write("dist/a/x.txt", "x\n")
        self.assertEqual(["b.txt (changed since it was released)"], self.foreign(self.path("dist")))

    def test_without_its_mark_every_entry_is_foreign(self):
        release_tree(self.path("dist"), {"b.txt": "b\n"})
        self.write("dist/MANIFEST", "a list of mine\n")
        with mock.patch.object(F, "sha256_file", side_effect=AssertionError("read")):
            self.assertEqual(["MANIFEST", "SHA256SUMS", "b.txt"], self.foreign(self.path("dist")))


if __name__ == "__main__":
    unittest.main()
