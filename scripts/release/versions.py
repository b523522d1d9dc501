"""Debian's order of versions, as dpkg --compare-versions has it."""
import re


def _order(c):
    # dpkg's order of characters: ~ before anything, even the end; letters
    # before the rest.
    if c == "~":
        return -1
    if c.isalpha():
        return ord(c)
    return ord(c) + 256


def _compare_part(a, b):
    """dpkg's comparison of two upstream versions or revisions."""
    while a or b:
        ta, a = re.match(r"([^0-9]*)(.*)", a).groups()
        tb, b = re.match(r"([^0-9]*)(.*)", b).groups()
        for x, y in zip(list(ta) + [""] * len(tb), list(tb) + [""] * len(ta)):
            ox, oy = (_order(x) if x else 0), (_order(y) if y else 0)
            if ox != oy:
                return -1 if ox < oy else 1
        na, a = re.match(r"([0-9]*)(.*)", a).groups()
        nb, b = re.match(r"([0-9]*)(.*)", b).groups()
        if int(na or 0) != int(nb or 0):
            return -1 if int(na or 0) < int(nb or 0) else 1
    return 0


def compare_versions(a, b):
    """-1, 0 or 1 as Debian version A sorts before, with or after B
    (dpkg --compare-versions)."""
    def split(v):
        epoch, _, rest = v.partition(":") if ":" in v else ("0", "", v)
        upstream, _, revision = rest.rpartition("-") if "-" in rest else (rest, "", "")
        return int(epoch or 0), upstream, revision
    ea, ua, ra = split(a)
    eb, ub, rb = split(b)
    if ea != eb:
        return -1 if ea < eb else 1
    return _compare_part(ua, ub) or _compare_part(ra, rb)


def newest(entries):
    best = entries[0]
    for entry in entries[1:]:
        if compare_versions(entry["Version"], best["Version"]) > 0:
            best = entry
    return best
