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
from .plan import filesystem_of, read_mountinfo
from .render import RELEASE_MARK
from .runner import attach_log, detach_log, log, say
from .trust import owner_name

WORK_MARK = ".release-work"
WORK_LOCK = ".release-lock"
# In a staging folder: what its run is about to swap.
SWAP_RECORD = ".release-swap"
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


def lock(fd, what, wait):
    """Holds FD's flock, waiting for the run that holds it WAIT seconds at
    most."""
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        return
    except BlockingIOError:
        pass
    holder = lock_holder(fd)
    say(f"waiting for the release run {f'of pid {holder} ' if holder else ''}"
        f"that holds {what}")
    deadline = time.monotonic() + wait
    while True:
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            return
        except BlockingIOError:
            if time.monotonic() >= deadline:
                raise Failed(f"gave up after {wait} s waiting for the release run "
                             f"{f'of pid {holder} ' if holder else ''}that holds {what} "
                             "(RELEASE_WAIT sets how long a run waits)")
            time.sleep(0.1)


def own_lock_file(dir_fd, name, where):
    """The lock file NAME of DIR_FD, the user's own and 0600, opened; refuses
    one that is anything else (another user's could be held by them)."""
    try:
        fd = os.open(name, os.O_RDWR | os.O_CREAT | os.O_NOFOLLOW | os.O_CLOEXEC | os.O_NONBLOCK,
                     0o600, dir_fd=dir_fd)
    except OSError as error:
        raise Refused(f"the lock {where} cannot be opened ({error.strerror}): only a file "
                      "of your own will do")
    st = os.fstat(fd)
    if (not stat.S_ISREG(st.st_mode) or st.st_uid != os.geteuid()
            or stat.S_IMODE(st.st_mode) & 0o077):
        os.close(fd)
        raise Refused(f"the lock {where} is {owner_name(st.st_uid)}'s, mode "
                      f"{stat.S_IMODE(st.st_mode):04o}: only a file of your own, 0600, will do; "
                      "remove it")
    return fd


def own_folder(parent_fd, name, where, mode=0o700):
    """The folder NAME of PARENT_FD, made if missing, the user's own and
    writable by no one else, opened."""
    try:
        os.mkdir(name, mode, dir_fd=parent_fd)
    except FileExistsError:
        pass
    try:
        fd = open_folder(name, parent_fd)
    except OSError as error:
        raise Refused(f"{where} is not a folder of your own ({error.strerror})")
    st = os.fstat(fd)
    if st.st_uid != os.geteuid() or st.st_mode & 0o022:
        os.close(fd)
        raise Refused(f"{where} is {owner_name(st.st_uid)}'s, mode "
                      f"{stat.S_IMODE(st.st_mode):04o}: only a folder of your own, that no "
                      "one else can write, will do")
    return fd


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


def listing(dir_fd, what, hashed=False):
    """Every entry below DIR_FD by relative name (bytes): files (with their
    sha256 when HASHED, else None), folders, and anything else. Refuses a
    tree it cannot read whole."""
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
                    files[rel] = sha256_file(name, fd) if hashed else None
                except OSError as error:
                    raise Refused(f"{what} cannot be read entirely: {shown(rel)} "
                                  f"({error.strerror}): nothing there is touched")
            else:
                other.append(rel)

    walk(dir_fd, b"")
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
        self.work_lock_fd = self.dist_lock_fd = None
        self.dist_created = False
        # The new release is in RELEASE_DIST, what was there in the
        # staging folder.
        self.swapped = False
        self.stage = None
        self.log_path = None
        self.log = None
        self.log_handler = None

    def take_work(self):
        work = self.plan.work
        what = f"RELEASE_WORK={work}"
        os.makedirs(work, exist_ok=True)
        try:
            self.work_fd = open_folder(work)
        except OSError as error:
            raise Refused(f"{what} is not a folder ({error.strerror}): nothing there is touched")
        if os.fstat(self.work_fd).st_uid != os.geteuid():
            raise Refused(f"{what} is another user's: nothing there is touched")
        names = set(os.listdir(self.work_fd)) - {WORK_LOCK}
        if names and WORK_MARK not in names:
            raise Refused(f"{what} holds what this script did not make, so "
                          f"nothing there is touched: {' '.join(sorted(names)[:5])}")
        self.work_lock_fd = own_lock_file(self.work_fd, WORK_LOCK,
                                          os.path.join(work, WORK_LOCK))
        lock(self.work_lock_fd, what, self.plan.wait)
        write_file(self.work_fd, WORK_MARK,
                   b"scripts/release's build folder: it removes what it made here\n")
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
        self.log = open(self.log_path, "w", encoding="utf-8", errors="replace", buffering=1)
        self.log_handler = attach_log(self.log)

    def take_dist(self, locks):
        """RELEASE_DIST, under its lock: a file of the user's own in LOCKS
        (the cache's locks folder), named by RELEASE_DIST's path, so that
        no other user can hold it."""
        dist = self.plan.dist
        what = f"RELEASE_DIST={dist}"
        parent, self.name = os.path.split(dist)
        os.makedirs(locks, mode=0o700, exist_ok=True)
        locks_fd = own_folder(None, locks, locks)
        try:
            name = hashlib.sha256(os.fsencode(dist)).hexdigest()[:32] + ".lock"
            self.dist_lock_fd = own_lock_file(locks_fd, name, os.path.join(locks, name))
        finally:
            os.close(locks_fd)
        lock(self.dist_lock_fd, what, self.plan.wait)
        os.makedirs(parent, exist_ok=True)
        self.parent_fd = open_folder(parent)
        try:
            os.mkdir(self.name, 0o755, dir_fd=self.parent_fd)
            self.dist_created = True
        except FileExistsError:
            pass
        try:
            self.dist_fd = open_folder(self.name, self.parent_fd)
        except OSError as error:
            if error.errno in (errno.ELOOP, errno.ENOTDIR):
                raise Refused(f"{what} is not a folder but a link or a file: "
                              "nothing there is touched")
            raise Refused(f"{what} cannot be read ({error.strerror}): nothing there is touched")
        foreign = not_of_its_release(self.dist_fd, what)
        if foreign:
            raise Refused(f"{what} holds what no release of this script made, "
                          f"so nothing there is touched: {'; '.join(foreign[:5])}. Name a "
                          "missing or empty folder, or one that holds such a release.")

    def stage_prefix(self):
        return f".{self.name}.new-"

    def clear_dead_stages(self):
        """Clears the staging folders of this program's runs that died (its
        own user's, marked, locked by no live run), finishing a swap one
        left half done: what came out of RELEASE_DIST is removed only when
        it is the folder that run checked and holds its release and nothing
        else; anything else is kept aside and said."""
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
                foreign = came_out_foreign(fd, "a staging folder a run left")
            except OSError:
                continue
            finally:
                os.close(fd)
            if foreign:
                kept = random_name(f".{self.name}.kept-")
                renameat2(self.parent_fd, name, self.parent_fd, kept, RENAME_NOREPLACE)
                say(f"NOTE: a run that died as it replaced RELEASE_DIST left what was there "
                    f"beside the release it replaced ({'; '.join(foreign[:5])}): it is kept in "
                    f"{os.path.join(os.path.dirname(self.plan.dist), kept)}")
                continue
            log.debug(f"== clearing {name}, left by a run that died")
            remove_stage(self.parent_fd, name)

    def kept_aside(self):
        """The folders runs kept aside beside RELEASE_DIST, which only a
        person removes."""
        return sorted(n for n in os.listdir(self.parent_fd)
                      if is_random_name(n, f".{self.name}.kept-"))

    def make_stage(self):
        """The run's staging folder beside RELEASE_DIST, on its file system:
        a name no one else can take, 0700, locked; and a probe that this
        file system can swap two folders in one step."""
        self.clear_dead_stages()
        for name in self.kept_aside():
            say(f"NOTE: {os.path.join(os.path.dirname(self.plan.dist), name)} holds what a "
                "run kept aside: look, and remove it")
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
                   b"scripts/release's staging folder: it removes it when its run is gone\n")
        write_file(self.stage_fd, ".gitignore", b"*\n")
        parent = os.path.dirname(self.plan.dist)
        if filesystem_of(parent, read_mountinfo()) == "overlay":
            # Its folders of a lower layer cannot be renamed (EXDEV), and a
            # previous release may lie there.
            raise Refused(f"the file system of {parent} is an overlayfs, on which replacing a "
                          "release in one step can fail: name a RELEASE_DIST on another (ext4, "
                          "xfs, btrfs, tmpfs)")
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
        """Leaves nothing of a run that did not publish but what it must keep:
        before the swap its staging folder holds its own copy alone, which
        goes; after it, what came out of RELEASE_DIST, which goes only when
        it is the previous release and nothing else. Removes the empty
        RELEASE_DIST it made."""
        if self.stage and self.parent_fd is not None:
            try:
                foreign = came_out_foreign(self.stage_fd, "the staging folder") \
                    if self.swapped else []
            except (OSError, Refused) as error:
                foreign = [str(error)]
            try:
                if foreign:
                    kept = random_name(f".{self.name}.kept-")
                    renameat2(self.parent_fd, self.stage, self.parent_fd, kept,
                              RENAME_NOREPLACE)
                    say(f"NOTE: what was in RELEASE_DIST beside the previous release is kept "
                        f"in {os.path.join(os.path.dirname(self.plan.dist), kept)}")
                else:
                    remove_stage(self.parent_fd, self.stage)
            except OSError:
                pass
        if self.dist_created and not success and self.dist_fd is not None:
            try:
                there = os.stat(self.name, dir_fd=self.parent_fd, follow_symlinks=False)
                if identity(there) == identity(os.fstat(self.dist_fd)) \
                        and not os.listdir(self.dist_fd):
                    os.rmdir(self.name, dir_fd=self.parent_fd)
            except OSError:
                pass
        for fd in (self.stage_fd, self.dist_fd, self.parent_fd, self.dist_lock_fd,
                   self.work_lock_fd, self.work_fd):
            if fd is not None:
                os.close(fd)
        self.stage_fd = self.dist_fd = self.parent_fd = None
        self.dist_lock_fd = self.work_lock_fd = self.work_fd = None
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
                # Written out before the time is set, or the write sets it.
                f.flush()
                os.fchmod(f.fileno(), mode)
                os.utime(f.fileno(), (epoch, epoch))
        os.fchmod(fd, 0o755)
        os.utime(fd, (epoch, epoch))
    finally:
        os.close(fd)


def identity(st):
    return st.st_dev, st.st_ino


def write_swap_record(stage_fd, old, new):
    """What the run is about to swap, for the next run to finish it: the
    folder at RELEASE_DIST it checked and the new release, by identity."""
    write_file(stage_fd, SWAP_RECORD, f"RELEASE_DIST {old[0]} {old[1]}\n"
                                      f"new {new[0]} {new[1]}\n".encode())


def read_swap_record(stage_fd):
    """(old, new) as write_swap_record wrote them, or None."""
    text = read_small(stage_fd, SWAP_RECORD)
    m = re.fullmatch(rb"RELEASE_DIST ([0-9]+) ([0-9]+)\nnew ([0-9]+) ([0-9]+)\n", text or b"")
    if not m:
        return None
    old, new = (int(m.group(1)), int(m.group(2))), (int(m.group(3)), int(m.group(4)))
    return old, new


def came_out_foreign(stage_fd, what):
    """What in a staging folder is not the run's own nor the previous
    release it checked, a phrase each: the folder "release" is the run's
    copy until the swap record says the exchange may have happened, and
    then must be the folder at RELEASE_DIST the run checked, holding its
    release and nothing else."""
    try:
        inside = open_folder("release", stage_fd)
    except FileNotFoundError:
        return []
    try:
        record = read_swap_record(stage_fd)
        if record is None:
            return []
        old, new = record
        there = identity(os.fstat(inside))
        if there == new:
            return []
        if there != old:
            return ["a folder that is not the one the run checked"]
        return not_of_its_release(inside, what)
    finally:
        os.close(inside)


def remove_stage(parent_fd, name):
    """Removes a staging folder so that a kill at any point leaves it one:
    what it holds first, the swap record after it, the mark last."""
    fd = open_folder(name, parent_fd)
    try:
        for entry in sorted(os.scandir(fd), key=lambda e: (e.name == SWAP_RECORD, e.name)):
            if entry.name == STAGE_MARK:
                continue
            if entry.is_dir(follow_symlinks=False):
                remove_tree(fd, entry.name)
            else:
                os.unlink(entry.name, dir_fd=fd)
        try:
            os.unlink(STAGE_MARK, dir_fd=fd)
        except FileNotFoundError:
            pass
    finally:
        os.close(fd)
    os.rmdir(name, dir_fd=parent_fd)


def publish(plan, folders, tree, epoch):
    """The new release takes RELEASE_DIST's place in one step, only while
    RELEASE_DIST is the folder the run checked and holds nothing but the
    previous release; what comes out must be that very folder, and is
    removed only once checked to be that release and nothing else."""
    stage_fd, parent_fd, dist = folders.stage_fd, folders.parent_fd, plan.dist
    stage_path = os.path.join(os.path.dirname(dist), folders.stage)
    try:
        copy_tree(tree, stage_fd, "release", epoch)
    except OSError as error:
        raise Failed(f"the new release could not be written in {stage_path} "
                     f"({error.strerror}); RELEASE_DIST={dist} is as it was")
    new_fd = open_folder("release", stage_fd)
    try:
        if not_of_its_release(new_fd, "the new release"):
            raise Failed("the new release does not check against its own SHA256SUMS")
        foreign = not_of_its_release(folders.dist_fd, f"RELEASE_DIST={dist}")
        if foreign:
            keep_aside(folders, foreign, "was written into it while this run built")
        checked = identity(os.fstat(folders.dist_fd))
        if identity_at(parent_fd, folders.name) != checked:
            keep_aside(folders, None, "")
        write_swap_record(stage_fd, checked, identity(os.fstat(new_fd)))
        renameat2(stage_fd, "release", parent_fd, folders.name, RENAME_EXCHANGE)
        folders.swapped = True
        # What came out must be the folder checked, the previous release
        # and nothing else; else it goes back.
        if identity_at(stage_fd, "release") != checked:
            renameat2(stage_fd, "release", parent_fd, folders.name, RENAME_EXCHANGE)
            folders.swapped = False
            keep_aside(folders, None, "")
        foreign = not_of_its_release(folders.dist_fd, "the previous release")
        if foreign:
            renameat2(stage_fd, "release", parent_fd, folders.name, RENAME_EXCHANGE)
            folders.swapped = False
            keep_aside(folders, foreign, "was written into it as the new release took its place")
        folders.dist_created = False
        remove_stage(parent_fd, folders.stage)
        folders.stage = None
    finally:
        os.close(new_fd)


def identity_at(dir_fd, name):
    try:
        return identity(os.stat(name, dir_fd=dir_fd, follow_symlinks=False))
    except FileNotFoundError:
        return None


def keep_aside(folders, foreign, when):
    """Stops the run, keeping the new release in a folder of its own:
    FOREIGN, what RELEASE_DIST held beside the previous release WHEN, or
    None where RELEASE_DIST is no longer the folder the run checked."""
    kept = random_name(f".{folders.name}.kept-")
    renameat2(folders.parent_fd, folders.stage, folders.parent_fd, kept, RENAME_NOREPLACE)
    folders.stage = None
    where = os.path.join(os.path.dirname(folders.plan.dist), kept, "release")
    if foreign is None:
        raise Failed(f"RELEASE_DIST={folders.plan.dist} is not the folder this run checked: it "
                     "was moved or replaced while the run built. What is there is as it was; "
                     f"the new release is kept in {where}")
    raise Failed(f"RELEASE_DIST={folders.plan.dist} holds what no release of this script made, "
                 f"which {when}: {'; '.join(foreign[:5])}. It and the previous release are as "
                 f"they were; the new release is kept in {where}")
