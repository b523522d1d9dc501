"""The swap, on small trees of a temporary folder: what a staging folder
holds at each point a run can be killed, decided from the disk and its
record; the exchange with someone acting in it; signals held across it;
the last words from what is at RELEASE_DIST's name."""
import os
import shutil
import signal
import subprocess
import unittest
from unittest import mock

import support
from release import swap as S
from release.errors import Failed, Interrupted
from release.folders import Dist, identity, open_folder

STAGE = ".dist.new-0123456789ab"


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


def ident(path):
    return identity(os.stat(path))


class Staged(support.TempDir):
    def setUp(self):
        super().setUp()
        release_tree(self.path("dist"), {"a.txt": "old\n"})
        self.dist = Dist(self.path("dist"), 1, locks=self.path("locks"))
        self.dist.take()
        self.addCleanup(self.dist.close, False)
        self.stage = S.Stage(self.dist)
        self.quiet = mock.patch.object(S, "say")
        self.said = self.quiet.start()
        self.addCleanup(self.quiet.stop)

    def beside(self):
        return sorted(n for n in os.listdir(self.tmp) if n not in ("dist", "locks"))

    def left(self, record=None, release=None, extra=None, mark=True):
        """A staging folder as a dead run left it: RELEASE (None, "copy":
        the run's copy, "previous": what came out of RELEASE_DIST, "empty")
        and RECORD (None, "new", "checked", "removing", "other", or raw
        bytes)."""
        stage = self.path(STAGE)
        os.mkdir(stage, 0o700)
        if mark:
            self.write(f"{STAGE}/{S.STAGE_MARK}", "x")
        inside = os.path.join(stage, "release")
        if release == "empty":
            os.mkdir(inside)
        elif release == "copy":
            release_tree(inside, {"a.txt": "new\n"})
        elif release == "previous":
            os.rename(self.path("dist"), inside)
            release_tree(self.path("dist"), {"a.txt": "new\n"})
        if extra:
            self.write(f"{STAGE}/{extra}", "a person's file\n")
        here = ident(inside) if release else ident(stage)
        other = (here[0], here[1] + 1000)
        fd = open_folder(stage)
        try:
            if isinstance(record, bytes):
                self.write(f"{STAGE}/{S.SWAP_RECORD}", record)
            elif record == "new":
                S.write_record(fd, new=here)
            elif record == "checked":
                new, old = (other, here) if release == "previous" else (here, other)
                S.write_record(fd, new=new, checked=old)
            elif record == "removing":
                S.write_record(fd, new=other, removing=here)
            elif record == "other":
                S.write_record(fd, new=other, checked=(here[0], here[1] + 2000))
        finally:
            os.close(fd)
        return stage


class DeadStages(Staged):
    # What a dead run left, and why it is kept ("" where it all goes).
    CASES = [
        ("killed as it made its staging folder", dict(mark=False), ""),
        ("killed as it marked it", dict(), ""),
        ("killed as it began its copy", dict(release="empty"), ""),
        ("killed while it copied", dict(release="copy", record="new"), ""),
        ("killed before the exchange", dict(release="copy", record="checked"), ""),
        ("killed after the exchange", dict(release="previous", record="checked"), ""),
        ("killed as it removed what came out", dict(release="previous", record="removing"), ""),
        ("killed as it cleared up, the record last", dict(record="checked"), ""),
        ("a person's file in what came out",
         dict(release="previous", record="checked", extra="release/notes.txt"),
         "what came out of RELEASE_DIST held notes.txt (not in its SHA256SUMS)"),
        ("no record", dict(release="previous"), "it has no record of what it swapped"),
        ("an empty record", dict(release="copy", record=b""),
         "its record of what it swapped is damaged"),
        ("a record of junk", dict(release="previous", record=b"RELEASE_DIST 1 2\n"),
         "its record of what it swapped is damaged"),
        ("a record cut short", dict(release="copy", record=S.RECORD_HEAD + b"new 1 2"),
         "its record of what it swapped is damaged"),
        ("a record naming other folders", dict(release="previous", record="other"),
         "it holds a folder its record does not name"),
        ("a file no run makes there", dict(release="copy", record="new", extra="mine.txt"),
         "it holds what no run makes there: mine.txt"),
    ]

    def test_each_point(self):
        for what, layout, kept in self.CASES:
            with self.subTest(what=what):
                before = self.path("dist")
                dist_id = ident(before)
                stage = self.left(**layout)
                self.said.reset_mock()
                self.stage.clear_dead()
                self.assertFalse(os.path.exists(stage))
                aside = self.stage.kept_aside()
                self.assertEqual(1 if kept else 0, len(aside), self.said.call_args_list)
                if kept:
                    self.assertEqual(f"NOTE: a run that died as it replaced RELEASE_DIST left a "
                                     f"staging folder that is not removed, as {kept}: it is "
                                     f"kept in {self.path(aside[0])}", self.said.call_args[0][0])
                    shutil.rmtree(self.path(aside[0]))
                else:
                    self.said.assert_not_called()
                self.assertEqual([], self.beside())
                # RELEASE_DIST itself is never touched.
                self.assertTrue(os.path.isdir(before))
                if layout.get("release") != "previous":
                    self.assertEqual(dist_id, ident(before))

    def test_a_live_runs_and_another_users_are_left(self):
        stage = self.left(release="copy", record="new")
        import fcntl
        holder = os.open(stage, os.O_RDONLY | os.O_DIRECTORY)
        self.addCleanup(os.close, holder)
        fcntl.flock(holder, fcntl.LOCK_EX)
        self.stage.clear_dead()
        self.assertTrue(os.path.isdir(stage))
        fcntl.flock(holder, fcntl.LOCK_UN)
        with mock.patch.object(S.os, "geteuid", lambda: support.OTHER_UID):
            self.stage.clear_dead()
        self.assertTrue(os.path.isdir(stage))

    def test_names(self):
        cases = [(".dist.new-0123456789ab", True), (".dist.new-0123456789abc", False),
                 (".dist.new-0123456789AB", False), (".dist.new-", False),
                 (".dist.new-0123456789ab.kept-0123456789ab", False)]
        for name, expected in cases:
            with self.subTest(name=name):
                self.assertEqual(expected, S.is_random_name(name, ".dist.new-"))
        self.assertTrue(S.is_random_name(S.random_name(".dist.new-"), ".dist.new-"))

    def test_a_kill_at_any_point_of_a_clean_up_leaves_it_known(self):
        """Killed at each removal as a run clears a dead run's staging
        folder (what came out, checked; the run's copy), the next run
        clears the rest: no NOTE, nothing left."""
        real_unlink, real_rmdir = os.unlink, os.rmdir
        for layout in (dict(release="previous", record="checked"),
                       dict(release="copy", record="checked"), dict(release="copy", record="new")):
            stop, done = 0, False
            while not done:
                stop += 1
                with self.subTest(layout=layout, stop=stop):
                    self.left(**layout)
                    calls = []

                    def counted(real):
                        def call(*args, **kw):
                            calls.append(args[0])
                            if len(calls) == stop:
                                raise KeyboardInterrupt
                            return real(*args, **kw)
                        return call
                    with mock.patch.object(os, "unlink", counted(real_unlink)), \
                            mock.patch.object(os, "rmdir", counted(real_rmdir)):
                        try:
                            self.stage.clear_dead()
                            done = True
                        except KeyboardInterrupt:
                            pass
                    self.said.reset_mock()
                    self.stage.clear_dead()
                    self.said.assert_not_called()
                    self.assertEqual([], self.beside())
                    if layout["release"] == "previous":
                        release_tree(self.path("dist"), {"a.txt": "old\n"})
            self.assertGreater(stop, 5)


class Publish(Staged):
    def setUp(self):
        super().setUp()
        self.tree = self.path("tree")
        release_tree(self.tree, {"a.txt": "new\n"})
        self.stage.make()
        self.addCleanup(self.stage.close)

    def exchange_doing(self, action):
        """renameat2, ACTION done just before the exchange itself (once: not
        before an exchange that undoes it)."""
        real = S.renameat2
        actions = [action]

        def renameat2(old_fd, old, new_fd, new, flags):
            if flags == S.RENAME_EXCHANGE and new == "dist" and actions:
                actions.pop()()
            return real(old_fd, old, new_fd, new, flags)
        return mock.patch.object(S, "renameat2", renameat2)

    def content(self, path):
        with open(path) as f:
            return f.read()

    def test_published_files_carry_the_source_date(self):
        S.publish(self.dist, self.stage, self.tree, 1000000000)
        for name in ("a.txt", "MANIFEST", "SHA256SUMS", "."):
            with self.subTest(name=name):
                self.assertEqual(1000000000, os.stat(self.path("dist", name)).st_mtime)
        self.assertEqual("the new release is in place", S.in_place(self.dist, self.stage))
        self.stage.close()
        self.assertEqual([], self.beside()[1:] if self.beside()[:1] == ["tree"] else
                         self.beside())

    def test_a_folder_moved_to_the_name_during_the_exchange_goes_back(self):
        def replace():
            os.rename(self.path("dist"), self.path("dist.bak"))
            self.write("dist/mine.txt", "mine\n")
        with self.exchange_doing(replace), self.assertRaises(Failed) as said:
            S.publish(self.dist, self.stage, self.tree, 5)
        self.assertTrue(str(said.exception).startswith(
            f"RELEASE_DIST={self.path('dist')} is not the folder this run checked: it was moved "
            "or replaced while the run built. What is there is as it was; the new release is "
            "kept in"), said.exception)
        self.assertEqual(["mine.txt"], os.listdir(self.path("dist")))
        self.assertEqual("old\n", self.content(self.path("dist.bak", "a.txt")))
        kept = self.stage.kept_aside()
        self.assertEqual("new\n", self.content(self.path(kept[0], "release", "a.txt")))
        self.assertEqual(f"RELEASE_DIST={self.path('dist')} holds a folder this run did not check",
                         S.in_place(self.dist, self.stage))

    def test_a_file_written_as_the_exchange_happens_goes_back_with_it(self):
        with self.exchange_doing(lambda: self.write("dist/notes.txt", "mine\n")), \
                self.assertRaises(Failed) as said:
            S.publish(self.dist, self.stage, self.tree, 5)
        self.assertIn("which was written into it as the new release took its place: notes.txt "
                      "(not in its SHA256SUMS)", str(said.exception))
        self.assertEqual("mine\n", self.content(self.path("dist", "notes.txt")))
        self.assertEqual("old\n", self.content(self.path("dist", "a.txt")))
        self.assertEqual("the previous release is as it was", S.in_place(self.dist, self.stage))

    def test_a_signal_at_the_exchange_waits_for_it(self):
        """SIGTERM as the exchange happens: the swap is finished and
        recorded first, then the signal ends the run, whose last words and
        clean-up come from the disk."""
        handler = signal.signal(signal.SIGTERM, lambda *a: (_ for _ in ()).throw(Interrupted()))
        self.addCleanup(signal.signal, signal.SIGTERM, handler)
        with self.exchange_doing(lambda: os.kill(os.getpid(), signal.SIGTERM)), \
                self.assertRaises(Interrupted):
            S.publish(self.dist, self.stage, self.tree, 5)
        self.assertEqual("the new release is in place", S.in_place(self.dist, self.stage))
        self.assertEqual("new\n", self.content(self.path("dist", "a.txt")))
        self.stage.close()
        self.said.assert_not_called()
        self.assertEqual(["tree"], self.beside())

    def test_a_signal_as_the_exchange_is_undone_adds_nothing(self):
        handler = signal.signal(signal.SIGTERM, lambda *a: (_ for _ in ()).throw(Interrupted()))
        self.addCleanup(signal.signal, signal.SIGTERM, handler)

        def both():
            self.write("dist/notes.txt", "mine\n")
            os.kill(os.getpid(), signal.SIGTERM)
        with self.exchange_doing(both), self.assertRaises(Failed):
            S.publish(self.dist, self.stage, self.tree, 5)
        self.assertIsNone(signal.sigtimedwait(S.HELD, 0))

    def test_the_record_is_on_disk_before_the_exchange(self):
        synced = []
        real_fsync = os.fsync
        with mock.patch.object(S.os, "fsync", lambda fd: synced.append(fd) or real_fsync(fd)), \
                self.exchange_doing(lambda: synced.append("exchange")):
            S.publish(self.dist, self.stage, self.tree, 5)
        at = synced.index("exchange")
        self.assertIn(self.stage.fd, synced[:at])

    def test_a_run_that_fails_before_the_swap_keeps_nothing_aside(self):
        # Half a copy, as a full disk leaves it.
        def full(*args, **kw):
            raise OSError(28, "No space left on device")
        with mock.patch.object(S, "open", full, create=True), self.assertRaises(Failed):
            S.publish(self.dist, self.stage, self.tree, 5)
        self.stage.close()
        self.said.assert_not_called()
        self.assertEqual(["tree"], self.beside())
        self.assertEqual("old\n", self.content(self.path("dist", "a.txt")))

    def test_kept_aside_folders_are_named_at_every_run(self):
        kept = self.path(".dist.kept-0123456789ab")
        os.mkdir(kept)
        stage = S.Stage(self.dist)
        self.addCleanup(stage.close)
        stage.make()
        self.assertIn(mock.call(f"NOTE: {kept} holds what a run kept aside: look, and remove it"),
                      self.said.call_args_list)

    def test_an_overlayfs_is_refused_before_the_build(self):
        overlay = f"30 22 0:40 / {self.tmp} rw - overlay overlay rw,lowerdir=/l\n"
        stage = S.Stage(self.dist)
        with mock.patch.object(S, "read_mountinfo", lambda: overlay), \
                self.assertRaises(Exception) as said:
            stage.make()
        self.assertEqual(f"the file system of {self.tmp} is an overlayfs, on which replacing a "
                         "release in one step can fail: name a RELEASE_DIST on another (ext4, "
                         "xfs, btrfs, tmpfs)", str(said.exception))


if __name__ == "__main__":
    unittest.main()
