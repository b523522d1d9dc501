"""The folders a run writes, each reached by the walk (trust.py) and used
by descriptor, each locked while the run holds it: RELEASE_WORK, with the
run's log, home, temporary folder and builds; RELEASE_DIST and its parent,
beside which swap.py makes the new release. And what a release folder
holds: a release of this program and nothing else, or not."""
import errno
import hashlib
import os
import re
import stat
import time

from .errors import Refused
from .locks import FolderLock, hold, own_lock_file
from .render import RELEASE_MARK
from .runner import attach_log, detach_log
from .trust import Folder, refusal, walk, why_untrusted

WORK_MARK = ".release-work"
WORK_LOCK = ".release-lock"
# How many runs' logs RELEASE_WORK/logs keeps, this run's among them.
LOGS_KEPT = 20
# What RELEASE_WORK holds that a run makes afresh: the tools' home and
# temporary folder, the inputs as read, the C library, builds and the tree.
FRESH = ("home", "tmp", "inputs")


def open_folder(name, dir_fd=None):
    return os.open(name, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC,
                   dir_fd=dir_fd)


def identity(st):
    return st.st_dev, st.st_ino


def identity_at(dir_fd, name):
    try:
        return identity(os.stat(name, dir_fd=dir_fd, follow_symlinks=False))
    except FileNotFoundError:
        return None


def digest_fd(fd, algorithm="sha256"):
    """The hex digest of what is left to read of FD, which stays open."""
    digest = hashlib.new(algorithm)
    while True:
        block = os.read(fd, 1 << 16)
        if not block:
            return digest.hexdigest()
        digest.update(block)


def sha256_file(name, dir_fd=None, algorithm="sha256"):
    """The digest of the file NAME (of DIR_FD), never through a link."""
    fd = os.open(name, os.O_RDONLY | os.O_NOFOLLOW | os.O_CLOEXEC | os.O_NONBLOCK,
                 dir_fd=dir_fd)
    try:
        return digest_fd(fd, algorithm)
    finally:
        os.close(fd)


def shown(name):
    """A file name for a message: as it is, or quoted when it holds what a
    terminal would not show as itself."""
    text = os.fsdecode(name)
    return text if text.isprintable() else repr(text)


def write_file(dir_fd, name, data, mode=0o644, sync=False):
    fd = os.open(name, os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_NOFOLLOW | os.O_CLOEXEC,
                 mode, dir_fd=dir_fd)
    with os.fdopen(fd, "wb") as f:
        f.write(data)
        os.fchmod(f.fileno(), mode)
        if sync:
            f.flush()
            os.fsync(f.fileno())


def empty_folder(fd):
    """Removes all the folder FD holds, by descriptor: no link inside it is
    followed."""
    with os.scandir(fd) as entries:
        names = [(e.name, e.is_dir(follow_symlinks=False)) for e in entries]
    for name, is_dir in names:
        if is_dir:
            remove_tree(fd, name)
        else:
            os.unlink(name, dir_fd=fd)


def remove_tree(parent_fd, name):
    """Removes the folder NAME of PARENT_FD and all it holds."""
    fd = open_folder(name, parent_fd)
    try:
        empty_folder(fd)
    finally:
        os.close(fd)
    os.rmdir(name, dir_fd=parent_fd)


def fresh_folder(parent: Folder, name, mode=0o755) -> Folder:
    """The folder NAME of PARENT, empty: what a run before left there goes."""
    if identity_at(parent.fd, name) is not None:
        try:
            remove_tree(parent.fd, name)
        except NotADirectoryError:
            os.unlink(name, dir_fd=parent.fd)
    os.mkdir(name, mode, dir_fd=parent.fd)
    return Folder(open_folder(name, parent.fd), os.path.join(parent.path, name))


# --- What a release folder holds --------------------------------------------


def listing(dir_fd, what, hashed=False):
    """Every entry below DIR_FD by relative name (bytes): files (with their
    sha256 when HASHED, else None), folders, and anything else. Refuses a
    tree it cannot read whole."""
    files, folders, other = {}, set(), []

    def walk_tree(fd, prefix):
        try:
            names = os.listdir(fd)
        except OSError as error:
            raise Refused(f"{what} cannot be read entirely: {shown(prefix) or '.'} "
                          f"({error.strerror}): nothing there is touched")
        for name in sorted(os.fsencode(n) for n in names):
            rel = prefix + b"/" + name if prefix else name
            st = os.stat(name, dir_fd=fd, follow_symlinks=False)
            if stat.S_ISDIR(st.st_mode):
                folders.add(rel)
                try:
                    sub = open_folder(name, fd)
                except OSError as error:
                    raise Refused(f"{what} cannot be read entirely: {shown(rel)} "
                                  f"({error.strerror}): nothing there is touched")
                try:
                    walk_tree(sub, rel)
                finally:
                    os.close(sub)
            elif stat.S_ISREG(st.st_mode):
                try:
                    files[rel] = sha256_file(name, fd) if hashed else None
                except OSError as error:
                    raise Refused(f"{what} cannot be read entirely: {shown(rel)} "
                                  f"({error.strerror}): nothing there is touched")
            else:
                other.append(rel)

    walk_tree(dir_fd, b"")
    return files, folders, other


def read_small(dir_fd, name, limit=1 << 20):
    """The file NAME of DIR_FD, if it is a regular file of at most LIMIT
    bytes, else None."""
    try:
        fd = os.open(name, os.O_RDONLY | os.O_NOFOLLOW | os.O_CLOEXEC | os.O_NONBLOCK,
                     dir_fd=dir_fd)
    except OSError:
        return None
    with os.fdopen(fd, "rb") as f:
        st = os.fstat(f.fileno())
        if not stat.S_ISREG(st.st_mode) or st.st_size > limit:
            return None
        return f.read(limit + 1)


def release_sums(dir_fd):
    """The SHA256SUMS of the release in DIR_FD by name, or None when it is
    no release of this program (its MANIFEST's first line says so)."""
    manifest, sums_text = read_small(dir_fd, "MANIFEST"), read_small(dir_fd, "SHA256SUMS")
    if manifest is None or sums_text is None:
        return None
    if manifest.split(b"\n", 1)[0] != RELEASE_MARK.encode():
        return None
    sums = {}
    for line in sums_text.split(b"\n"):
        m = re.fullmatch(rb"([0-9a-f]{64})  (.+)", line)
        if m:
            sums[m.group(2)] = m.group(1).decode()
        elif line:
            return None
    return sums


def not_of_its_release(dir_fd, what):
    """What in the folder no release of this script made, a phrase each:
    nothing when the folder is empty or holds one release whose MANIFEST
    says so and whose SHA256SUMS names every other file in it, each as it
    was released. A folder that is no such release is named by its first
    entries, and nothing in it is read."""
    sums = release_sums(dir_fd)
    if sums is None:
        names = sorted(os.fsencode(n) for n in os.listdir(dir_fd))
        return [shown(name) for name in names[:5]]
    files, folders, other = listing(dir_fd, what)
    names = set(files)
    holding = {b"/".join(rel.split(b"/")[:i]) for rel in sums
               for i in range(1, rel.count(b"/") + 1)}
    found = [f"{shown(rel)} (not in its SHA256SUMS)"
             for rel in sorted(names - set(sums) - {b"SHA256SUMS"})]
    found += [f"{shown(rel)} (in its SHA256SUMS, not there)" for rel in sorted(set(sums) - names)]
    found += [f"{shown(rel)} (not in its SHA256SUMS)" for rel in sorted(folders - holding)]
    found += [f"{shown(rel)} (not a file)" for rel in sorted(other)]
    if found:
        # What is foreign is said without reading it.
        return found
    files, _, _ = listing(dir_fd, what, hashed=True)
    return [f"{shown(rel)} (changed since it was released)" for rel, digest in sorted(files.items())
            if rel != b"SHA256SUMS" and digest != sums.get(rel)]


# --- Where the folders are ---------------------------------------------------


def refuse_places(dist, work, top, mountinfo_points):
    """Refuses folders a run must not write, by the paths the walk reached
    (links resolved): the checkout or a folder that holds it, one inside
    the other, and a RELEASE_DIST that is or holds a mount point
    (MOUNTINFO_POINTS: the mount points at or under DIST)."""
    for var, folder in (("RELEASE_DIST", dist), ("RELEASE_WORK", work)):
        if (top + "/").startswith(folder.rstrip("/") + "/"):
            raise Refused(f"{var}={folder} is the source checkout or holds it: "
                          "nothing there is touched")
    if (work + "/").startswith(dist + "/"):
        raise Refused(f"RELEASE_WORK={work} lies inside RELEASE_DIST={dist}")
    if (dist + "/").startswith(work + "/"):
        raise Refused(f"RELEASE_DIST={dist} lies inside RELEASE_WORK={work}")
    if mountinfo_points:
        raise Refused(f"RELEASE_DIST={dist} is or holds a mount point ({mountinfo_points[0]}), "
                      "which cannot be replaced: name a folder that is none")


# --- RELEASE_WORK --------------------------------------------------------------


class Work:
    """RELEASE_WORK, the run's own while it holds the lock: its log, the
    tools' home and temporary folder, and the folders each phase fills."""

    def __init__(self, path, wait):
        self.given, self.wait = path, wait
        self.folder = None
        self.lock_fd = None
        self.log_path = None
        self.log = None
        self.log_handler = None

    @property
    def path(self):
        return self.folder.path

    @property
    def fd(self):
        return self.folder.fd

    def take(self):
        what = f"RELEASE_WORK={self.given}"
        self.folder = walk(self.given, what, make=True)
        names = set(os.listdir(self.fd)) - {WORK_LOCK}
        if names and WORK_MARK not in names:
            raise Refused(f"{what} holds what this script did not make, so "
                          f"nothing there is touched: {' '.join(sorted(names)[:5])}")
        self.lock_fd = own_lock_file(self.fd, WORK_LOCK, os.path.join(self.path, WORK_LOCK))
        hold(self.lock_fd, what, self.wait)
        write_file(self.fd, WORK_MARK,
                   b"scripts/release's build folder: it removes what it made here\n")
        # Wherever it lies, git sees nothing of it.
        write_file(self.fd, ".gitignore", b"*\n")
        self.open_log()

    def open_log(self):
        """Each run's log is a new file; the newest are kept, this run's
        among them."""
        try:
            os.mkdir("logs", 0o755, dir_fd=self.fd)
        except FileExistsError:
            pass
        logs = open_folder("logs", self.fd)
        try:
            for old in sorted(os.listdir(logs))[:-(LOGS_KEPT - 1)]:
                os.unlink(old, dir_fd=logs)
            name = f"{time.strftime('%Y%m%dT%H%M%SZ', time.gmtime())}-{os.getpid()}.log"
            fd = os.open(name, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW
                         | os.O_CLOEXEC, 0o644, dir_fd=logs)
        finally:
            os.close(logs)
        self.log_path = os.path.join(self.path, "logs", name)
        self.log = os.fdopen(fd, "w", encoding="utf-8", errors="replace", buffering=1)
        self.log_handler = attach_log(self.log)

    def fresh(self, name, mode=0o755) -> Folder:
        return fresh_folder(self.folder, name, mode)

    def release_log(self):
        """release.log names this run's log from now on."""
        temporary = f"release.log.{os.getpid()}"
        try:
            os.unlink(temporary, dir_fd=self.fd)
        except FileNotFoundError:
            pass
        os.symlink(os.path.relpath(self.log_path, self.path), temporary, dir_fd=self.fd)
        os.replace(temporary, "release.log", src_dir_fd=self.fd, dst_dir_fd=self.fd)

    def close(self):
        if self.log_handler:
            detach_log(self.log_handler)
            self.log_handler = None
        if self.log:
            try:
                self.log.close()
            except OSError:
                # A full disk: the run's message has said so.
                pass
            self.log = None
        if self.lock_fd is not None:
            os.close(self.lock_fd)
            self.lock_fd = None
        if self.folder is not None:
            self.folder.close()


# --- RELEASE_DIST --------------------------------------------------------------


class Dist:
    """RELEASE_DIST under its lock: its parent, reached by the walk, and
    the folder itself, opened by name in that parent; CHECKED is the
    folder's identity as the run checked it."""

    def __init__(self, path, wait, locks=None):
        self.given, self.wait, self.locks = path, wait, locks
        self.parent = None
        self.name = os.path.basename(path.rstrip("/"))
        self.fd = None
        self.lock = None
        self.created = False
        self.checked = None

    @property
    def path(self):
        return os.path.join(self.parent.path, self.name)

    def take(self):
        what = f"RELEASE_DIST={self.given}"
        self.parent = walk(os.path.dirname(self.given.rstrip("/")), what, make=True, own=False)
        self.lock = FolderLock(self.parent.fd, self.name, what, self.locks)
        self.lock.take(self.wait)
        try:
            os.mkdir(self.name, 0o755, dir_fd=self.parent.fd)
            self.created = True
        except FileExistsError:
            pass
        except OSError as error:
            raise Refused(f"{what}: {self.path} cannot be made ({error.strerror})")
        try:
            self.fd = open_folder(self.name, self.parent.fd)
        except OSError as error:
            if error.errno not in (errno.ELOOP, errno.ENOTDIR):
                raise Refused(f"{what} cannot be read ({error.strerror}): nothing there is "
                              "touched")
            there = os.stat(self.name, dir_fd=self.parent.fd, follow_symlinks=False)
            why = why_untrusted(there, os.fstat(self.parent.fd), self.parent.path, True,
                                os.geteuid())
            if why:
                raise refusal(what, self.path, why)
            raise Refused(f"{what} is not a folder but a link or a file: "
                          "nothing there is touched")
        st = os.fstat(self.fd)
        why = why_untrusted(st, os.fstat(self.parent.fd), self.parent.path, True, os.geteuid())
        if why:
            raise refusal(what, self.path, why)
        self.checked = identity(st)
        foreign = not_of_its_release(self.fd, what)
        if foreign:
            raise Refused(f"{what} holds what no release of this script made, "
                          f"so nothing there is touched: {'; '.join(foreign[:5])}. Name a "
                          "missing or empty folder, or one that holds such a release.")

    def names_now(self):
        """What RELEASE_DIST holds now, by name."""
        fd = open_folder(self.name, self.parent.fd)
        try:
            return sorted(os.listdir(fd))
        finally:
            os.close(fd)

    def at_name(self):
        """The identity of what is at RELEASE_DIST's name now, or None."""
        return identity_at(self.parent.fd, self.name)

    def close(self, success):
        """Removes the empty RELEASE_DIST the run made, when it did not
        publish and the folder there is still that one."""
        if self.created and not success and self.fd is not None:
            try:
                if self.at_name() == self.checked and not os.listdir(self.fd):
                    os.rmdir(self.name, dir_fd=self.parent.fd)
            except OSError:
                pass
        if self.fd is not None:
            os.close(self.fd)
            self.fd = None
        if self.lock is not None:
            self.lock.release()
            self.lock = None
        if self.parent is not None:
            self.parent.close()
