"""The folders a run writes, on small trees of a temporary folder: what
a run takes as its work folder and its RELEASE_DIST, which staging folders
it clears, how many logs it keeps."""
import fcntl
import os
import shutil
import subprocess
import unittest
from unittest import mock

import support
from release import folders as F
from release import plan as plans
from release import trust
from release.errors import Failed, Refused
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


class Trust(support.TempDir):
    """The one rule for every path the release writes or trusts."""

    @support.needs_root
    def test_paths_only_the_user_and_root_can_change(self):
        nobody = 65534
        os.chmod(self.tmp, 0o755)
        layout = [  # folder, owner, mode
            ("mine", 0, 0o755), ("mine/dist", 0, 0o755),
            ("theirs", nobody, 0o755), ("group", 0, 0o775), ("open", 0, 0o777),
            ("sticky", 0, 0o1777), ("sticky/mine", 0, 0o755), ("sticky/theirs", nobody, 0o755),
            ("sticky/open", 0, 0o1777),
        ]
        for folder, owner, mode in layout:
            os.mkdir(self.path(folder))
            os.chown(self.path(folder), owner, -1)
            os.chmod(self.path(folder), mode)
        os.symlink(self.path("theirs"), self.path("mine/link"))
        cases = [
            ("mine/dist", None),
            ("mine/not-yet/dist", None),
            ("sticky/dist", None),
            ("sticky/mine/dist", None),
            ("theirs/dist", ("theirs", "is nobody's")),
            ("mine/link/dist", ("theirs", "is nobody's")),
            ("group/dist", ("group", "can be written by its group (mode 0775)")),
            ("open/dist", ("open", "can be written by all (mode 0777, without the sticky bit)")),
            ("sticky/theirs/dist", ("sticky/theirs", "is nobody's, in "
                                    f"{self.path('sticky')}, which all may write to")),
            ("sticky", ("sticky", "can be written by all (mode 1777)")),
        ]
        for path, expected in cases:
            with self.subTest(path=path):
                found = trust.untrusted(self.path(path), euid=0)
                if expected is None:
                    self.assertIsNone(found)
                else:
                    self.assertEqual((self.path(expected[0]), expected[1]), found)
        # As nobody, root's folder at the end of the path is not theirs.
        self.assertEqual((self.path("mine/dist"), "is root's, not yours"),
                         trust.untrusted(self.path("mine/dist"), euid=nobody))
        with self.assertRaises(Refused) as said:
            trust.refuse_untrusted("RELEASE_WORK=x", self.path("theirs/work"))
        self.assertEqual(f"RELEASE_WORK=x: {self.path('theirs')} is nobody's, so another user "
                         "could put what they like in its place: name a folder on a path only "
                         "you and root can change", str(said.exception))


class Locks(support.TempDir):
    def test_a_run_waits_so_long_and_says_so(self):
        path = self.write("lock", "", 0o600)
        held = os.open(path, os.O_RDWR)
        self.addCleanup(os.close, held)
        fcntl.flock(held, fcntl.LOCK_EX)
        waiter = F.own_lock_file(None, path, path)
        self.addCleanup(os.close, waiter)
        with self.assertRaises(Failed) as said:
            F.lock(waiter, "RELEASE_DIST=/d", 1)
        self.assertEqual(f"gave up after 1 s waiting for the release run of pid {os.getpid()} "
                         "that holds RELEASE_DIST=/d (RELEASE_WAIT sets how long a run waits)",
                         str(said.exception))
        # On a clock of the test's own: it gives up once the bound is past.
        clock = iter(range(0, 1000, 1))
        now = []
        with mock.patch.object(F.time, "monotonic", lambda: now.append(next(clock)) or now[-1]), \
                mock.patch.object(F.time, "sleep", lambda s: None), \
                mock.patch.object(F, "say"), self.assertRaises(Failed):
            F.lock(waiter, "RELEASE_DIST=/d", 3)
        self.assertEqual(3, now[-1] - now[0])
        fcntl.flock(held, fcntl.LOCK_UN)
        F.lock(waiter, "RELEASE_DIST=/d", 1)

    def test_only_a_lock_of_ones_own(self):
        path = self.write("lock", "", 0o644)
        with self.assertRaises(Refused) as said:
            F.own_lock_file(None, path, path)
        self.assertIn("mode 0644: only a file of your own, 0600, will do", str(said.exception))
        os.unlink(path)
        os.symlink(self.path("elsewhere"), path)
        with self.assertRaises(Refused):
            F.own_lock_file(None, path, path)
        self.assertFalse(os.path.lexists(self.path("elsewhere")))


class DistLock(Runs):
    def test_the_locks_folder_must_be_ones_own(self):
        os.mkdir(self.path("locks"), 0o777)
        os.chmod(self.path("locks"), 0o777)
        with self.assertRaises(Refused) as said:
            self.folders().take_dist(self.path("locks"))
        self.assertIn("mode 0777: only a folder of your own, that no one else can write, will do",
                      str(said.exception))


class Swaps(Runs):
    """Staging folders a run left at each point of its swap."""

    def setUp(self):
        super().setUp()
        release_tree(self.path("dist"), {"a.txt": "a\n"})
        self.folders_ = self.folders()
        self.folders_.take_work()
        self.folders_.take_dist(self.path("locks"))

    def left(self, record, contents, previous=False, extra=None):
        """A staging folder as a run killed there leaves it: RECORD (the
        swap record written), its release folder holding PREVIOUS (the
        release that was in RELEASE_DIST) or its own copy."""
        stage = self.stage(".dist.new-0123456789ab")
        release = os.path.join(stage, "release")
        if contents:
            release_tree(release, {"a.txt": "old\n" if previous else "new\n"})
            if extra:
                self.write(f".dist.new-0123456789ab/release/{extra}", "a person's file\n")
        if record:
            fd = F.open_folder(stage)
            try:
                here = F.identity(os.stat(release if contents else stage))
                other = (here[0], here[1] + 1000)
                if record == "other":
                    here = (here[0], here[1] + 2000)
                F.write_swap_record(fd, here if previous else other, other if previous else here)
            finally:
                os.close(fd)
        return stage

    def test_each_point(self):
        cases = [  # what, record, contents, previous, a person's file, kept
            ("killed while it copied", False, True, False, None, False),
            ("killed before the exchange", True, True, False, None, False),
            ("killed after the exchange", True, True, True, None, False),
            ("killed after the exchange, a person's file in what came out", True, True, True,
             "notes.txt", True),
            ("killed as it cleared up", True, False, False, None, False),
            ("what came out is not the folder the run checked", "other", True, True, None,
             True),
        ]
        for what, record, contents, previous, extra, kept in cases:
            with self.subTest(what=what):
                stage = self.left(record, contents, previous, extra)
                with mock.patch.object(F, "say") as said:
                    self.folders_.clear_dead_stages()
                self.assertFalse(os.path.exists(stage))
                kept_aside = self.folders_.kept_aside()
                self.assertEqual(1 if kept else 0, len(kept_aside))
                if kept:
                    self.assertIn(f"it is kept in {self.path(kept_aside[0])}",
                                  said.call_args[0][0])
                    if extra:
                        path = self.path(kept_aside[0], "release", extra)
                        with open(path) as f:
                            self.assertEqual("a person's file\n", f.read())
                        self.assertIn("notes.txt (not in its SHA256SUMS)", said.call_args[0][0])
                    shutil.rmtree(self.path(kept_aside[0]))

    def test_a_kill_at_any_point_of_a_clean_up_leaves_it_recognisable(self):
        real_unlink = os.unlink
        for stop in range(1, 12):
            with self.subTest(stop=stop):
                stage = self.left(True, True, True, "notes.txt")
                os.rename(os.path.join(stage, "release", "notes.txt"),
                          os.path.join(stage, "notes.txt"))
                calls = []

                def unlink(name, *args, **kw):
                    calls.append(name)
                    if len(calls) == stop:
                        raise KeyboardInterrupt
                    return real_unlink(name, *args, **kw)
                with mock.patch.object(F.os, "unlink", unlink):
                    try:
                        F.remove_stage(self.folders_.parent_fd, os.path.basename(stage))
                    except KeyboardInterrupt:
                        pass
                if os.path.exists(stage):
                    self.assertIn(F.STAGE_MARK, os.listdir(stage))
                    self.folders_.clear_dead_stages()
                self.assertFalse(os.path.exists(stage))

    def test_what_comes_out_must_be_the_folder_checked(self):
        tree = self.path("work", "tree")
        release_tree(tree, {"a.txt": "new\n"})
        self.folders_.make_stage()
        # A person moves RELEASE_DIST aside and makes another at its name.
        os.rename(self.path("dist"), self.path("dist.bak"))
        self.write("dist/mine.txt", "mine\n")
        with self.assertRaises(Failed) as said, \
                mock.patch.object(F, "renameat2", wraps=F.renameat2) as renames:
            F.publish(self.folders_.plan, self.folders_, tree, 5)
        # Found before the swap: nothing was exchanged.
        self.assertNotIn(F.RENAME_EXCHANGE, [c.args[4] for c in renames.call_args_list])
        self.assertTrue(str(said.exception).startswith(
            f"RELEASE_DIST={self.path('dist')} is not the folder this run checked"))
        self.assertEqual(["mine.txt"], os.listdir(self.path("dist")))
        self.assertEqual("new\n", open(self.path(self.folders_.kept_aside()[0], "release",
                                                 "a.txt")).read())

    def test_a_run_that_fails_before_the_swap_keeps_nothing_aside(self):
        self.folders_.make_stage()
        # Half a copy, as a full disk leaves it.
        self.write(f"{self.folders_.stage}/release/MANIFEST", "sc_ready.cgi rel")
        self.folders_.close(False)
        self.assertEqual(["dist", "locks", "work"], sorted(os.listdir(self.tmp)))

    def test_an_overlayfs_is_refused_before_the_build(self):
        overlay = f"30 22 0:40 / {self.tmp} rw - overlay overlay rw,lowerdir=/l\n"
        with mock.patch.object(F, "read_mountinfo", lambda: overlay), \
                self.assertRaises(Refused) as said:
            self.folders_.make_stage()
        self.assertEqual(f"the file system of {self.tmp} is an overlayfs, on which replacing a "
                         "release in one step can fail: name a RELEASE_DIST on another (ext4, "
                         "xfs, btrfs, tmpfs)", str(said.exception))

    def test_kept_aside_folders_are_named_at_every_run(self):
        kept = self.stage(".dist.kept-0123456789ab")
        with mock.patch.object(F, "say") as said:
            self.folders_.make_stage()
        self.assertIn(mock.call(f"NOTE: {kept} holds what a run kept aside: look, and remove it"),
                      said.call_args_list)

    def test_published_files_carry_the_source_date(self):
        tree = self.path("work", "tree")
        release_tree(tree, {"a.txt": "new\n"})
        self.folders_.make_stage()
        F.publish(self.folders_.plan, self.folders_, tree, 1000000000)
        for name in ("a.txt", "MANIFEST", "SHA256SUMS", "."):
            with self.subTest(name=name):
                self.assertEqual(1000000000, os.stat(self.path("dist", name)).st_mtime)


class FileSystems(unittest.TestCase):
    def test_which_file_system_a_folder_is_on(self):
        mountinfo = ("22 1 8:1 / / rw - ext4 /dev/sda1 rw\n"
                     "30 22 0:40 / /var/lib/image rw - overlay overlay rw,lowerdir=/l\n"
                     "31 30 0:41 / /var/lib/image/tmp rw - tmpfs tmpfs rw\n"
                     "32 22 0:42 / /var/lib/image2 rw shared:5 - tmpfs tmpfs rw\n")
        for path, kind in (("/srv/x", "ext4"), ("/var/lib/image", "overlay"),
                           ("/var/lib/image/dist", "overlay"), ("/var/lib/image/tmp/d", "tmpfs"),
                           ("/var/lib/image2/d", "tmpfs")):
            with self.subTest(path=path):
                self.assertEqual(kind, plans.filesystem_of(path, mountinfo))
