"""The C library the release is built against: Debian's cross packages of
the oldest suite that has them, fetched through a cache of the user's
(lists, the entries read from them, and the .debs, each checked against
the index at every use), unpacked into one root; and what their copyright
files say of their licenses."""
import hashlib
import os
import re
from dataclasses import dataclass
from typing import Dict, List, Tuple

from .errors import Failed
from .facts import Libc, Package
from .folders import lock, own_lock_file, remove_tree, sha256_file, write_file
from .runner import mark, say

LIBC_PACKAGES = ("libc6-dev-{abi}-cross", "libc6-{abi}-cross", "linux-libc-dev-{abi}-cross")
# Licenses where a package's copyright file is not in Debian's
# machine-readable format (glibc's, GCC's and binutils' are not): SPDX.
LICENSES_BY_HAND = (
    (r"libc6(-dev)?-(armel|armhf)-cross", "LGPL-2.1-or-later"),
    (r"libgcc-[0-9]+-dev-(armel|armhf)-cross", "GPL-3.0-or-later WITH GCC-exception-3.1"),
    (r"(g\+\+|gcc)-[0-9]+-arm-linux-gnueabi(hf)?", "GPL-3.0-or-later"),
    (r"binutils-arm-linux-gnueabi(hf)?", "GPL-3.0-or-later"),
)
# Debian's short license names as SPDX ids.
SPDX = {"GPL-2": "GPL-2.0-only", "GPL-2+": "GPL-2.0-or-later", "GPL-3": "GPL-3.0-only",
        "GPL-3+": "GPL-3.0-or-later", "LGPL-2": "LGPL-2.0-only", "LGPL-2+": "LGPL-2.0-or-later",
        "LGPL-2.1": "LGPL-2.1-only", "LGPL-2.1+": "LGPL-2.1-or-later",
        "LGPL-3": "LGPL-3.0-only", "LGPL-3+": "LGPL-3.0-or-later", "Expat": "MIT",
        "MIT": "MIT", "X11": "X11", "BSD-2-clause": "BSD-2-Clause",
        "BSD-3-clause": "BSD-3-Clause", "ISC": "ISC", "Zlib": "Zlib"}
# How long a run waits for another that holds the cache, by default.
WAIT = 1800
KEYRING = "/usr/share/keyrings/debian-archive-keyring.gpg"
# apt's own reader of its lists, in whatever compression it keeps them.
APT_HELPER = "/usr/lib/apt/apt-helper"
COPYRIGHT_FORMAT = "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/"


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


def archive_uri(plan, runner):
    if plan.archive:
        return plan.archive
    targets = runner.run(["apt-get", "indextargets", "--format", "$(URI)",
                          "Created-By: Packages"], apart=True).stdout.split()
    for uri in targets:
        if "/dists/" in uri and not re.search(r"-(security|updates|backports)/", uri):
            return uri.split("/dists/")[0]
    raise Failed("no Debian archive in the apt configuration: set DEBIAN_ARCHIVE")


def cache_root(cache_home):
    """The release's cache in CACHE_HOME (XDG_CACHE_HOME), which counts only
    when absolute, as the XDG base directory rules say; else ~/.cache."""
    if not os.path.isabs(cache_home or ""):
        cache_home = os.path.join(os.path.expanduser("~"), ".cache")
    return os.path.join(cache_home, "sc_ready_cgi", "release")


def parse_packages(text):
    """Index entries (apt-cache show's paragraphs) by package name."""
    index = {}
    for paragraph in text.split("\n\n"):
        fields = dict(re.findall(r"^([A-Za-z0-9-]+): (.*)$", paragraph, re.M))
        if "Package" in fields and "SHA256" in fields:
            index.setdefault(fields["Package"], []).append(fields)
    return index


class SuiteCache:
    """A suite's package lists and the packages fetched from it, kept under
    the user's cache folder, keyed by archive and suite."""

    def __init__(self, root, archive, suite, runner, wait=WAIT):
        key = re.sub(r"[^A-Za-z0-9.-]", "_", archive)
        self.dir = os.path.join(root, key, suite)
        self.archive, self.suite, self.runner = archive, suite, runner
        os.makedirs(os.path.join(self.dir, "debs"), mode=0o700, exist_ok=True)
        path = os.path.join(self.dir, "lock")
        self.lock_fd = own_lock_file(None, path, path)
        try:
            lock(self.lock_fd, f"the cache of {suite}", wait)
        except BaseException:
            os.close(self.lock_fd)
            raise

    def close(self):
        os.close(self.lock_fd)

    def options(self):
        return ["-o", f"Dir::Etc::SourceList={self.dir}/sources.list",
                   "-o", "Dir::Etc::SourceParts=/dev/null",
                   "-o", f"Dir::State::Lists={self.dir}/lists",
                   "-o", f"Dir::Cache={self.dir}/apt-cache",
                   "-o", "Dir::State::status=/dev/null", "-o", "Debug::NoLocking=1",
                   "-o", "APT::Sandbox::User=root"]

    def apt(self, *args, cwd=None):
        return self.runner.run(["apt-get"] + self.options() + list(args), cwd=cwd)

    def lists(self):
        return os.path.join(self.dir, "lists")

    def checked_lists(self):
        """The suite's Release and package lists as the cache holds them,
        checked: the Release file's signature by gpgv against Debian's
        archive keyring, each list against the Release file's SHA256.
        Returns (release text, package lists text), or a phrase saying what
        does not check."""
        lists = self.lists()
        names = sorted(os.listdir(lists)) if os.path.isdir(lists) else []
        signed = [n for n in names if n.endswith("_InRelease")]
        packages = [n for n in names if re.search(r"_Packages(\.[a-z0-9]+)?$", n)]
        if not signed or not packages:
            return "no package lists"
        release = self.runner.run(["gpgv", "--keyring", KEYRING, "--output", "-",
                                   os.path.join(lists, signed[0])], apart=True, quiet=True)
        if not release.ok:
            return f"{os.path.join(lists, signed[0])} is not signed by Debian's archive key"
        sums = dict((path, digest) for digest, _, path in re.findall(
            r"^ ([0-9a-f]{64}) +([0-9]+) +(\S+)$",
            release.stdout.split("\nSHA256:", 1)[-1].split("\n\n")[0], re.M))
        texts = []
        for name in packages:
            # deb.debian.org_debian_dists_bullseye_main_binary-amd64_Packages.lz4
            # is main/binary-amd64/Packages, in whatever form apt keeps it.
            tail = name.split(f"_dists_{self.suite}_", 1)[-1]
            rel = re.sub(r"\.[a-z0-9]+$", "", tail).replace("_", "/")
            data = self.runner.bytes([APT_HELPER, "cat-file", os.path.join(lists, name)])
            if data is None or rel not in sums or hashlib.sha256(data).hexdigest() != sums[rel]:
                return (f"{os.path.join(lists, name)} does not check against the suite's "
                        "signed Release file")
            texts.append(data.decode("utf-8", "replace"))
        return release.stdout, "\n\n".join(texts)

    def update(self):
        """Fetches the suite's lists anew; what apt said."""
        lists = self.lists()
        if os.path.isdir(lists):
            remove_tree(None, lists)
        os.makedirs(os.path.join(lists, "partial"))
        os.makedirs(os.path.join(self.dir, "apt-cache", "archives", "partial"), exist_ok=True)
        write_file(None, os.path.join(self.dir, "sources.list"),
                   f"deb [signed-by={KEYRING}] {self.archive} {self.suite} main\n".encode(), 0o600)
        mark(f"apt: suite {self.suite}")
        return self.apt("update").stdout

    def index(self, names):
        """The suite's index entries of NAMES, from lists that check; None
        when the archive has no such suite."""
        if os.path.exists(os.path.join(self.dir, "no-suite")):
            return None
        checked = self.checked_lists()
        if isinstance(checked, tuple):
            return self.entries(checked, names)
        if checked != "no package lists":
            mark(f"apt: {checked}: fetched again")
        said = self.update()
        again = self.checked_lists()
        if isinstance(again, tuple):
            return self.entries(again, names)
        # apt-get update says no more than a warning for an archive it
        # cannot reach: what it said tells the two apart.
        if re.search(r"does not have a Release file|no longer has a Release file|"
                     r"404 +Not Found", said):
            write_file(None, os.path.join(self.dir, "no-suite"), said[-2000:].encode())
            return None
        if again != "no package lists":
            raise Failed(f"the package lists of Debian {self.suite} from {self.archive} do not "
                         f"check: {again}; apt's messages are in {self.runner.log_path}")
        damaged = "" if checked == "no package lists" else f" (and {checked})"
        raise Failed(f"the Debian archive {self.archive} cannot be reached{damaged}; apt's "
                     f"messages are in {self.runner.log_path}")

    def entries(self, checked, names):
        release, text = checked
        m = re.search(r"^Version: ([0-9]+)", release, re.M)
        self.distro = f"debian-{m.group(1)}" if m else "debian"
        found = {}
        text = "\n" + text
        for name in names:
            key = f"\nPackage: {name}\n"
            at = text.find(key)
            while at >= 0:
                end = text.find("\n\n", at + 1)
                paragraph = text[at + 1:end if end >= 0 else None]
                for package, entries in parse_packages(paragraph).items():
                    found.setdefault(package, []).extend(entries)
                at = text.find(key, at + 1)
        return found

    def deb(self, entry):
        return os.path.join(self.dir, "debs", f"{entry['Package']}_"
                            f"{entry['Version'].replace(':', '%3a')}_{entry['Architecture']}.deb")

    def whole(self, entry):
        """Whether ENTRY's package is in the cache as the index has it,
        checked at every use; a damaged one is removed."""
        deb = self.deb(entry)
        if os.path.isfile(deb) and not os.path.islink(deb) and sha256_file(deb) == entry["SHA256"]:
            return True
        if os.path.lexists(deb):
            os.unlink(deb)
        return False

    def fetched(self, entries):
        """Whether each of ENTRIES is in the cache, whole; those that are
        not are downloaded, all in one call, and checked again."""
        missing = [e for e in entries if not self.whole(e)]
        if missing:
            self.apt("download", *(f"{e['Package']}={e['Version']}" for e in missing),
                     cwd=os.path.join(self.dir, "debs"))
        return all(self.whole(e) for e in missing)

    def packages(self, names):
        """The .deb of each name, checked against the index; None when the
        suite has not them all."""
        index = self.index(names)
        if index is None or any(name not in index for name in names):
            if index is not None:
                mark(f"apt: suite {self.suite} lacks {' '.join(n for n in names if n not in index)}")
            return None
        entries = [newest(index[name]) for name in names]
        if not self.fetched(entries):
            # The cached lists may be older than the archive: once more with
            # new ones.
            self.update()
            index = self.index(names) or {}
            entries = [newest(index[name]) if name in index else e
                       for name, e in zip(names, entries)]
            if not self.fetched(entries):
                bad = [e for e in entries if not self.whole(e)]
                raise Failed(f"{' '.join(e['Package'] + ' ' + e['Version'] for e in bad)} of "
                             f"Debian {self.suite} could not be fetched whole; apt's messages "
                             f"are in {self.runner.log_path}")
        return [(entry, self.deb(entry)) for entry in entries]


def copyright_licenses(text, package):
    """PACKAGE's licenses as an SPDX expression, from TEXT, its copyright
    file: in Debian's machine-readable format, the license of its
    "Files: *"; else from the table kept by hand; else none."""
    if text.startswith(COPYRIGHT_FORMAT):
        m = re.search(r"^Files: \*[ \t]*\n(?:[^\n]+\n)*?License: ([^\n]+)", text, re.M)
        if m:
            words = m.group(1).split(" or ")
            return " OR ".join(SPDX.get(w.strip(), f"LicenseRef-Debian-{w.strip()}")
                               for w in words)
    return license_by_hand(package)


def license_by_hand(package):
    """The package's licenses from LICENSES_BY_HAND, or ""."""
    return next((e for p, e in LICENSES_BY_HAND if re.fullmatch(p, package)), "")


def read_copyright(root, package):
    path = os.path.join(root, "usr", "share", "doc", package, "copyright")
    if not os.path.isfile(path):
        return ""
    with open(path, encoding="utf-8", errors="replace") as f:
        return f.read()


@dataclass
class CLibrary:
    """What fetch_c_library made: each triple's C library, the root it is
    unpacked in, and the package of each file unpacked there."""
    libc: Dict[str, Libc]
    root: str
    owners: Dict[str, str]


def fetch_c_library(plan, runner, cache_dir=None) -> CLibrary:
    """Unpacks the cross C library packages of each target's suite (the
    oldest of its suites that has them all) into one root."""
    work = plan.work
    root = os.path.join(work, "libc")
    if os.path.lexists(root):
        remove_tree(None, root)
    os.makedirs(root)
    facts: Dict[str, Libc] = {}
    owners: Dict[str, str] = {}
    groups: Dict[Tuple[str, ...], List] = {}
    for target in plan.targets:
        if target.sysroot:
            facts[target.triple] = Libc(sdk=target.sysroot_label)
        else:
            groups.setdefault(tuple(target.suites), []).append(target)
    archive = archive_uri(plan, runner) if groups else ""
    cache_dir = cache_dir or cache_root(plan.cache_home)
    for suites, group in sorted(groups.items()):
        names = [n.format(abi=t.abi) for t in group for n in LIBC_PACKAGES]
        for candidate in suites:
            cache = SuiteCache(cache_dir, archive, candidate, runner, plan.wait)
            try:
                found = cache.packages(names)
                distro = cache.distro if found else ""
            finally:
                cache.close()
            if found:
                break
        else:
            raise Failed(f"no suite of {' '.join(suites)} offers the ARM cross C libraries; "
                         f"apt's messages are in {runner.log_path}")
        packages = []
        for entry, deb in found:
            listed = runner.run(["dpkg-deb", "-X", deb, root],
                                "a package of the C library did not unpack", apart=True).stdout
            for line in listed.splitlines():
                owners[os.path.normpath(os.path.join(root, line))] = entry["Package"]
            name = entry["Package"]
            packages.append(Package(name, entry["Version"], entry["Architecture"],
                                    entry["SHA256"], entry.get("Built-Using", ""), distro,
                                    copyright_licenses(read_copyright(root, name), name)))
        glibc = re.search(r"\bglibc \(= ([^)]+)\)", " ".join(p.built_using for p in packages))
        if not glibc:
            raise Failed(f"the C library packages of {candidate} say no glibc they were built from")
        for target in group:
            mine = sorted((p for p in packages if f"-{target.abi}-cross" in p.name),
                          key=lambda p: p.name)
            facts[target.triple] = Libc(suite=candidate, distro=distro, glibc=glibc.group(1),
                                        packages=mine)
            # Its libc.so names its libraries by their installed paths, the
            # build machine's own C library: by name alone, the linker
            # finds them in this root.
            script = os.path.join(root, "usr", target.triple, "lib", "libc.so")
            with open(script, encoding="utf-8") as f:
                text = f.read()
            with open(script, "w", encoding="utf-8") as f:
                f.write(text.replace(f"/usr/{target.triple}/lib/", ""))
        say(f"glibc {glibc.group(1).split('-')[0]} of Debian {candidate}")
    write_file(None, os.path.join(work, "libc-root"), (root + "\n").encode())
    return CLibrary(facts, root, owners)
