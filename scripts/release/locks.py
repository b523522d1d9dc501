"""The locks that keep two runs apart: flocks on files only the user can
open (0600, their own, in a folder of theirs), held for as long as the run
needs what they guard, and waited for RELEASE_WAIT seconds at most.

RELEASE_DIST's lock is keyed by what the folder is, not by how it was
spelt: its parent's device and inode and its name, so that a link, a bind
mount of the parent, another cache or another XDG_CACHE_HOME all meet the
one lock. It lies in the user's home folder of the password database
(~/.cache/sc_ready_cgi/locks/, whatever HOME and XDG_CACHE_HOME say), and
goes with the run that held it.

    fd = own_lock_file(folder_fd, "lock", "the cache's lock")
    hold(fd, "the cache of bullseye", wait=1800)
"""
import fcntl
import hashlib
import os
import pwd
import stat
import time

from .errors import Failed, Refused
from .runner import say
from .trust import owner_name, walk


def lock_holder(fd):
    """The pid that holds a flock on the file of FD, or None."""
    st = os.fstat(fd)
    try:
        with open("/proc/locks", encoding="ascii") as f:
            for line in f:
                fields = line.split()
                if len(fields) < 6 or fields[1] != "FLOCK":
                    continue
                major, minor, inode = fields[5].split(":")
                if (int(inode) == st.st_ino and int(major, 16) == os.major(st.st_dev)
                        and int(minor, 16) == os.minor(st.st_dev)):
                    return int(fields[4])
    except (OSError, ValueError):
        pass
    return None


def _try(fd):
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        return True
    except BlockingIOError:
        return False


def hold(fd, what, wait, deadline=None):
    """Holds FD's flock, waiting WAIT seconds at most (or until DEADLINE, a
    time.monotonic()) for the run that holds WHAT."""
    if _try(fd):
        return
    holder = lock_holder(fd)
    by = f"of pid {holder} " if holder else ""
    say(f"waiting for the release run {by}that holds {what}")
    deadline = time.monotonic() + wait if deadline is None else deadline
    while not _try(fd):
        if time.monotonic() >= deadline:
            raise Failed(f"gave up after {wait} s waiting for the release run {by}that holds "
                         f"{what} (RELEASE_WAIT sets how long a run waits)")
        time.sleep(0.1)


def own_lock_file(dir_fd, name, where, euid=None):
    """The lock file NAME of DIR_FD, the user's own and 0600, opened (made
    if missing); refuses one that is anything else: another user's could
    be held by them."""
    euid = os.geteuid() if euid is None else euid
    try:
        fd = os.open(name, os.O_RDWR | os.O_CREAT | os.O_NOFOLLOW | os.O_CLOEXEC | os.O_NONBLOCK,
                     0o600, dir_fd=dir_fd)
    except OSError as error:
        raise Refused(f"the lock {where} cannot be opened ({error.strerror}): only a file "
                      "of your own will do")
    st = os.fstat(fd)
    if not stat.S_ISREG(st.st_mode) or st.st_uid != euid or stat.S_IMODE(st.st_mode) & 0o077:
        os.close(fd)
        raise Refused(f"the lock {where} is {owner_name(st.st_uid)}'s, mode "
                      f"{stat.S_IMODE(st.st_mode):04o}: only a file of your own, 0600, will do; "
                      "remove it")
    return fd


def locks_home(euid=None):
    """Where RELEASE_DIST's locks are: the user's home of the password
    database, never of the environment."""
    euid = os.geteuid() if euid is None else euid
    try:
        home = pwd.getpwuid(euid).pw_dir
    except KeyError:
        raise Refused(f"uid {euid} has no home folder in the password database, where the "
                      "release keeps its locks")
    return os.path.join(home, ".cache", "sc_ready_cgi", "locks")


class FolderLock:
    """The lock of the folder NAME of the folder PARENT_FD, whatever path
    reached it; held from take() to release()."""

    def __init__(self, parent_fd, name, what, locks=None, euid=None):
        st = os.fstat(parent_fd)
        key = f"{st.st_dev}:{st.st_ino}:".encode() + os.fsencode(name)
        self.name = hashlib.sha256(key).hexdigest()[:32] + ".lock"
        self.what, self.euid = what, euid
        self.locks = locks or locks_home(euid)
        self.locks_fd = self.fd = None

    def take(self, wait):
        folder = walk(self.locks, f"the release's locks {self.locks}", make=True, mode=0o700,
                      euid=self.euid)
        self.locks_fd = folder.fd
        if os.fstat(self.locks_fd).st_mode & 0o077:
            raise Refused(f"the release's locks {folder.path} can be read by others: only a "
                          "folder of your own, 0700, will do")
        where = os.path.join(folder.path, self.name)
        deadline = time.monotonic() + wait
        while True:
            fd = own_lock_file(self.locks_fd, self.name, where, self.euid)
            try:
                hold(fd, self.what, wait, deadline)
            except BaseException:
                os.close(fd)
                raise
            # The run before may have removed the file as this one waited
            # for it: the lock is the file at the name.
            try:
                there = os.stat(self.name, dir_fd=self.locks_fd, follow_symlinks=False)
            except FileNotFoundError:
                there = None
            mine = os.fstat(fd)
            if there is not None and (there.st_dev, there.st_ino) == (mine.st_dev, mine.st_ino):
                self.fd = fd
                return
            os.close(fd)

    def release(self):
        """Removes the lock file, then lets it go: a run that waited on it
        takes the one made after."""
        if self.fd is not None:
            try:
                os.unlink(self.name, dir_fd=self.locks_fd)
            except OSError:
                pass
            os.close(self.fd)
            self.fd = None
        if self.locks_fd is not None:
            os.close(self.locks_fd)
            self.locks_fd = None
