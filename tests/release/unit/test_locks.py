"""The locks that keep runs apart: only a file of the user's own will do,
a run waits RELEASE_WAIT seconds and no more, and RELEASE_DIST's lock is
one whatever path names the folder."""
import fcntl
import os
import subprocess
import sys
import unittest
from unittest import mock

import support
from release import locks as L
from release.errors import Failed, Refused


class LockFiles(support.TempDir):
    def folder(self):
        fd = os.open(self.tmp, os.O_RDONLY | os.O_DIRECTORY)
        self.addCleanup(os.close, fd)
        return fd

    def test_only_a_file_of_ones_own_0600(self):
        fd = self.folder()
        os.close(L.own_lock_file(fd, "lock", "the lock"))
        self.assertEqual(0o600, os.stat(self.path("lock")).st_mode & 0o777)
        cases = [("another user's", {"euid": support.OTHER_UID}, None),
                 ("readable by others", {}, 0o644)]
        for what, kw, mode in cases:
            with self.subTest(what=what):
                if mode:
                    os.chmod(self.path("lock"), mode)
                with self.assertRaises(Refused) as said:
                    L.own_lock_file(fd, "lock", "the lock", **kw)
                self.assertIn("only a file of your own, 0600, will do; remove it",
                              str(said.exception))
        os.unlink(self.path("lock"))
        os.symlink(self.path("elsewhere"), self.path("lock"))
        with self.assertRaises(Refused):
            L.own_lock_file(fd, "lock", "the lock")
        self.assertFalse(os.path.lexists(self.path("elsewhere")))

    def test_a_run_waits_so_long_and_says_so(self):
        path = self.write("lock", "", 0o600)
        held = os.open(path, os.O_RDWR)
        self.addCleanup(os.close, held)
        fcntl.flock(held, fcntl.LOCK_EX)
        waiter = os.open(path, os.O_RDWR)
        self.addCleanup(os.close, waiter)
        # On a clock of the test's own: it gives up once the bound is past.
        clock = iter(range(0, 1000))
        now = []
        with mock.patch.object(L.time, "monotonic", lambda: now.append(next(clock)) or now[-1]), \
                mock.patch.object(L.time, "sleep", lambda s: None), \
                mock.patch.object(L, "say") as said, self.assertRaises(Failed) as failed:
            L.hold(waiter, "RELEASE_DIST=/d", 3)
        self.assertEqual(3, now[-1] - now[0])
        self.assertEqual(f"waiting for the release run of pid {os.getpid()} that holds "
                         "RELEASE_DIST=/d", said.call_args[0][0])
        self.assertEqual(f"gave up after 3 s waiting for the release run of pid {os.getpid()} "
                         "that holds RELEASE_DIST=/d (RELEASE_WAIT sets how long a run waits)",
                         str(failed.exception))
        fcntl.flock(held, fcntl.LOCK_UN)
        L.hold(waiter, "RELEASE_DIST=/d", 1)


class FolderLocks(support.TempDir):
    def lock(self, parent, name="dist", wait=0.1):
        fd = os.open(parent, os.O_RDONLY | os.O_DIRECTORY)
        self.addCleanup(os.close, fd)
        lock = L.FolderLock(fd, name, f"RELEASE_DIST={parent}/{name}", self.path("locks"))
        self.addCleanup(lock.release)
        with mock.patch.object(L, "say"):
            lock.take(wait)
        return lock

    def test_one_lock_whatever_the_spelling(self):
        os.makedirs(self.path("real"))
        os.symlink(self.path("real"), self.path("link"))
        first = self.lock(self.path("real"))
        for spelling in (self.path("link"), self.path("real/../link")):
            with self.subTest(spelling=spelling), self.assertRaises(Failed):
                self.lock(spelling)
        self.assertEqual(1, len(os.listdir(self.path("locks"))))
        # Another folder of the same name, another lock.
        os.makedirs(self.path("other"))
        self.lock(self.path("other"))
        first.release()
        self.lock(self.path("link"))

    @support.needs_root
    def test_a_bind_mount_of_the_folder_meets_the_same_lock(self):
        os.makedirs(self.path("real"))
        os.makedirs(self.path("bound"))
        name = L.FolderLock(os.open(self.path("real"), os.O_RDONLY | os.O_DIRECTORY), "dist",
                            "", self.path("locks")).name
        # In a mount namespace of its own, that ends with it.
        script = ("import os, sys; sys.path.insert(0, sys.argv[1]); from release import locks; "
                  "print(locks.FolderLock(os.open(sys.argv[2], os.O_RDONLY), 'dist', '', "
                  "sys.argv[3]).name)")
        said = subprocess.run(
            ["unshare", "-m", "sh", "-c", 'mount --bind "$1" "$2" && shift 2 && exec "$@"', "sh",
             self.path("real"), self.path("bound"), sys.executable, "-c", script,
             os.path.join(support.TOP, "scripts"), self.path("bound"), self.path("locks")],
            capture_output=True, text=True)
        self.assertEqual(name, said.stdout.strip(), said.stderr)

    def test_the_lock_file_goes_with_its_run_and_a_waiter_takes_the_next(self):
        os.makedirs(self.path("real"))
        first = self.lock(self.path("real"))
        name = first.name
        # A run that opened the file before it went gets a lock no one
        # else meets: it must take the file at the name instead.
        stale = os.open(self.path("locks", name), os.O_RDWR)
        first.release()
        self.assertEqual([], os.listdir(self.path("locks")))
        opened = iter([stale])
        real = L.own_lock_file
        with mock.patch.object(L, "own_lock_file",
                               lambda *a, **k: next(opened, None) or real(*a, **k)):
            second = self.lock(self.path("real"))
        there = os.stat(self.path("locks", name))
        self.assertEqual(there.st_ino, os.fstat(second.fd).st_ino)

    def test_the_locks_folder_must_be_ones_own(self):
        os.makedirs(self.path("real"))
        os.makedirs(self.path("locks"), 0o755)
        os.chmod(self.path("locks"), 0o755)
        with self.assertRaises(Refused) as said:
            self.lock(self.path("real"))
        self.assertIn("can be read by others: only a folder of your own, 0700, will do",
                      str(said.exception))
        os.chmod(self.path("locks"), 0o700)
        fd = os.open(self.path("real"), os.O_RDONLY | os.O_DIRECTORY)
        self.addCleanup(os.close, fd)
        lock = L.FolderLock(fd, "dist", "RELEASE_DIST", self.path("locks"),
                            euid=support.OTHER_UID)
        with self.assertRaises(Refused):
            lock.take(1)

    def test_the_locks_are_in_the_home_of_the_password_database(self):
        with mock.patch.dict(os.environ, {"HOME": "/elsewhere", "XDG_CACHE_HOME": "/x"}), \
                mock.patch.object(L.pwd, "getpwuid",
                                  lambda uid: mock.Mock(pw_dir=f"/home/u{uid}")):
            self.assertEqual("/home/u7/.cache/sc_ready_cgi/locks", L.locks_home(7))


if __name__ == "__main__":
    unittest.main()
