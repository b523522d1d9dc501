"""A suite's package lists and the packages fetched from it, kept in the
user's cache (reached by the walk, used by descriptor), keyed by archive
and suite, and trusted only as far as they are checked, at every use:

- the suite's InRelease signed by Debian's archive key (gpgv, against
  Debian's keyring), of the suite asked (its Suite or Codename), dated no
  earlier than the newest the cache has used for that suite (kept as
  release-date: no rollback), and still valid where it says until when;
- each package list against its SHA256 there; each .deb against the
  list's, read once by descriptor and unpacked from that descriptor.

New lists are fetched into a folder of their own and take the old ones'
place only once they check: a list or .deb that fails never costs the
signed lists the cache had. Each failure names the file and its cause; "cannot
be reached" is said only when the archive was not reached."""
import email.utils
import hashlib
import os
import re
import time
from dataclasses import dataclass, field
from typing import Dict, Optional

from .errors import Failed
from .folders import digest_fd, identity_at, open_folder, read_small, remove_tree, write_file
from .locks import hold, own_lock_file
from .runner import mark
from .swap import RENAME_EXCHANGE, renameat2
from .trust import Folder, trusted_file, walk
from .versions import newest

KEYRING = "/usr/share/keyrings/debian-archive-keyring.gpg"
# apt's own reader of its lists, in whatever compression it keeps them.
APT_HELPER = "/usr/lib/apt/apt-helper"
# How long a run waits for another that holds the cache, by default.
WAIT = 1800
# What apt says when it reached the archive, and when it found no suite.
REACHED = re.compile(r"^(Get|Hit):|404 +Not Found|does not have a Release file|"
                     r"no longer has a Release file", re.M)
NO_SUITE = re.compile(r"does not have a Release file|no longer has a Release file|404 +Not Found")
NO_SPACE = "No space left on device"
# The architectures whose lists the cache keeps beside the build machine's:
# musl's packages are of the device's architecture, not cross packages.
LIST_ARCHES = ("armel", "armhf")


def cache_root(cache_home, home=None):
    """The release's cache in CACHE_HOME (XDG_CACHE_HOME), which counts only
    when absolute, as the XDG base directory rules say; else ~/.cache."""
    if not os.path.isabs(cache_home or ""):
        cache_home = os.path.join(home or os.path.expanduser("~"), ".cache")
    return os.path.join(cache_home, "sc_ready_cgi", "release")


@dataclass
class ReleaseFile:
    """What a suite's signed Release file says of itself."""
    suite: str = ""
    codename: str = ""
    version: str = ""
    date: Optional[float] = None
    valid_until: Optional[float] = None
    sums: Dict[str, str] = field(default_factory=dict)


def _when(text):
    try:
        return email.utils.parsedate_to_datetime(text).timestamp()
    except (TypeError, ValueError, IndexError):
        return None


def parse_release(text) -> ReleaseFile:
    fields = dict(re.findall(r"^([A-Za-z-]+): *(.*)$", text, re.M))
    sums = {path: digest for digest, _, path in re.findall(
        r"^ ([0-9a-f]{64}) +([0-9]+) +(\S+)$",
        text.split("\nSHA256:", 1)[-1].split("\n\n")[0], re.M)}
    return ReleaseFile(fields.get("Suite", ""), fields.get("Codename", ""),
                       fields.get("Version", ""), _when(fields.get("Date")),
                       _when(fields.get("Valid-Until")) if "Valid-Until" in fields else None,
                       sums)


def _date(seconds):
    return time.strftime("%Y-%m-%d %H:%M:%S UTC", time.gmtime(seconds))


def release_problem(release: ReleaseFile, suite, newest_used, now) -> str:
    """Why a Release file, signed, will not do for SUITE, or "": another
    suite's, undated, older than NEWEST_USED (the newest the cache took
    for it), or past its Valid-Until at NOW."""
    if suite not in (release.suite, release.codename):
        said = " and ".join(f"{key} {value}" for key, value in
                            (("Suite", release.suite), ("Codename", release.codename)) if value)
        return f"is the Release file of another suite ({said or 'none named'}), not of {suite}"
    if release.date is None:
        return "carries no Date"
    if newest_used is not None and release.date < newest_used:
        return (f"is dated {_date(release.date)}, older than the Release file of "
                f"{_date(newest_used)} the cache took for {suite}: an archive that goes back "
                "is not followed")
    if release.valid_until is not None and now > release.valid_until:
        return f"was valid until {_date(release.valid_until)}"
    return ""


def gpgv_problem(result) -> str:
    """Why gpgv's answer (status lines on its standard error) is no good
    signature, or ""."""
    status = result.stderr
    if result.missing:
        return f"gpgv cannot be run ({result.stderr}): install gpgv"
    if result.ok and "[GNUPG:] GOODSIG" in status:
        return ""
    if "[GNUPG:] NODATA" in status:
        return "carries no signature"
    if "[GNUPG:] BADSIG" in status:
        return "is not as Debian's archive key signed it (a bad signature)"
    if "[GNUPG:] NO_PUBKEY" in status or "[GNUPG:] ERRSIG" in status:
        return "is signed by no key of Debian's archive keyring"
    first = next((line for line in status.splitlines() if line and "[GNUPG:]" not in line),
                 "no answer")
    return f"could not be checked by gpgv ({first})"


class SuiteCache:
    """A suite's cache under ROOT (a Folder), held under its lock from its
    making to close()."""

    def __init__(self, root: Folder, archive, suite, runner, wait=WAIT, keyring=KEYRING,
                 now=time.time):
        self.archive, self.suite, self.runner, self.now = archive, suite, runner, now
        key = re.sub(r"[^A-Za-z0-9.-]", "_", archive)
        self.folder = walk(os.path.join(root.path, key, suite), f"the cache {root.path}",
                           make=True, mode=0o700)
        self.fd = self.folder.fd
        self.dir = self.folder.path
        for name in ("debs", "apt-cache"):
            self.make(name)
        self.lock_fd = own_lock_file(self.fd, "lock", os.path.join(self.dir, "lock"))
        try:
            hold(self.lock_fd, f"the cache of {suite}", wait)
            self.keyring = keyring
            self.keyring_fd = self.open_keyring(keyring)
        except BaseException:
            self.close()
            raise
        self.distro = "debian"

    def make(self, name, fd=None):
        try:
            os.mkdir(name, 0o700, dir_fd=self.fd if fd is None else fd)
        except FileExistsError:
            pass

    @staticmethod
    def open_keyring(path):
        """Debian's archive keyring, its folder walked, opened once; refused
        when missing or no keyring."""
        folder = walk(os.path.dirname(path), f"the keyring {path}", own=False)
        try:
            if folder.fd is None:
                raise Failed(f"the keyring {path} is missing: install debian-archive-keyring")
            try:
                fd = trusted_file(folder.fd, os.path.basename(path), f"the keyring {path}")
            except Exception as error:
                raise Failed(f"{error}: install debian-archive-keyring")
        finally:
            folder.close()
        head = os.pread(fd, 1, 0)
        if not head or not head[0] & 0x80:
            os.close(fd)
            raise Failed(f"the keyring {path} is damaged (it starts with no OpenPGP key): "
                         "install debian-archive-keyring again")
        return fd

    def close(self):
        for name in ("keyring_fd", "lock_fd"):
            fd = getattr(self, name, None)
            if fd is not None:
                os.close(fd)
                setattr(self, name, None)
        self.folder.close()

    def options(self, lists):
        return ["-o", f"Dir::Etc::SourceList={self.dir}/sources.list",
                "-o", "Dir::Etc::SourceParts=/dev/null",
                "-o", f"Dir::State::Lists={self.dir}/{lists}",
                "-o", f"Dir::Cache={self.dir}/apt-cache",
                "-o", "Dir::State::status=/dev/null", "-o", "Debug::NoLocking=1",
                "-o", "APT::Sandbox::User=root"] + [
                    word for arch in LIST_ARCHES for word in ("-o", f"APT::Architectures::={arch}")]

    def apt(self, *args, cwd=None, lists="lists"):
        return self.runner.run(["apt-get"] + self.options(lists) + list(args), cwd=cwd)

    # --- The lists ---------------------------------------------------------

    def newest_used(self):
        text = read_small(self.fd, "release-date")
        m = re.fullmatch(rb"([0-9]+)\n", text or b"")
        return int(m.group(1)) if m else None

    def checked_lists(self, lists="lists"):
        """The suite's Release and package lists as the cache holds them in
        LISTS, checked. Returns (release, package lists text), or a phrase
        naming the file that does not check and why."""
        if identity_at(self.fd, lists) is None:
            return "no package lists"
        where = os.path.join(self.dir, lists)
        fd = open_folder(lists, self.fd)
        try:
            names = sorted(os.listdir(fd))
        finally:
            os.close(fd)
        signed = [n for n in names if n.endswith("_InRelease")]
        packages = [n for n in names if re.search(r"_Packages(\.[a-z0-9]+)?$", n)]
        if not signed or not packages:
            return "no package lists"
        signed_path = os.path.join(where, signed[0])
        said = self.runner.run(["gpgv", "--status-fd", "2", "--keyring",
                                f"/dev/fd/{self.keyring_fd}", "--output", "-", signed_path],
                               apart=True, quiet=True, pass_fds=[self.keyring_fd])
        why = gpgv_problem(said)
        if why:
            return f"{signed_path} {why}"
        release = parse_release(said.stdout)
        why = release_problem(release, self.suite, self.newest_used(), self.now())
        if why:
            return f"{signed_path} {why}"
        texts, taken = [], set()
        for name in packages:
            # deb.debian.org_debian_dists_bullseye_main_binary-amd64_Packages.lz4
            # is main/binary-amd64/Packages, in whatever form apt keeps it.
            tail = name.split(f"_dists_{self.suite}_", 1)[-1]
            rel = re.sub(r"\.[a-z0-9]+$", "", tail).replace("_", "/")
            data = self.runner.bytes([APT_HELPER, "cat-file", os.path.join(where, name)])
            if (data is None or rel not in release.sums
                    or hashlib.sha256(data).hexdigest() != release.sums[rel]):
                return (f"{os.path.join(where, name)} does not check against the suite's "
                        "signed Release file")
            taken.add(rel)
            texts.append(data.decode("utf-8", "replace"))
        for arch in LIST_ARCHES:
            rel = f"main/binary-{arch}/Packages"
            if rel not in taken and any(k.startswith(rel) for k in release.sums):
                return f"no {arch} package list, which the signed Release file offers"
        return release, "\n\n".join(texts)

    def took(self, release):
        """Remembers the date of the Release file the run takes."""
        newest = self.newest_used()
        if release.date is not None and (newest is None or release.date > newest):
            write_file(self.fd, "release-date", f"{int(release.date)}\n".encode(), 0o600)

    def update(self):
        """Fetches the suite's lists anew into a folder of their own, which
        takes the cached lists' place only when they check. Returns (the
        checked lists or why not, whether the archive was reached, what apt
        said)."""
        if identity_at(self.fd, "lists.new") is not None:
            remove_tree(self.fd, "lists.new")
        self.make("lists.new")
        fresh = open_folder("lists.new", self.fd)
        try:
            self.make("partial", fresh)
        finally:
            os.close(fresh)
        archives = open_folder("apt-cache", self.fd)
        try:
            self.make("archives", archives)
            inside = open_folder("archives", archives)
            self.make("partial", inside)
            os.close(inside)
        finally:
            os.close(archives)
        write_file(self.fd, "sources.list",
                   f"deb [signed-by={self.keyring}] {self.archive} {self.suite} main\n".encode(),
                   0o600)
        mark(f"apt: suite {self.suite}")
        said = self.apt("update", lists="lists.new").stdout
        if NO_SPACE in said:
            self.full_disk()
        checked = self.checked_lists("lists.new")
        if isinstance(checked, tuple):
            if identity_at(self.fd, "lists") is None:
                os.rename("lists.new", "lists", src_dir_fd=self.fd, dst_dir_fd=self.fd)
            else:
                renameat2(self.fd, "lists.new", self.fd, "lists", RENAME_EXCHANGE)
                remove_tree(self.fd, "lists.new")
            return self.checked_lists("lists"), True, said
        remove_tree(self.fd, "lists.new")
        return checked, REACHED.search(said) is not None, said

    def full_disk(self):
        raise Failed(f"the cache {self.dir} is on a full disk ({NO_SPACE}); apt's messages are "
                     f"in {self.runner.log_path}")

    def index(self, names):
        """The suite's index entries of NAMES, from lists that check; None
        when the archive has no such suite."""
        if identity_at(self.fd, "no-suite") is not None:
            return None
        cached = self.checked_lists()
        if isinstance(cached, tuple):
            return self.entries(cached, names)
        if cached != "no package lists":
            mark(f"apt: {cached}: fetched again")
        checked, reached, said = self.update()
        if isinstance(checked, tuple):
            return self.entries(checked, names)
        if reached and NO_SUITE.search(said) and checked == "no package lists":
            write_file(self.fd, "no-suite", said[-2000:].encode(), 0o600)
            return None
        if reached:
            raise Failed(f"the package lists of Debian {self.suite} from {self.archive} are not "
                         f"taken: {checked}; apt's messages are in {self.runner.log_path}")
        damaged = "" if cached == "no package lists" else f" (and {cached})"
        raise Failed(f"the Debian archive {self.archive} cannot be reached{damaged}; apt's "
                     f"messages are in {self.runner.log_path}")

    def entries(self, checked, names):
        release, text = checked
        self.took(release)
        m = re.match(r"([0-9]+)", release.version)
        self.distro = f"debian-{m.group(1)}" if m else "debian"
        found = {}
        text = "\n" + text
        for name in names:
            # musl-dev:armhf is musl-dev of armhf alone.
            package, _, arch = name.partition(":")
            key = f"\nPackage: {package}\n"
            at = text.find(key)
            while at >= 0:
                end = text.find("\n\n", at + 1)
                paragraph = text[at + 1:end if end >= 0 else None]
                for entry in parse_packages(paragraph).get(package, []):
                    if not arch or entry.get("Architecture") == arch:
                        found.setdefault(name, []).append(entry)
                at = text.find(key, at + 1)
        return found

    # --- The packages ------------------------------------------------------

    @staticmethod
    def wanted(entry):
        """ENTRY as apt-get download names it: of its architecture, where
        it is of one."""
        arch = entry["Architecture"]
        qualifier = "" if arch == "all" else f":{arch}"
        return f"{entry['Package']}{qualifier}={entry['Version']}"

    @staticmethod
    def deb_name(entry):
        return (f"{entry['Package']}_{entry['Version'].replace(':', '%3a')}_"
                f"{entry['Architecture']}.deb")

    def deb_path(self, entry):
        return os.path.join(self.dir, "debs", self.deb_name(entry))

    def open_whole(self, entry):
        """ENTRY's package as the cache holds it, opened once, if it is as
        the index has it; else None, and a damaged one is removed."""
        debs = open_folder("debs", self.fd)
        try:
            name = self.deb_name(entry)
            try:
                fd = os.open(name, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC,
                             dir_fd=debs)
            except FileNotFoundError:
                return None
            except OSError:
                fd = None
            if fd is not None:
                if digest_fd(fd) == entry["SHA256"]:
                    os.lseek(fd, 0, os.SEEK_SET)
                    return fd
                os.close(fd)
            os.unlink(name, dir_fd=debs)
            return None
        finally:
            os.close(debs)

    def fetched(self, entries):
        """Each of ENTRIES' packages, opened, once whole in the cache; those
        that are not are downloaded, all in one call, and checked again.
        Returns (descriptors by package, those still missing, whether the
        archive was reached)."""
        fds = {}

        def open_each(wanted):
            missing = []
            for entry in wanted:
                fd = self.open_whole(entry)
                if fd is None:
                    missing.append(entry)
                else:
                    fds[self.deb_name(entry)] = fd
            return missing

        missing = open_each(entries)
        reached = True
        if missing:
            said = self.apt("download", *(self.wanted(e) for e in missing),
                            cwd=os.path.join(self.dir, "debs")).stdout
            if NO_SPACE in said:
                self.full_disk()
            reached = REACHED.search(said) is not None
            missing = open_each(missing)
        return fds, missing, reached

    def packages(self, names):
        """The .deb of each name, checked against the index and opened:
        (entry, descriptor) each; None when the suite has not them all."""
        index = self.index(names)
        if index is None or any(name not in index for name in names):
            if index is not None:
                mark(f"apt: suite {self.suite} lacks {' '.join(n for n in names if n not in index)}")
            return None
        entries = [newest(index[name]) for name in names]
        fds, missing, reached = self.fetched(entries)
        if missing and reached:
            # The cached lists may be older than the archive: once more with
            # new ones, which replace them only if they check.
            checked, _, _ = self.update()
            if isinstance(checked, tuple):
                index = self.entries(checked, names)
                entries = [newest(index[name]) if name in index else e
                           for name, e in zip(names, entries)]
                for fd in fds.values():
                    os.close(fd)
                fds, missing, reached = self.fetched(entries)
        if missing:
            for fd in fds.values():
                os.close(fd)
            files = ", ".join(self.deb_path(e) for e in missing)
            if not reached:
                raise Failed(f"the Debian archive {self.archive} cannot be reached, and the cache "
                             f"has no whole {files}; apt's messages are in "
                             f"{self.runner.log_path}")
            raise Failed(f"{files} of Debian {self.suite} could not be fetched whole: the "
                         "archive gave a file whose SHA256 is not its signed list's; apt's "
                         f"messages are in {self.runner.log_path}")
        return [(entry, fds[self.deb_name(entry)]) for entry in entries]


def parse_packages(text):
    """Index entries (apt-cache show's paragraphs) by package name."""
    index = {}
    for paragraph in text.split("\n\n"):
        fields = dict(re.findall(r"^([A-Za-z0-9-]+): (.*)$", paragraph, re.M))
        if "Package" in fields and "SHA256" in fields:
            index.setdefault(fields["Package"], []).append(fields)
    return index


