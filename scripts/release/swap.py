"""The new release takes RELEASE_DIST's place in one step: it is made whole
in a staging folder of the run's own beside RELEASE_DIST (one mkdir, 0700,
locked, used by descriptor), checked, and exchanged with RELEASE_DIST by
renameat2's RENAME_EXCHANGE, with SIGINT, SIGTERM and SIGHUP held from just
before the exchange until the record says what happened.

The staging folder keeps a record of what it holds (.release-swap, written
whole and synced before each step it guards):

    new DEV INO        its folder "release" is the run's copy, made here
    checked DEV INO    the exchange may have happened: RELEASE_DIST, as the
                       run checked it, may now be "release"
    removing DEV INO   "release" is that folder, checked to hold its release
                       and nothing else, and goes

What is in a staging folder, the run's own at its end or one a dead run
left, is decided from the disk alone: what "release" is (device and inode)
against the record. Whatever the record cannot account for (no record, a
damaged one, a folder it does not name, a file no run makes) is kept
aside, never removed, and said."""
import contextlib
import ctypes
import fcntl
import os
import re
import secrets
import signal
import stat

from .errors import Failed, Refused
from .folders import (identity, identity_at, not_of_its_release, open_folder, read_small,
                      remove_tree, write_file)
from .plan import filesystem_of, read_mountinfo
from .runner import log, say

SWAP_RECORD = ".release-swap"
STAGE_MARK = ".release-stage"
# What a staging folder holds, made by a run: anything else is kept.
STAGE_NAMES = (STAGE_MARK, ".gitignore", SWAP_RECORD, SWAP_RECORD + ".new", "release",
               "probe-a", "probe-b")
RECORD_HEAD = b"sc_ready.cgi release swap\n"
# The random part of a staging or kept-aside folder's name: 48 bits, in hex.
RANDOM_HEX = 12
RENAME_NOREPLACE, RENAME_EXCHANGE = 1 << 0, 1 << 1
HELD = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)

_libc = ctypes.CDLL(None, use_errno=True)
_libc.renameat2.argtypes = [ctypes.c_int, ctypes.c_char_p, ctypes.c_int, ctypes.c_char_p,
                            ctypes.c_uint]


def renameat2(old_fd, old, new_fd, new, flags):
    if _libc.renameat2(old_fd, os.fsencode(old), new_fd, os.fsencode(new), flags) != 0:
        code = ctypes.get_errno()
        raise OSError(code, os.strerror(code), os.fsdecode(old), None, os.fsdecode(new))


def random_name(prefix):
    return prefix + secrets.token_hex(RANDOM_HEX // 2)


def is_random_name(name, prefix):
    """Whether NAME is PREFIX and a random part exactly: .dist.new-<hex> is
    a staging folder of dist, .dist.new-x.kept-<hex> is not."""
    return re.fullmatch(re.escape(prefix) + f"[0-9a-f]{{{RANDOM_HEX}}}", name) is not None


@contextlib.contextmanager
def held_signals():
    """SIGINT, SIGTERM and SIGHUP wait while the block runs, and act once it
    is done. Where the block fails, the run ends and says why already: a
    signal that came meanwhile is dropped."""
    before = signal.pthread_sigmask(signal.SIG_BLOCK, HELD)
    try:
        yield
    except BaseException:
        while signal.sigtimedwait(HELD, 0) is not None:
            pass
        raise
    finally:
        signal.pthread_sigmask(signal.SIG_SETMASK, before)


# --- The record ----------------------------------------------------------------


def write_record(stage_fd, **ids):
    """The record, whole: written beside, synced, renamed into place, the
    folder synced."""
    text = RECORD_HEAD + b"".join(f"{key} {dev} {ino}\n".encode()
                                  for key, (dev, ino) in ids.items())
    write_file(stage_fd, SWAP_RECORD + ".new", text, 0o600, sync=True)
    os.replace(SWAP_RECORD + ".new", SWAP_RECORD, src_dir_fd=stage_fd, dst_dir_fd=stage_fd)
    os.fsync(stage_fd)


DAMAGED = "damaged"


def read_record(stage_fd):
    """The record's identities by key; None where there is none; DAMAGED
    where it is not one whole record."""
    text = read_small(stage_fd, SWAP_RECORD)
    if text is None:
        return None if identity_at(stage_fd, SWAP_RECORD) is None else DAMAGED
    if not text.startswith(RECORD_HEAD):
        return DAMAGED
    ids = {}
    for line in text[len(RECORD_HEAD):].split(b"\n")[:-1]:
        m = re.fullmatch(rb"(new|checked|removing) ([0-9]+) ([0-9]+)", line)
        if not m or m.group(1).decode() in ids:
            return DAMAGED
        ids[m.group(1).decode()] = (int(m.group(2)), int(m.group(3)))
    if not text.endswith(b"\n") or "new" not in ids:
        return DAMAGED
    return ids


# --- What a staging folder holds ----------------------------------------------------


def stage_verdict(stage_fd, what):
    """What may go of the staging folder STAGE_FD, from the disk alone: ""
    when all of it may (the run's own copy, nothing, or what came out of
    RELEASE_DIST, checked to be the release it held and nothing else);
    else why it is kept."""
    names = os.listdir(stage_fd)
    foreign = sorted(n for n in names if n not in STAGE_NAMES)
    if foreign:
        return f"it holds what no run makes there: {', '.join(foreign[:5])}"
    there = identity_at(stage_fd, "release")
    if there is None:
        return ""
    inside = open_folder("release", stage_fd)
    try:
        if not os.listdir(inside):
            return ""
        record = read_record(stage_fd)
        if record is None:
            return "it has no record of what it swapped"
        if record == DAMAGED:
            return "its record of what it swapped is damaged"
        if there in (record.get("removing"), record["new"]):
            return ""
        if there != record.get("checked"):
            return "it holds a folder its record does not name"
        came_out = not_of_its_release(inside, what)
        if came_out:
            return f"what came out of RELEASE_DIST held {'; '.join(came_out[:5])}"
        write_record(stage_fd, new=record["new"], removing=there)
        return ""
    finally:
        os.close(inside)


def remove_stage(parent_fd, name):
    """Removes a staging folder so that a kill at any point leaves it one
    the next run knows: "release" first, the record after it, the mark
    last, then the folder, which empty is known by its name alone."""
    fd = open_folder(name, parent_fd)
    try:
        order = sorted(os.listdir(fd), key=lambda n: (n == STAGE_MARK, n == SWAP_RECORD,
                                                      n != "release", n))
        for entry in order:
            try:
                st = os.stat(entry, dir_fd=fd, follow_symlinks=False)
            except FileNotFoundError:
                continue
            if stat.S_ISDIR(st.st_mode):
                remove_tree(fd, entry)
            else:
                os.unlink(entry, dir_fd=fd)
    finally:
        os.close(fd)
    os.rmdir(name, dir_fd=parent_fd)


class Stage:
    """The run's staging folder beside RELEASE_DIST (DIST: folders.Dist)."""

    def __init__(self, dist):
        self.dist = dist
        self.name = None
        self.fd = None
        self.new = None

    @property
    def parent_fd(self):
        return self.dist.parent.fd

    def prefix(self):
        return f".{self.dist.name}.new-"

    def kept_prefix(self):
        return f".{self.dist.name}.kept-"

    def where(self, name):
        return os.path.join(self.dist.parent.path, name)

    def keep(self, name):
        """Keeps the staging folder NAME aside, for a person; returns where."""
        kept = random_name(self.kept_prefix())
        renameat2(self.parent_fd, name, self.parent_fd, kept, RENAME_NOREPLACE)
        return self.where(kept)

    def clear_dead(self):
        """Clears the staging folders of this program's runs that died (its
        own user's, locked by no live run): what the disk says may go goes,
        anything else is kept aside and said."""
        for name in sorted(os.listdir(self.parent_fd)):
            if not is_random_name(name, self.prefix()):
                continue
            try:
                fd = open_folder(name, self.parent_fd)
            except OSError:
                continue
            try:
                if os.fstat(fd).st_uid != os.geteuid():
                    continue
                fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
                names = os.listdir(fd)
                if names and STAGE_MARK not in names:
                    continue
                why = stage_verdict(fd, "a staging folder a run left")
            except (OSError, Refused):
                continue
            finally:
                os.close(fd)
            if why:
                kept = self.keep(name)
                say(f"NOTE: a run that died as it replaced RELEASE_DIST left a staging folder "
                    f"that is not removed, as {why}: it is kept in {kept}")
                continue
            log.debug(f"== clearing {name}, left by a run that died")
            remove_stage(self.parent_fd, name)

    def kept_aside(self):
        """The folders runs kept aside beside RELEASE_DIST, which only a
        person removes."""
        return sorted(n for n in os.listdir(self.parent_fd)
                      if is_random_name(n, self.kept_prefix()))

    def make(self):
        """The run's staging folder: a name no one else can take, 0700,
        locked; and a probe that its file system can swap two folders in
        one step."""
        self.clear_dead()
        for name in self.kept_aside():
            say(f"NOTE: {self.where(name)} holds what a run kept aside: look, and remove it")
        parent = self.dist.parent.path
        if filesystem_of(parent, read_mountinfo()) == "overlay":
            # Its folders of a lower layer cannot be renamed (EXDEV), and a
            # previous release may lie there.
            raise Refused(f"the file system of {parent} is an overlayfs, on which replacing a "
                          "release in one step can fail: name a RELEASE_DIST on another (ext4, "
                          "xfs, btrfs, tmpfs)")
        while True:
            name = random_name(self.prefix())
            try:
                os.mkdir(name, 0o700, dir_fd=self.parent_fd)
                break
            except FileExistsError:
                continue
            except OSError as error:
                raise Refused(f"RELEASE_DIST={self.dist.given}: no folder can be made beside "
                              f"it in {parent} ({error.strerror})")
        self.name = name
        self.fd = open_folder(name, self.parent_fd)
        fcntl.flock(self.fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        write_file(self.fd, STAGE_MARK,
                   b"scripts/release's staging folder: it removes it when its run is gone\n")
        write_file(self.fd, ".gitignore", b"*\n")
        os.mkdir("probe-a", dir_fd=self.fd)
        os.mkdir("probe-b", dir_fd=self.fd)
        try:
            renameat2(self.fd, "probe-a", self.fd, "probe-b", RENAME_EXCHANGE)
        except OSError as error:
            raise Refused(f"the file system of {parent} cannot swap two folders in one step "
                          f"({error.strerror}), which replacing a release takes: name a "
                          "RELEASE_DIST on another (ext4, xfs, btrfs, tmpfs)")
        finally:
            for probe in ("probe-a", "probe-b"):
                try:
                    os.rmdir(probe, dir_fd=self.fd)
                except OSError:
                    pass

    def close(self):
        """Leaves nothing of the run's staging folder but what it must keep,
        decided from the disk as for a dead run's."""
        if self.fd is None:
            return
        try:
            why = stage_verdict(self.fd, "the staging folder")
        except (OSError, Refused) as error:
            why = str(error)
        os.close(self.fd)
        self.fd = None
        try:
            if why:
                kept = self.keep(self.name)
                say(f"NOTE: the staging folder is not removed, as {why}: it is kept in {kept}")
            else:
                remove_stage(self.parent_fd, self.name)
        except OSError:
            pass
        self.name = None


# --- Publishing -------------------------------------------------------------------


def copy_tree(source, parent_fd, name, epoch, made=None):
    """Copies the folder SOURCE (the run's own) to NAME of PARENT_FD, by
    descriptor, with the release's modes and time; MADE(identity) is told
    the new folder's identity before anything goes into it."""
    os.mkdir(name, 0o700, dir_fd=parent_fd)
    fd = open_folder(name, parent_fd)
    try:
        if made:
            made(identity(os.fstat(fd)))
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


def in_place(dist, stage):
    """Which release RELEASE_DIST holds, from the disk: the last words of a
    run that ends early."""
    if dist is None or dist.parent is None or dist.parent.fd is None:
        return "the previous release is as it was"
    there = dist.at_name()
    if stage is not None and stage.new is not None and there == stage.new:
        return "the new release is in place"
    if there == dist.checked:
        return "the previous release is as it was"
    return f"RELEASE_DIST={dist.given} holds a folder this run did not check"


def publish(dist, stage, tree, epoch):
    """The new release takes RELEASE_DIST's place in one step, only while
    RELEASE_DIST is the folder the run checked and holds nothing but the
    previous release; what comes out must be that very folder, holding
    that release and nothing else, or it goes back."""
    parent_fd, name = dist.parent.fd, dist.name

    def made(new):
        stage.new = new
        write_record(stage.fd, new=new)

    try:
        copy_tree(tree, stage.fd, "release", epoch, made)
    except OSError as error:
        raise Failed(f"the new release could not be written in {stage.where(stage.name)} "
                     f"({error.strerror}); RELEASE_DIST={dist.given} is as it was")
    new_fd = open_folder("release", stage.fd)
    try:
        if not_of_its_release(new_fd, "the new release"):
            raise Failed("the new release does not check against its own SHA256SUMS")
        foreign = not_of_its_release(dist.fd, f"RELEASE_DIST={dist.given}")
        if foreign:
            keep_aside(dist, stage, foreign, "was written into it while this run built")
        if dist.at_name() != dist.checked:
            keep_aside(dist, stage, None, "")
        write_record(stage.fd, new=stage.new, checked=dist.checked)
        with held_signals():
            renameat2(stage.fd, "release", parent_fd, name, RENAME_EXCHANGE)
            came_out = identity_at(stage.fd, "release")
            if came_out != dist.checked:
                # Another folder took RELEASE_DIST's name as the run
                # exchanged: it goes back where it was.
                renameat2(stage.fd, "release", parent_fd, name, RENAME_EXCHANGE)
                keep_aside(dist, stage, None, "")
            foreign = not_of_its_release(dist.fd, "the previous release")
            if foreign:
                renameat2(stage.fd, "release", parent_fd, name, RENAME_EXCHANGE)
                keep_aside(dist, stage, foreign,
                           "was written into it as the new release took its place")
            write_record(stage.fd, new=stage.new, removing=dist.checked)
    finally:
        os.close(new_fd)


def keep_aside(dist, stage, foreign, when):
    """Stops the run, keeping the new release in a folder of its own:
    FOREIGN, what RELEASE_DIST held beside the previous release WHEN, or
    None where RELEASE_DIST is no longer the folder the run checked."""
    os.close(stage.fd)
    stage.fd = None
    kept = stage.keep(stage.name)
    stage.name = None
    where = os.path.join(kept, "release")
    if foreign is None:
        as_it_was = ("What is there is as it was" if dist.at_name() not in (stage.new, None)
                     else "The folder at its name went as the run looked")
        raise Failed(f"RELEASE_DIST={dist.given} is not the folder this run checked: it "
                     f"was moved or replaced while the run built. {as_it_was}; the new release "
                     f"is kept in {where}")
    raise Failed(f"RELEASE_DIST={dist.given} holds what no release of this script made, "
                 f"which {when}: {'; '.join(foreign[:5])}. It and the previous release are as "
                 f"they were; the new release is kept in {where}")
