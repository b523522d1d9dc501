"""The one rule for every path the release writes or trusts (RELEASE_DIST,
RELEASE_WORK, the cache), as OpenSSH's StrictModes and sudo check their
files: every folder on the path, links resolved, is root's or the user's
and writable by no one else. A folder open to all with the sticky bit
(/tmp) is let through only where the entry after it on the path is the
user's own (or root's), since the sticky bit keeps others from replacing
that entry; the entry itself must then be the user's.

    why = untrusted(path)      # None, or (folder, why not)
"""
import os
import pwd
import stat
from typing import Optional, Tuple

from .errors import Refused


def owner_name(uid):
    try:
        return pwd.getpwuid(uid).pw_name
    except KeyError:
        return f"uid {uid}"


def untrusted(path, euid=None) -> Optional[Tuple[str, str]]:
    """The first folder on PATH (links resolved) another user could change,
    and why; None when there is none. Parts of PATH that do not exist yet
    are the run's to make."""
    euid = os.geteuid() if euid is None else euid
    real = os.path.realpath(path)
    parts = [p for p in real.split("/") if p]
    folder = "/"
    previous = None   # (folder, its stat) of the folder before
    for i in range(len(parts) + 1):
        if i:
            folder = os.path.join(folder, parts[i - 1])
        try:
            st = os.stat(folder)
        except (FileNotFoundError, NotADirectoryError):
            # The rest is the run's to make, or it refuses what is there.
            return None
        except OSError as error:
            return folder, f"cannot be looked at ({error.strerror})"
        if previous is not None:
            parent, pst = previous
            open_to_all = pst.st_mode & stat.S_IWOTH
            if open_to_all and pst.st_mode & stat.S_ISVTX and st.st_uid not in (0, euid):
                return folder, (f"is {owner_name(st.st_uid)}'s, in {parent}, which all may "
                                "write to")
        if st.st_uid not in (0, euid):
            return folder, f"is {owner_name(st.st_uid)}'s"
        writable = st.st_mode & (stat.S_IWGRP | stat.S_IWOTH)
        last = i == len(parts)
        if writable and not (st.st_mode & stat.S_ISVTX and st.st_mode & stat.S_IWOTH
                             and not last):
            who = "its group" if not st.st_mode & stat.S_IWOTH else "all"
            bare = who == "all" and not st.st_mode & stat.S_ISVTX
            return folder, (f"can be written by {who} (mode {stat.S_IMODE(st.st_mode):04o}"
                            f"{', without the sticky bit' if bare else ''})")
        if last and st.st_uid != euid and euid != 0:
            return folder, f"is {owner_name(st.st_uid)}'s, not yours"
        previous = (folder, st)
    return None


def refuse_untrusted(label, path):
    """Refuses PATH, named LABEL (RELEASE_DIST=...), when untrusted says why."""
    found = untrusted(path)
    if found:
        folder, why = found
        raise Refused(f"{label}: {folder} {why}, so another user could put what they like in "
                      "its place: name a folder on a path only you and root can change")
