"""The folders a run writes, each used by descriptor and locked while the
run holds it: RELEASE_WORK, RELEASE_DIST, and a staging folder of the
run's own beside RELEASE_DIST, made by one mkdir, in which the new release
is made whole and checked before it takes RELEASE_DIST's place in one step
(renameat2's RENAME_EXCHANGE)."""
import ctypes
import errno
import fcntl
import hashlib
import os
import re
import secrets
import stat
import time

from .errors import Failed, Refused
from .render import RELEASE_MARK
from .runner import attach_log, detach_log, log, say

WORK_MARK = ".release-work"
STAGE_MARK = ".release-stage"
# The random part of a staging or kept-aside folder's name: 48 bits, in hex.
RANDOM_HEX = 12
# How many runs' logs RELEASE_WORK/logs keeps, this run's among them.
LOGS_KEPT = 20
RENAME_NOREPLACE, RENAME_EXCHANGE = 1 << 0, 1 << 1
def open_folder(name, dir_fd=None):
    return os.open(name, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC,
                   dir_fd=dir_fd)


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


def lock(fd, what):
    """Holds FD's flock, waiting for the run that holds it, if any."""
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except BlockingIOError:
        holder = lock_holder(fd)
        say(f"waiting for the release run {f'of pid {holder} ' if holder else ''}"
            f"that holds {what}")
        fcntl.flock(fd, fcntl.LOCK_EX)


def lock_named_folder(parent_fd, name, what, create):
    """Opens the folder NAME of PARENT_FD and holds its lock; a folder that
    was replaced while the run waited is opened again. Returns (fd,
    created)."""
    created = False
    while True:
        try:
            fd = open_folder(name, parent_fd)
        except FileNotFoundError:
            if not create:
                raise
            try:
                os.mkdir(name, 0o755, dir_fd=parent_fd)
                created = True
            except FileExistsError:
                pass
            continue
        except OSError as error:
            if error.errno in (errno.ELOOP, errno.ENOTDIR):
                raise Refused(f"{what} is not a folder but a link or a file: "
                              "nothing there is touched")
            raise Refused(f"{what} cannot be read ({error.strerror}): nothing there is touched")
        lock(fd, what)
        now = os.fstat(fd)
        try:
            there = os.stat(name, dir_fd=parent_fd, follow_symlinks=False)
        except FileNotFoundError:
            there = None
        if there and (there.st_dev, there.st_ino) == (now.st_dev, now.st_ino):
            return fd, created
        os.close(fd)
        created = False


def sha256_file(name, dir_fd=None):
    fd = os.open(name, os.O_RDONLY | os.O_NOFOLLOW | os.O_CLOEXEC, dir_fd=dir_fd)
    digest = hashlib.sha256()
    with os.fdopen(fd, "rb") as f:
        for block in iter(lambda: f.read(1 << 16), b""):
            digest.update(block)
    return digest.hexdigest()


def shown(name):
    """A file name for a message: as it is, or quoted when it holds what a
    terminal would not show as itself."""
    text = os.fsdecode(name)
    return text if text.isprintable() else repr(text)


def listing(dir_fd, what):
    """Every entry below DIR_FD by relative name (bytes): files with their
    sha256, folders, and anything else. Refuses a tree it cannot read
    whole."""
    files, folders, other = {}, set(), []

    def walk(fd, prefix):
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
                    walk(sub, rel)
                finally:
                    os.close(sub)
            elif stat.S_ISREG(st.st_mode):
                try:
                    files[rel] = sha256_file(name, fd)
                except OSError as error:
                    raise Refused(f"{what} cannot be read entirely: {shown(rel)} "
                                  f"({error.strerror}): nothing there is touched")
            else:
                other.append(rel)

    walk(dir_fd, b"")
    return files, folders, other


def not_of_its_release(dir_fd, what):
    """What in the folder no release of this script made, a phrase each:
    nothing when the folder is empty or holds one release whose MANIFEST
    says so and whose SHA256SUMS names every other file in it, each as it
    was released."""
    files, folders, other = listing(dir_fd, what)
    if not files and not folders and not other:
        return []
    sums = {}
    manifest_ok = False
    if b"MANIFEST" in files and b"SHA256SUMS" in files:
        with os.fdopen(os.open("MANIFEST", os.O_RDONLY | os.O_NOFOLLOW, dir_fd=dir_fd),
                       "rb") as f:
            manifest_ok = f.readline() == RELEASE_MARK.encode() + b"\n"
        with os.fdopen(os.open("SHA256SUMS", os.O_RDONLY | os.O_NOFOLLOW, dir_fd=dir_fd),
                       "rb") as f:
            for line in f.read().split(b"\n"):
                m = re.fullmatch(rb"([0-9a-f]{64})  (.+)", line)
                if m:
                    sums[m.group(2)] = m.group(1).decode()
                elif line:
                    manifest_ok = False
    if not manifest_ok:
        top = sorted({rel.split(b"/")[0] for rel in list(files) + list(folders) + other})
        return [shown(name) for name in top]
    found = []
    for rel in sorted(files):
        if rel == b"SHA256SUMS":
            continue
        if rel not in sums:
            found.append(f"{shown(rel)} (not in its SHA256SUMS)")
        elif sums[rel] != files[rel]:
            found.append(f"{shown(rel)} (changed since it was released)")
    for rel in sorted(set(sums) - set(files)):
        found.append(f"{shown(rel)} (in its SHA256SUMS, not there)")
    holding = {b"/".join(rel.split(b"/")[:i]) for rel in sums
               for i in range(1, rel.count(b"/") + 1)}
    found += [f"{shown(rel)} (not in its SHA256SUMS)" for rel in sorted(folders - holding)]
    found += [f"{shown(rel)} (not a file)" for rel in sorted(other)]
    return found


def remove_tree(parent_fd, name):
    """Removes the folder NAME of PARENT_FD and all it holds, by
    descriptor: no link inside it is followed."""
    fd = open_folder(name, parent_fd)
    try:
        for entry in os.scandir(fd):
            if entry.is_dir(follow_symlinks=False):
                remove_tree(fd, entry.name)
            else:
                os.unlink(entry.name, dir_fd=fd)
    finally:
        os.close(fd)
    os.rmdir(name, dir_fd=parent_fd)


_libc = ctypes.CDLL(None, use_errno=True)
_libc.renameat2.argtypes = [ctypes.c_int, ctypes.c_char_p, ctypes.c_int, ctypes.c_char_p,
                            ctypes.c_uint]


def renameat2(old_fd, old, new_fd, new, flags):
    if _libc.renameat2(old_fd, os.fsencode(old), new_fd, os.fsencode(new), flags) != 0:
        code = ctypes.get_errno()
        raise OSError(code, os.strerror(code), os.fsdecode(old), None, os.fsdecode(new))


def write_file(dir_fd, name, data, mode=0o644):
    fd = os.open(name, os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_NOFOLLOW | os.O_CLOEXEC,
                 mode, dir_fd=dir_fd)
    with os.fdopen(fd, "wb") as f:
        f.write(data)
        os.fchmod(f.fileno(), mode)


def random_name(prefix):
    return prefix + secrets.token_hex(RANDOM_HEX // 2)


def is_random_name(name, prefix):
    """Whether NAME is PREFIX and a random part exactly: .dist.new-<hex> is
    a staging folder of dist, .dist.new-x.kept-<hex> is not."""
    return re.fullmatch(re.escape(prefix) + f"[0-9a-f]{{{RANDOM_HEX}}}", name) is not None
class Folders:
    """The folders a run writes, each locked while the run holds it: the
    work folder, RELEASE_DIST, and a staging folder of the run's own
    beside RELEASE_DIST, made by one mkdir and used by descriptor only."""

    def __init__(self, plan):
        self.plan = plan
        self.work_fd = self.parent_fd = self.dist_fd = self.stage_fd = None
        self.dist_created = False
        self.stage = None
        self.log_path = None
        self.log = None
        self.log_handler = None

    def take_work(self):
        work = self.plan.work
        os.makedirs(work, exist_ok=True)
        self.work_fd, _ = lock_named_folder(None, work, f"RELEASE_WORK={work}", create=True)
        st = os.fstat(self.work_fd)
        if st.st_uid != os.geteuid():
            raise Refused(f"RELEASE_WORK={work} is another user's: nothing there is touched")
        names = os.listdir(self.work_fd)
        if names and WORK_MARK not in names:
            raise Refused(f"RELEASE_WORK={work} holds what this script did not make, so "
                          f"nothing there is touched: {' '.join(sorted(names)[:5])}")
        write_file(self.work_fd, WORK_MARK,
                   b"scripts/release.py's build folder: it removes what it made here\n")
        # Wherever it lies, git sees nothing of it.
        write_file(self.work_fd, ".gitignore", b"*\n")
        # Each run's log is a new file; release.log names the newest run's
        # that got past its checks.
        logs = os.path.join(work, "logs")
        os.makedirs(logs, exist_ok=True)
        # The newest are kept, this run's among them.
        for old in sorted(os.listdir(logs))[:-(LOGS_KEPT - 1)]:
            os.unlink(os.path.join(logs, old))
        stamp = time.strftime("%Y%m%dT%H%M%SZ", time.gmtime())
        self.log_path = os.path.join(work, "logs", f"{stamp}-{os.getpid()}.log")
        self.log = open(self.log_path, "w", encoding="utf-8", errors="replace")
        self.log_handler = attach_log(self.log)

    def take_dist(self):
        dist = self.plan.dist
        parent, self.name = os.path.split(dist)
        os.makedirs(parent, exist_ok=True)
        self.parent_fd = open_folder(parent)
        self.dist_fd, self.dist_created = lock_named_folder(
            self.parent_fd, self.name, f"RELEASE_DIST={dist}", create=True)
        foreign = not_of_its_release(self.dist_fd, f"RELEASE_DIST={dist}")
        if foreign:
            raise Refused(f"RELEASE_DIST={dist} holds what no release of this script made, "
                          f"so nothing there is touched: {'; '.join(foreign[:5])}. Name a "
                          "missing or empty folder, or one that holds such a release.")

    def stage_prefix(self):
        return f".{self.name}.new-"

    def clear_dead_stages(self):
        """Removes the staging folders of this program's runs that died:
        its own user's, marked, and locked by no live run."""
        for name in os.listdir(self.parent_fd):
            if not is_random_name(name, self.stage_prefix()):
                continue
            try:
                fd = open_folder(name, self.parent_fd)
            except OSError:
                continue
            try:
                if os.fstat(fd).st_uid != os.geteuid():
                    continue
                os.stat(STAGE_MARK, dir_fd=fd, follow_symlinks=False)
                fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            except OSError:
                continue
            finally:
                os.close(fd)
            log.debug(f"== clearing {name}, left by a run that died")
            remove_tree(self.parent_fd, name)

    def make_stage(self):
        """The run's staging folder beside RELEASE_DIST, on its file system:
        a name no one else can take, 0700, locked; and a probe that this
        file system can swap two folders in one step."""
        self.clear_dead_stages()
        while True:
            name = random_name(self.stage_prefix())
            try:
                os.mkdir(name, 0o700, dir_fd=self.parent_fd)
                break
            except FileExistsError:
                continue
        self.stage = name
        self.stage_fd = open_folder(name, self.parent_fd)
        fcntl.flock(self.stage_fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        write_file(self.stage_fd, STAGE_MARK,
                   b"scripts/release.py's staging folder: it removes it when its run is gone\n")
        write_file(self.stage_fd, ".gitignore", b"*\n")
        os.mkdir("a", dir_fd=self.stage_fd)
        os.mkdir("b", dir_fd=self.stage_fd)
        try:
            renameat2(self.stage_fd, "a", self.stage_fd, "b", RENAME_EXCHANGE)
        except OSError as error:
            raise Refused(f"the file system of {os.path.dirname(self.plan.dist)} cannot swap "
                          f"two folders in one step ({error.strerror}), which replacing a "
                          "release takes: name a RELEASE_DIST on another (ext4, xfs, btrfs, "
                          "tmpfs)")
        finally:
            for probe in ("a", "b"):
                try:
                    os.rmdir(probe, dir_fd=self.stage_fd)
                except OSError:
                    pass

    def release_log(self):
        """release.log names this run's log from now on."""
        link = os.path.join(self.plan.work, "release.log")
        temporary = f"{link}.{os.getpid()}"
        if os.path.lexists(temporary):
            os.unlink(temporary)
        os.symlink(os.path.relpath(self.log_path, self.plan.work), temporary)
        os.replace(temporary, link)

    def close(self, success):
        """Leaves nothing of a run that did not publish but what the next
        run clears; removes the empty RELEASE_DIST it made for its lock."""
        if self.stage and self.parent_fd is not None:
            # A tree that came out of RELEASE_DIST is deleted only when it
            # is a release and nothing else.
            try:
                inside = open_folder("release", self.stage_fd)
            except OSError:
                inside = None
            try:
                foreign = inside is not None and not_of_its_release(inside, "the staging folder")
            except Refused as error:
                foreign = [str(error)]
            finally:
                if inside is not None:
                    os.close(inside)
            try:
                if foreign:
                    kept = random_name(f".{self.name}.kept-")
                    renameat2(self.parent_fd, self.stage, self.parent_fd, kept,
                              RENAME_NOREPLACE)
                    say(f"NOTE: what was in RELEASE_DIST is kept in "
                        f"{os.path.join(os.path.dirname(self.plan.dist), kept)}")
                else:
                    remove_tree(self.parent_fd, self.stage)
            except OSError:
                pass
        if self.dist_created and not success and self.dist_fd is not None:
            try:
                if not os.listdir(self.dist_fd):
                    os.rmdir(self.name, dir_fd=self.parent_fd)
            except OSError:
                pass
        for fd in (self.stage_fd, self.dist_fd, self.parent_fd, self.work_fd):
            if fd is not None:
                os.close(fd)
        if self.log_handler:
            detach_log(self.log_handler)
            self.log_handler = None
        if self.log:
            self.log.close()
            self.log = None


# --- Running tools -------------------------------------------------------------


def copy_tree(source, parent_fd, name, epoch):
    """Copies the folder SOURCE (the run's own) to NAME of PARENT_FD, by
    descriptor, with the release's modes and time."""
    os.mkdir(name, 0o700, dir_fd=parent_fd)
    fd = open_folder(name, parent_fd)
    try:
        for entry in sorted(os.scandir(source), key=lambda e: e.name):
            if entry.is_dir(follow_symlinks=False):
                copy_tree(entry.path, fd, entry.name, epoch)
                continue
            mode = 0o755 if entry.stat(follow_symlinks=False).st_mode & 0o111 else 0o644
            with open(entry.path, "rb") as f:
                data = f.read()
            out = os.open(entry.name, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW
                          | os.O_CLOEXEC, mode, dir_fd=fd)
            with os.fdopen(out, "wb") as f:
                f.write(data)
                os.fchmod(f.fileno(), mode)
                os.utime(f.fileno(), (epoch, epoch))
        os.fchmod(fd, 0o755)
        os.utime(fd, (epoch, epoch))
    finally:
        os.close(fd)


def publish(plan, folders, tree, epoch):
    """The new release takes RELEASE_DIST's place in one step, only while
    RELEASE_DIST holds nothing but the previous release; the previous one
    is removed only once checked to be that release and nothing else."""
    stage_fd, parent_fd, dist = folders.stage_fd, folders.parent_fd, plan.dist
    copy_tree(tree, stage_fd, "release", epoch)
    new_fd = open_folder("release", stage_fd)
    try:
        # Runs waiting for RELEASE_DIST wait for this one, once it is there.
        fcntl.flock(new_fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        if not_of_its_release(new_fd, "the new release"):
            raise Failed("the new release does not check against its own SHA256SUMS")
        foreign = not_of_its_release(folders.dist_fd, f"RELEASE_DIST={dist}")
        if foreign:
            keep_aside(folders, foreign, "was written into it while this run built")
        renameat2(stage_fd, "release", parent_fd, folders.name, RENAME_EXCHANGE)
        # What came out must be the previous release and nothing else.
        foreign = not_of_its_release(folders.dist_fd, "the previous release")
        if foreign:
            renameat2(stage_fd, "release", parent_fd, folders.name, RENAME_EXCHANGE)
            keep_aside(folders, foreign, "was written into it as the new release took its place")
        remove_tree(stage_fd, "release")
        folders.dist_created = False
        remove_tree(parent_fd, folders.stage)
        folders.stage = None
    finally:
        os.close(new_fd)


def keep_aside(folders, foreign, when):
    """Stops the run, keeping the new release in a folder of its own."""
    kept = random_name(f".{folders.name}.kept-")
    renameat2(folders.parent_fd, folders.stage, folders.parent_fd, kept, RENAME_NOREPLACE)
    folders.stage = None
    where = os.path.join(os.path.dirname(folders.plan.dist), kept, "release")
    raise Failed(f"RELEASE_DIST={folders.plan.dist} holds what no release of this script made, "
                 f"which {when}: {'; '.join(foreign[:5])}. It and the previous release are as "
                 f"they were; the new release is kept in {where}")


