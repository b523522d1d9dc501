"""The one way the release reaches a path it writes or trusts (RELEASE_DIST,
RELEASE_WORK, the cache, the tools' folders, the keyring): from / by
descriptor, one folder at a time, each checked as it is opened, as
OpenSSH's StrictModes checks a user's files and systemd's chase() walks a
path: every folder, and every link on the way, is root's or the user's and
writable by no one else. A folder open to all with the sticky bit (/tmp)
may stand on the path only before an entry of the user's own (or root's),
which the sticky bit keeps others from replacing. A link is followed by the
same walk, its target checked in turn; a missing folder is made on the
checked descriptor and checked again once made. The walk hands on the
descriptor and the path it walked (no link on it, every folder checked), so
that nothing after it goes by the name as given.

    with walk("/srv/releases/dist", "RELEASE_DIST=...", make=True) as folder:
        os.open("MANIFEST", os.O_RDONLY, dir_fd=folder.fd)
"""
import errno
import os
import pwd
import stat
from dataclasses import dataclass
from typing import List, Optional, Tuple

from .errors import Refused

# As the kernel's own limit on links in one lookup.
MOST_LINKS = 40
_PATH = os.O_PATH | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC


def owner_name(uid):
    try:
        return pwd.getpwuid(uid).pw_name
    except KeyError:
        return f"uid {uid}"


def why_untrusted(st, parent, parent_path, last, euid, own=True) -> str:
    """Why the folder (or link) of stat ST, an entry of PARENT_PATH (stat
    PARENT, None for /), is one another user could change, or "". LAST: it
    is the folder the walk is for, which no one else may write even with
    the sticky bit, and which, OWN, must be the user's."""
    if st.st_uid not in (0, euid):
        open_to_all = parent is not None and parent.st_mode & stat.S_IWOTH
        return (f"is {owner_name(st.st_uid)}'s"
                + (f", in {parent_path}, which all may write to" if open_to_all else ""))
    if stat.S_ISLNK(st.st_mode):
        return ""
    writable = st.st_mode & (stat.S_IWGRP | stat.S_IWOTH)
    sticky_for_all = st.st_mode & stat.S_ISVTX and st.st_mode & stat.S_IWOTH
    if writable and (last or not sticky_for_all):
        who = "all" if st.st_mode & stat.S_IWOTH else "its group"
        bare = who == "all" and not st.st_mode & stat.S_ISVTX
        return (f"can be written by {who} (mode {stat.S_IMODE(st.st_mode):04o}"
                f"{', without the sticky bit' if bare else ''})")
    if last and own and st.st_uid != euid and euid != 0:
        return f"is {owner_name(st.st_uid)}'s, not yours"
    return ""


def refusal(label, folder, why):
    return Refused(f"{label}: {folder} {why}, so another user could put what they like in its "
                   "place: name a folder on a path only you and root can change")


@dataclass
class Folder:
    """A folder the walk reached: FD (O_RDONLY, for openat, listing and
    flock; None where it does not exist yet) and PATH, as walked: links
    resolved, every folder on it checked."""
    fd: Optional[int]
    path: str

    def close(self):
        if self.fd is not None:
            os.close(self.fd)
            self.fd = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def _split(path):
    return [part for part in path.split("/") if part not in ("", ".")]


def walk(path, label, make=False, mode=0o755, euid=None, own=True) -> Folder:
    """The folder PATH, reached from / by descriptor. Refuses, naming LABEL,
    a folder or link on the way that another user could change, and a part
    that is no folder; OWN: the folder itself is the one the run writes,
    the user's and writable by no one else even with the sticky bit (else
    it is checked as a folder on the way, as /tmp is for a folder in it).
    MAKE: a missing folder is made (MODE) and checked once made;
    else the walk stops there and returns fd None and the path walked with
    the rest after it."""
    euid = os.geteuid() if euid is None else euid
    if not path.startswith("/"):
        raise Refused(f"{label}: not an absolute path")
    root = os.open("/", _PATH)
    stack: List[Tuple[int, str, os.stat_result]] = [(root, "/", os.fstat(root))]
    try:
        pending = _split(path)
        links = 0
        made = set()
        while pending:
            name = pending.pop(0)
            if name == "..":
                if len(stack) > 1:
                    os.close(stack.pop()[0])
                continue
            parent_fd, parent_path, parent_st = stack[-1]
            here = os.path.join(parent_path, name)
            try:
                fd = os.open(name, _PATH, dir_fd=parent_fd)
            except FileNotFoundError:
                if not make:
                    return Folder(None, os.path.join(parent_path, *([name] + pending)))
                if here in made:
                    raise Refused(f"{label}: {here} went as the run made it")
                try:
                    os.mkdir(name, mode, dir_fd=parent_fd)
                except FileExistsError:
                    pass
                except OSError as error:
                    raise Refused(f"{label}: {here} cannot be made ({error.strerror})")
                made.add(here)
                pending.insert(0, name)
                continue
            except OSError as error:
                if error.errno not in (errno.ENOTDIR, errno.ELOOP):
                    raise Refused(f"{label}: {here} cannot be looked at ({error.strerror})")
                target = _link(parent_fd, name, parent_st, parent_path, here, label, euid)
                links += 1
                if links > MOST_LINKS:
                    raise Refused(f"{label}: more than {MOST_LINKS} links on the way")
                if target.startswith("/"):
                    for held in stack[1:]:
                        os.close(held[0])
                    del stack[1:]
                pending[:0] = _split(target)
                continue
            st = os.fstat(fd)
            stack.append((fd, here, st))
            why = why_untrusted(st, parent_st, parent_path, False, euid)
            if why:
                raise refusal(label, here, why)
        top_fd, top_path, top_st = stack[-1]
        parent_st, parent_path = (stack[-2][2], stack[-2][1]) if len(stack) > 1 else (None, "")
        # A folder that need not be the user's (one a folder of theirs lies
        # in, a folder of tools) is checked as any folder on a path.
        why = why_untrusted(top_st, parent_st, parent_path, own, euid)
        if why:
            raise refusal(label, top_path, why)
        try:
            return Folder(os.open(".", os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC,
                                  dir_fd=top_fd), top_path)
        except OSError as error:
            raise Refused(f"{label}: {top_path} cannot be read ({error.strerror})")
    finally:
        for held in stack:
            os.close(held[0])


def _link(parent_fd, name, parent_st, parent_path, here, label, euid):
    """The target of the link NAME, refused unless it is root's or the
    user's; anything else that is no folder is refused."""
    try:
        target = os.readlink(name, dir_fd=parent_fd)
        st = os.stat(name, dir_fd=parent_fd, follow_symlinks=False)
    except OSError:
        raise Refused(f"{label}: {here} is not a folder")
    why = why_untrusted(st, parent_st, parent_path, False, euid)
    if why:
        raise refusal(label, here, why)
    return target


def look(path, label, euid=None, own=True) -> str:
    """PATH as a walk reaches it, without making anything: its folders
    checked, links resolved, a missing rest kept as it is."""
    folder = walk(path, label, euid=euid, own=own)
    folder.close()
    return folder.path


def trusted_file(dir_fd, name, where, euid=None):
    """The file NAME of DIR_FD (a folder the walk reached), opened for
    reading if it is a regular file that only its owner, root or the
    user, can change; refuses anything else, naming WHERE."""
    euid = os.geteuid() if euid is None else euid
    try:
        fd = os.open(name, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC,
                     dir_fd=dir_fd)
    except OSError as error:
        raise Refused(f"{where} cannot be read ({error.strerror})")
    st = os.fstat(fd)
    why = "is not a file" if not stat.S_ISREG(st.st_mode) else \
        why_untrusted(st, None, "", True, euid, own=False)
    if why:
        os.close(fd)
        raise Refused(f"{where} {why}: the release trusts only files no other user can change")
    return fd
