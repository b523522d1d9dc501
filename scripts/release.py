#!/usr/bin/env python3
"""Builds the device release of sc_ready.cgi and its helper module.

usage: release.py [--device FILE]... [TRIPLE...]

For each 32-bit ARM triple (default: both), the program and the helper
module (headers, pkg-config file, CMake package) are built against the
oldest glibc Debian offers cross packages of, stripped, and installed as a
tree under RELEASE_DIST/<triple>/, with a tarball of each, MANIFEST (what
it was built from and what each ELF file needs), the bill of materials
(CycloneDX 1.5 JSON) and SHA256SUMS (every other file).

  arm-linux-gnueabi     armel: ARMv5TE and later, soft float
  arm-linux-gnueabihf   armhf: ARMv7-A with VFP, hard float

options:
  --device FILE   a device file (TOML) of one ABI, once per device; it
                  replaces the library and SDK variables and the triples:
                      triple = "arm-linux-gnueabihf"
                      device_library = "/sdk/armhf/usr/lib/libdevice.so"
                      cgi_library = "cgic"          # optional: a path or a name
                      sysroot = "/sdk/sysroot"       # optional, a device SDK,
                      tool_prefix = "/sdk/bin/arm-linux-gnueabihf-"  # its tools
                      debian_suite = "bullseye"      # optional, without an SDK
                  Relative paths are taken from the device file's folder.
  --help          this text

environment, each optional:
  DEVICE_LIBRARY_ARMEL, DEVICE_LIBRARY_ARMHF
                  the device's support library of each ABI, both or neither:
                  a path, or a library name the cross linker finds (-lNAME,
                  LDFLAGS's -L included). DEVICE_LIBRARY gives it for a run
                  of one triple. Without one the release links and carries
                  the stand-in: for emulated devices and tests only.
  CGI_LIBRARY_ARMEL, CGI_LIBRARY_ARMHF, CGI_LIBRARY
                  the CGI library with its main, the same way (default: ours)
  CROSS_SYSROOT, CROSS_PREFIX
                  a device SDK's library root and tool prefix, for one
                  triple: name it. Nothing is fetched.
  SOURCE_DATE_EPOCH
                  the time of every file: decimal seconds since 1970, no
                  leading zero, at most 8589934591 (default: the commit's)
  DEBIAN_ARCHIVE  the archive of the C library (default: apt's own)
  RELEASE_SUITES  the suites to try, oldest first (buster bullseye bookworm)
  RELEASE_DIST    where the release goes (default: dist/): missing, empty,
                  or a release of this program and nothing else
  RELEASE_WORK    the build folder (default: build/release/): missing,
                  empty, or this program's
  LDFLAGS         given to the build's links, as CMake takes it

Everything given is checked before anything is built. One run at a time
holds RELEASE_DIST and RELEASE_WORK: a second run waits for the first,
saying which it is. The new release is made in a folder of its own beside
RELEASE_DIST and takes the previous one's place in one step, only when
it is whole and checked, and only while RELEASE_DIST holds nothing but
that previous release. The C library's packages are kept in
$XDG_CACHE_HOME/sc_ready_cgi/release/ (default ~/.cache/...), checked
against the archive's index at every use; remove the folder to fetch
them anew.
"""
import contextlib
import ctypes
import functools
import errno
import fcntl
import gzip
import hashlib
import io
import json
import os
import re
import secrets
import shlex
import shutil
import signal
import stat
import subprocess
import sys
import tarfile
import tempfile
import time
import tomllib
from dataclasses import dataclass, field

# The checkout stays as it is: no byte code of the modules beside them.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import release_elf  # noqa: E402
import release_render  # noqa: E402

TOP = os.path.dirname(os.path.dirname(os.path.realpath(__file__)))

# The ABIs of the release, each said once: the triple and its Debian name,
# which is also the variables' suffix (upper case) and the CMake preset;
# release_elf.FLOAT_ABI has its float ABI.
ABIS = {
    "arm-linux-gnueabi": "armel",
    "arm-linux-gnueabihf": "armhf",
}
# glibc's 32-bit ARM EABI ports start at 2.4: needing nothing newer, the
# release starts on any EABI glibc.
GLIBC_FLOOR = (2, 4)
# The latest time a ustar member can carry: eleven octal digits.
LATEST_TIME = 8589934591
DEFAULT_SUITES = "buster bullseye bookworm"
RELEASE_MARK = "sc_ready.cgi release"
WORK_MARK = ".release-work"
STAGE_MARK = ".release-stage"
RENAME_NOREPLACE, RENAME_EXCHANGE = 1 << 0, 1 << 1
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


class Refused(Exception):
    """What the run was given will not do; nothing was built or touched."""


class Failed(Exception):
    """The run could not make the release; the previous one is as it was."""


class Interrupted(BaseException):
    """SIGTERM: ends the run as SIGINT does, through its clean-up."""


def say(text):
    print(f"release: {text}", flush=True)


# --- What the run is asked to build -----------------------------------------

@dataclass
class Library:
    """A library given for one triple: where it was named (for messages),
    what the build gets, and the files the linker takes from it."""
    label: str
    value: str
    build_arg: str = ""
    files: list = field(default_factory=list)


@dataclass
class Target:
    triple: str
    device: object = None   # Library, or None for the stand-in
    cgi: object = None      # Library, or None for ours
    sysroot: str = ""
    sysroot_label: str = ""
    tool_prefix: str = ""
    suite: str = ""

    @property
    def abi(self):
        return ABIS[self.triple]

    @property
    def prefix(self):
        return self.tool_prefix or f"{self.triple}-"

    def wanted(self):
        float_abi = release_elf.FLOAT_ABI[self.abi]
        return (f"32-bit ARM, little-endian, EABI5, {float_abi} ({self.abi}), "
                "a shared object or archive")


@dataclass
class Plan:
    targets: list
    dist: str
    work: str
    source_date: object     # int, or None: the commit's
    suites: list
    archive: str


def parse_arguments(argv):
    devices, triples = [], []
    args = iter(argv)
    for arg in args:
        if arg in ("-h", "--help"):
            print(__doc__.strip())
            sys.exit(0)
        elif arg == "--device":
            devices.append(next(args, None) or usage("--device takes a file"))
        elif arg.startswith("--device="):
            devices.append(arg.split("=", 1)[1])
        elif arg.startswith("-"):
            usage(f"no option {arg}")
        else:
            triples.append(arg)
    return devices, triples


def usage(message):
    print(f"release: {message}\nusage: release.py [--device FILE]... [TRIPLE...]"
          " (--help says more)", file=sys.stderr)
    sys.exit(2)


def source_date(env):
    value = env.get("SOURCE_DATE_EPOCH")
    if value is None:
        return None
    # Leading zeros are refused: a shell reads 0100 as octal.
    if not re.fullmatch(r"0|[1-9][0-9]{0,10}", value) or int(value) > LATEST_TIME:
        raise Refused(f"SOURCE_DATE_EPOCH={value} is not a time the release can carry: "
                      "seconds since 1970 in decimal digits, no leading zero, "
                      f"at most {LATEST_TIME}")
    return int(value)


def library_from_variables(env, base, triple, triples):
    """The library BASE (DEVICE_LIBRARY, CGI_LIBRARY) names for TRIPLE:
    BASE_ARMEL and BASE_ARMHF both or neither, or BASE for one triple."""
    given = {t: env.get(f"{base}_{ABIS[t].upper()}", "") for t in ABIS}
    for t, value in given.items():
        if value and t not in triples:
            raise Refused(f"{base}_{ABIS[t].upper()} is the library for {t}, "
                          "which this run does not build")
    if env.get(base):
        if len(triples) != 1:
            raise Refused(f"{base} is a library of one ABI: name its triple, "
                          f"or give {base}_ARMEL and {base}_ARMHF")
        if given[triples[0]]:
            raise Refused(f"{base} and {base}_{ABIS[triples[0]].upper()} both name the "
                          f"{triples[0]} library: give one")
        return Library(base, env[base])
    if len(triples) == 2 and sum(bool(v) for v in given.values()) == 1:
        raise Refused(f"{base}_ARMEL and {base}_ARMHF come together: give both, "
                      "or name the one triple")
    var = f"{base}_{ABIS[triple].upper()}"
    return Library(var, given[triple]) if given[triple] else None


DEVICE_KEYS = {"triple", "device_library", "cgi_library", "sysroot", "tool_prefix",
               "debian_suite"}


def target_from_device_file(path):
    try:
        with open(path, "rb") as f:
            device = tomllib.load(f)
    except OSError as error:
        raise Refused(f"--device {path}: {error.strerror}")
    except tomllib.TOMLDecodeError as error:
        raise Refused(f"--device {path} is no TOML file: {error}")
    unknown = sorted(set(device) - DEVICE_KEYS)
    if unknown:
        raise Refused(f"--device {path}: no key {unknown[0]} (the keys: "
                      f"{', '.join(sorted(DEVICE_KEYS))})")
    for key, value in device.items():
        if not isinstance(value, str) or not value:
            raise Refused(f"--device {path}: {key} is a string that is not empty")
    for key in ("triple", "device_library"):
        if key not in device:
            raise Refused(f"--device {path} has no {key}")
    if device["triple"] not in ABIS:
        raise Refused(f"--device {path}: triple {device['triple']} is neither "
                      f"{' nor '.join(ABIS)}")
    if "debian_suite" in device and "sysroot" in device:
        raise Refused(f"--device {path}: an SDK's sysroot brings its C library; "
                      "debian_suite is for Debian's")
    here = os.path.dirname(os.path.abspath(path))

    def from_here(value):
        # A library name stays a name; a path is the device file's.
        return os.path.join(here, value) if "/" in value else value

    target = Target(device["triple"],
                    Library(f"{path}: device_library", from_here(device["device_library"])),
                    suite=device.get("debian_suite", ""))
    if "cgi_library" in device:
        target.cgi = Library(f"{path}: cgi_library", from_here(device["cgi_library"]))
    if "sysroot" in device:
        target.sysroot = os.path.join(here, device["sysroot"])
        target.sysroot_label = f"the sysroot of {path}"
    if "tool_prefix" in device:
        prefix = device["tool_prefix"]
        target.tool_prefix = os.path.join(here, prefix) if "/" in prefix else prefix
    return target


def plan_release(devices, triples, env):
    """What to build, from the arguments and the environment; refuses what
    will not do before anything is looked at."""
    if devices:
        if triples:
            raise Refused("the device files name the triples: give no triple beside them")
        for var in ("DEVICE_LIBRARY", "CGI_LIBRARY", "CROSS_SYSROOT", "CROSS_PREFIX"):
            for name in (var, f"{var}_ARMEL", f"{var}_ARMHF"):
                if env.get(name):
                    raise Refused(f"{name} and --device both say what to build with: give one")
        targets = [target_from_device_file(path) for path in devices]
        seen = set()
        for path, target in zip(devices, targets):
            if target.triple in seen:
                raise Refused(f"--device {path}: a second device file of {target.triple}")
            seen.add(target.triple)
    else:
        triples = list(dict.fromkeys(triples or ABIS))
        for triple in triples:
            if triple not in ABIS:
                raise Refused(f"no ABI {triple}: {' or '.join(ABIS)}")
        for var in ("CROSS_SYSROOT", "CROSS_PREFIX"):
            if env.get(var) and len(triples) != 1:
                raise Refused(f"{var} is of one ABI's SDK: name its triple "
                              f"(./scripts/release.sh arm-linux-gnueabihf)")
        targets = []
        for triple in triples:
            target = Target(triple,
                            library_from_variables(env, "DEVICE_LIBRARY", triple, triples),
                            library_from_variables(env, "CGI_LIBRARY", triple, triples))
            if env.get("CROSS_SYSROOT"):
                target.sysroot, target.sysroot_label = env["CROSS_SYSROOT"], "CROSS_SYSROOT"
            target.tool_prefix = env.get("CROSS_PREFIX", "")
            targets.append(target)
    targets.sort(key=lambda t: t.triple)
    dist = os.path.realpath(env.get("RELEASE_DIST") or os.path.join(TOP, "dist"))
    work = os.path.realpath(env.get("RELEASE_WORK") or os.path.join(TOP, "build", "release"))
    for var, folder in (("RELEASE_DIST", dist), ("RELEASE_WORK", work)):
        if (TOP + "/").startswith(folder.rstrip("/") + "/"):
            raise Refused(f"{var}={folder} is the source checkout or holds it: "
                          "nothing there is touched")
        if os.path.lexists(folder) and not os.path.isdir(folder):
            raise Refused(f"{var}={folder} is not a folder: nothing there is touched")
    if (work + "/").startswith(dist + "/"):
        raise Refused(f"RELEASE_WORK={work} lies inside RELEASE_DIST={dist}")
    if (dist + "/").startswith(work + "/"):
        raise Refused(f"RELEASE_DIST={dist} lies inside RELEASE_WORK={work}")
    mounted = mount_points_at_or_under(dist)
    if mounted:
        raise Refused(f"RELEASE_DIST={dist} is or holds a mount point ({mounted[0]}), "
                      "which cannot be replaced: name a folder that is none")
    suites = (env.get("RELEASE_SUITES") or DEFAULT_SUITES).split()
    return Plan(targets, dist, work, source_date(env), suites, env.get("DEBIAN_ARCHIVE", ""))


def mount_points_at_or_under(path):
    """The mount points, bind mounts included, at PATH or inside it."""
    found = []
    with open("/proc/self/mountinfo", encoding="utf-8", errors="surrogateescape") as f:
        for line in f:
            point = re.sub(r"\\([0-7]{3})", lambda m: chr(int(m.group(1), 8)),
                           line.split()[4])
            if point == path or point.startswith(path.rstrip("/") + "/"):
                found.append(point)
    return found


# --- Checking the libraries given --------------------------------------------

def resolve_library(target, library, probe_dir, env):
    """Sets what the build gets for LIBRARY and the files the linker takes
    from it, each checked to be of TARGET's ABI; refuses, naming the
    library, anything else."""
    value, label = library.value, library.label
    if "/" in value:
        path = os.path.abspath(value)
        if not os.path.exists(path):
            where = "" if os.path.isabs(value) else f" (a relative path, from {os.getcwd()})"
            raise Refused(f"{label}={value}: no such file{where}")
        if not os.path.isfile(path):
            raise Refused(f"{label}={value} is not a file")
        library.build_arg = os.path.realpath(path)
        roots = [library.build_arg]
    else:
        library.build_arg = value
        roots = None
    traced, messages = link_trace(target, [library.build_arg] if roots else [f"-l{value}"],
                                  probe_dir, env)
    if roots is None:
        if not traced:
            incompatible = re.findall(r"skipping incompatible (\S+) when searching for -l"
                                      + re.escape(value), messages)
            if incompatible:
                roots = [incompatible[0]]
            else:
                what = (f"the {target.triple} linker finds no lib{value}.so nor lib{value}.a "
                        "on its library path")
                if os.path.exists(value):
                    what += f" (for the file here, write ./{value})"
                raise Refused(f"{label}={value}: {what}")
        else:
            roots = traced[:1]
    # A GNU ld script stands for the files it names, which the linker's
    # trace lists after it.
    candidates = list(dict.fromkeys(roots + traced))
    library.files = []
    for path in candidates:
        what = release_elf.library_file(path)
        if what.script:
            continue
        if what.abi != target.abi:
            shown = value if path == library.build_arg or path == value else f"{value} ({path})"
            raise Refused(f"{label}={shown} is {what.words}, not a library of "
                          f"{target.triple}: {target.wanted()}")
        library.files += [os.path.realpath(f) for f in what.files]
    if not library.files:
        first = messages.strip().splitlines()[:1]
        raise Refused(f"{label}={value} is a GNU ld script naming nothing the "
                      f"{target.triple} linker finds" + (f": {first[0]}" if first else ""))


def link_trace(target, inputs, probe_dir, env):
    """The files the cross linker opens for INPUTS, as the build's link
    would (LDFLAGS, the SDK's sysroot), and its messages."""
    command = [f"{target.prefix}gcc", "-nostdlib", "-shared", "-o",
               os.path.join(probe_dir, "probe.so"), "-Wl,--trace"]
    if target.sysroot and target.sysroot != f"/usr/{target.triple}":
        command.append(f"--sysroot={target.sysroot}")
    command += shlex.split(env.get("LDFLAGS", "")) + inputs
    try:
        result = subprocess.run(command, capture_output=True, text=True, errors="replace")
    except FileNotFoundError:
        raise Refused(f"no {target.prefix}gcc: the {target.triple} cross compiler is "
                      "not installed (or CROSS_PREFIX / tool_prefix names none)")
    files = []
    if result.returncode == 0:
        for line in result.stdout.splitlines():
            line = line.strip()
            if line and os.path.isfile(line):
                files.append(os.path.realpath(line))
    return files, result.stderr


# --- Folders: the work folder, RELEASE_DIST, the staging folder --------------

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
        raise OSError(code, os.strerror(code))


def write_file(dir_fd, name, data, mode=0o644):
    fd = os.open(name, os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_NOFOLLOW | os.O_CLOEXEC,
                 mode, dir_fd=dir_fd)
    with os.fdopen(fd, "wb") as f:
        f.write(data)
        os.fchmod(f.fileno(), mode)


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
        # The newest twenty are kept.
        for old in sorted(os.listdir(logs))[:-19]:
            os.unlink(os.path.join(logs, old))
        stamp = time.strftime("%Y%m%dT%H%M%SZ", time.gmtime())
        self.log_path = os.path.join(work, "logs", f"{stamp}-{os.getpid()}.log")
        self.log = open(self.log_path, "w", encoding="utf-8", errors="replace")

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
            if not name.startswith(self.stage_prefix()):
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
            self.log.write(f"== clearing {name}, left by a run that died\n")
            remove_tree(self.parent_fd, name)

    def make_stage(self):
        """The run's staging folder beside RELEASE_DIST, on its file system:
        a name no one else can take, 0700, locked; and a probe that this
        file system can swap two folders in one step."""
        self.clear_dead_stages()
        while True:
            name = self.stage_prefix() + secrets.token_hex(6)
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
                    kept = f".{self.name}.kept-{secrets.token_hex(6)}"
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
        if self.log:
            self.log.close()


# --- Running tools -------------------------------------------------------------

class Tools:
    """Commands of the run, their output into its log."""

    def __init__(self, folders):
        self.folders = folders

    def mark(self, text):
        self.folders.log.write(f"== {text}\n")
        self.folders.log.flush()

    def run(self, command, failure, env=None, cwd=None):
        """Runs COMMAND, its output to the log; a failure raises Failed
        with FAILURE, or with no FAILURE returns False. Returns True, or
        the output when FAILURE is None."""
        log = self.folders.log
        log.write("$ " + " ".join(shlex.quote(c) for c in command) + "\n")
        log.flush()
        child = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                 stdin=subprocess.DEVNULL, env=env, cwd=cwd,
                                 text=True, errors="replace")
        try:
            said, _ = child.communicate()
        except BaseException:
            child.kill()
            child.wait()
            raise
        log.write(said)
        log.flush()
        if child.returncode != 0 and failure:
            raise Failed(f"{failure}; its messages are in {self.folders.log_path}")
        return child.returncode == 0, said

    @staticmethod
    def output(command, **kw):
        return subprocess.run(command, capture_output=True, text=True, check=True,
                              **kw).stdout


def need_packages(targets):
    names = ["cmake", "make", "python3"]
    for target in targets:
        if not target.tool_prefix:
            names += [f"g++-{target.triple}", f"binutils-{target.triple}"]
    code = subprocess.call(["sh", "-c", '. "$1"; shift; need_packages "$@"', "sh",
                            os.path.join(TOP, "scripts", "deps.sh")] + names)
    if code != 0:
        sys.exit(code)


# --- The sources ---------------------------------------------------------------

def source_facts(plan):
    """The commit the sources are: their own checkout's (not that of a
    repository that merely holds the tree), or the one `git archive` wrote
    into scripts/source-commit, or none; and its time."""
    def git(*args):
        # The checkout is this program's own: trusting its git
        # configuration trusts nothing more than running it already does.
        return subprocess.run(["git", "-c", f"safe.directory={TOP}", "-C", TOP] + list(args),
                              capture_output=True, text=True)

    top = git("rev-parse", "--show-toplevel") if os.path.exists(os.path.join(TOP, ".git")) \
        else None
    if top and top.returncode == 0 and top.stdout.strip() == TOP:
        commit = git("rev-parse", "HEAD").stdout.strip()
        date = int(git("log", "-1", "--format=%ct").stdout.strip())
        # What this run writes inside the checkout is no change of it.
        outside = [f":(exclude){os.path.relpath(p, TOP)}"
                   for p in (plan.dist, plan.work) if p.startswith(TOP + "/")]
        dirty = git("status", "--porcelain", "--", ".", *outside).stdout.strip()
        return commit, " (with uncommitted changes)" if dirty else "", date
    with open(os.path.join(TOP, "scripts", "source-commit"), encoding="utf-8") as f:
        text = f.read()
    commit = re.search(r"^commit ([0-9a-f]{40})$", text, re.M)
    date = re.search(r"^date ([0-9]+)$", text, re.M)
    if commit and date:
        return commit.group(1), " (as git archive recorded it)", int(date.group(1))
    return None, "", None


def project_version():
    with open(os.path.join(TOP, "CMakeLists.txt"), encoding="utf-8") as f:
        return re.search(r"project\(sc_ready_cgi VERSION ([0-9.]+)", f.read()).group(1)


# --- The C library: Debian's cross packages, through a cache ------------------

def archive_uri(plan):
    if plan.archive:
        return plan.archive
    targets = subprocess.run(["apt-get", "indextargets", "--format", "$(URI)",
                              "Created-By: Packages"], capture_output=True, text=True,
                             env=dict(os.environ, LC_ALL="C")).stdout.split()
    for uri in targets:
        if "/dists/" in uri and not re.search(r"-(security|updates|backports)/", uri):
            return uri.split("/dists/")[0]
    raise Failed("no Debian archive in the apt configuration: set DEBIAN_ARCHIVE")


def cache_root():
    base = os.environ.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache")
    return os.path.join(base, "sc_ready_cgi", "release")


def parse_packages(text):
    """Index entries (apt-cache show's paragraphs) by package name."""
    index = {}
    for paragraph in text.split("\n\n"):
        fields = dict(re.findall(r"^([A-Za-z0-9-]+): (.*)$", paragraph, re.M))
        if "Package" in fields and "SHA256" in fields:
            index.setdefault(fields["Package"], []).append(fields)
    return index


def newest(entries):
    best = entries[0]
    for entry in entries[1:]:
        if subprocess.call(["dpkg", "--compare-versions", entry["Version"], "gt",
                            best["Version"]]) == 0:
            best = entry
    return best


class SuiteCache:
    """A suite's package lists and the packages fetched from it, kept under
    the user's cache folder, keyed by archive and suite."""

    def __init__(self, archive, suite, tools):
        key = re.sub(r"[^A-Za-z0-9.-]", "_", archive)
        self.dir = os.path.join(cache_root(), key, suite)
        self.archive, self.suite, self.tools = archive, suite, tools
        os.makedirs(os.path.join(self.dir, "debs"), mode=0o700, exist_ok=True)
        self.lock_fd = os.open(os.path.join(self.dir, "lock"),
                               os.O_RDWR | os.O_CREAT | os.O_NOFOLLOW | os.O_CLOEXEC, 0o600)
        lock(self.lock_fd, f"the cache of {suite}")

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
        return self.tools.run(["apt-get"] + self.options() + list(args), None,
                              env=dict(os.environ, LC_ALL="C"), cwd=cwd)

    def entries(self, names):
        """What the cached lists say of NAMES. apt reads the lists in
        whatever form the machine's apt keeps them, and takes a second
        for it: the entries read are kept beside them."""
        kept = os.path.join(self.dir, "lists", "entries.json")
        known = {}
        if os.path.exists(kept):
            with open(kept, encoding="utf-8") as f:
                known = json.load(f)
        if any(name not in known for name in names):
            result = subprocess.run(["apt-cache"] + self.options() + ["show"] + list(names),
                                    capture_output=True, text=True, errors="replace",
                                    env=dict(os.environ, LC_ALL="C"))
            known.update(parse_packages(result.stdout))
            known.update({name: [] for name in names if name not in known})
            write_file(None, kept, json.dumps(known, indent=1, sort_keys=True).encode())
        return {name: known[name] for name in names if known[name]}

    def index(self, names, refresh=False):
        """The suite's index entries of NAMES; None when the archive has no
        such suite."""
        lists = os.path.join(self.dir, "lists")
        if os.path.exists(os.path.join(self.dir, "no-suite")):
            return None
        if os.path.isdir(lists) and not refresh and os.path.exists(self.updated()):
            return self.entries(names)
        os.makedirs(os.path.join(lists, "partial"), exist_ok=True)
        os.makedirs(os.path.join(self.dir, "apt-cache", "archives", "partial"), exist_ok=True)
        with open(os.path.join(self.dir, "sources.list"), "w", encoding="utf-8") as f:
            f.write("deb [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] "
                    f"{self.archive} {self.suite} main\n")
        for stale in (self.updated(), os.path.join(lists, "entries.json")):
            if os.path.lexists(stale):
                os.unlink(stale)
        self.tools.mark(f"apt: suite {self.suite}")
        _, said = self.apt("update")
        if any("_Packages" in name for name in os.listdir(lists)):
            write_file(None, self.updated(), b"")
            return self.entries(names)
        # apt-get update says no more than a warning for an archive it
        # cannot reach: what it said tells the two apart.
        if re.search(r"does not have a Release file|no longer has a Release file|"
                     r"404 +Not Found", said):
            write_file(None, os.path.join(self.dir, "no-suite"), said[-2000:].encode())
            return None
        raise Failed(f"the Debian archive {self.archive} cannot be reached; apt's messages "
                     f"are in {self.tools.folders.log_path}")

    def updated(self):
        return os.path.join(self.dir, "lists", "updated")

    def distro(self):
        """debian-11 for bullseye, from the suite's own Release file."""
        lists = os.path.join(self.dir, "lists")
        for name in sorted(os.listdir(lists)):
            if name.endswith("Release"):
                with open(os.path.join(lists, name), encoding="utf-8", errors="replace") as f:
                    m = re.search(r"^Version: ([0-9]+)", f.read(), re.M)
                if m:
                    return f"debian-{m.group(1)}"
        return "debian"

    def deb(self, entry):
        return os.path.join(self.dir, "debs", f"{entry['Package']}_"
                            f"{entry['Version'].replace(':', '%3a')}_{entry['Architecture']}.deb")

    def fetched(self, entry):
        """Whether ENTRY's package is in the cache, as the index has it:
        checked at every use, fetched when it is not."""
        deb = self.deb(entry)
        for fetch in (False, True):
            if fetch:
                self.apt("download", f"{entry['Package']}={entry['Version']}",
                         cwd=os.path.dirname(deb))
            if os.path.isfile(deb) and sha256_file(deb) == entry["SHA256"]:
                return True
            if os.path.lexists(deb):
                os.unlink(deb)
        return False

    def packages(self, names):
        """The .deb of each name, checked against the index; None when the
        suite has not them all."""
        index = self.index(names)
        if index is None or any(name not in index for name in names):
            if index is not None:
                self.tools.mark(f"apt: suite {self.suite} lacks {' '.join(names)}")
            return None
        found = []
        for name in names:
            entry = newest(index[name])
            if not self.fetched(entry):
                # The cached index may be older than the archive: once
                # more with a new one.
                index = self.index(names, refresh=True)
                entry = newest(index[name]) if index and name in index else entry
                if not self.fetched(entry):
                    raise Failed(f"{name} {entry['Version']} of Debian {self.suite} could not "
                                 "be fetched whole; apt's messages are in "
                                 f"{self.tools.folders.log_path}")
            found.append((entry, self.deb(entry)))
        return found


def copyright_licenses(root, package):
    """The package's licenses as an SPDX expression: from its copyright file
    in Debian's machine-readable format (the license of its "Files: *"),
    else from the table kept by hand, else none."""
    path = os.path.join(root, "usr", "share", "doc", package, "copyright")
    text = ""
    if os.path.isfile(path):
        with open(path, encoding="utf-8", errors="replace") as f:
            text = f.read()
    if text.startswith("Format: https://www.debian.org/doc/packaging-manuals/copyright-format/"):
        m = re.search(r"^Files: \*[ \t]*\n(?:[^\n]+\n)*?License: ([^\n]+)", text, re.M)
        if m:
            words = m.group(1).split(" or ")
            return " OR ".join(SPDX.get(w.strip(), f"LicenseRef-Debian-{w.strip()}")
                               for w in words)
    return license_by_hand(package)


def license_by_hand(package):
    """The package's licenses from LICENSES_BY_HAND, or ""."""
    return next((e for p, e in LICENSES_BY_HAND if re.fullmatch(p, package)), "")


def fetch_c_library(plan, targets, work, tools):
    """Unpacks the cross C library packages of each target's suite (the
    oldest of RELEASE_SUITES that has them all) into one root; returns
    {triple: libc facts} and the root."""
    root = os.path.join(work, "libc")
    if os.path.lexists(root):
        remove_tree(None, root)
    os.makedirs(root)
    archive = archive_uri(plan)
    facts = {}
    groups = {}
    for target in targets:
        if target.sysroot:
            facts[target.triple] = {"sdk": target.sysroot_label}
        else:
            groups.setdefault(target.suite, []).append(target)
    for suite, group in sorted(groups.items()):
        names = [n.format(abi=t.abi) for t in group for n in LIBC_PACKAGES]
        for candidate in ([suite] if suite else plan.suites):
            cache = SuiteCache(archive, candidate, tools)
            try:
                found = cache.packages(names)
                distro = cache.distro() if found else ""
            finally:
                cache.close()
            if found:
                break
        else:
            raise Failed(f"no suite of {' '.join([suite] if suite else plan.suites)} offers "
                         f"the ARM cross C libraries; apt's messages are in {tools.folders.log_path}")
        packages = []
        for entry, deb in found:
            _, listed = tools.run(["dpkg-deb", "-X", deb, root],
                                  "a package of the C library did not unpack")
            for line in listed.splitlines():
                OWNERS[os.path.normpath(os.path.join(root, line))] = entry["Package"]
            packages.append({"name": entry["Package"], "version": entry["Version"],
                             "arch": entry["Architecture"], "sha256": entry["SHA256"],
                             "built_using": entry.get("Built-Using", ""),
                             "distro": distro})
        for package in packages:
            package["licenses"] = copyright_licenses(root, package["name"])
        glibc = re.search(r"\bglibc \(= ([^)]+)\)", " ".join(p["built_using"] for p in packages))
        if not glibc:
            raise Failed(f"the C library packages of {candidate} say no glibc they were built from")
        for target in group:
            mine = sorted((p for p in packages if f"-{target.abi}-cross" in p["name"]),
                          key=lambda p: p["name"])
            facts[target.triple] = {"suite": candidate, "distro": distro,
                                    "glibc": glibc.group(1), "packages": mine}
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
    return facts, root


# --- Build, install, package ---------------------------------------------------

def configure(target, build, libc_root, tools):
    command = ["cmake", "-S", TOP, "--preset", target.abi, "-B", build,
               f"-DDEVICE_LIBRARY={target.device.build_arg if target.device else ''}",
               f"-DCGI_LIBRARY={target.cgi.build_arg if target.cgi else ''}",
               # What the link takes in, for the bill of materials.
               "-DCMAKE_EXE_LINKER_FLAGS_RELEASE=-Wl,-Map=link.map",
               "-DCMAKE_SHARED_LINKER_FLAGS_RELEASE=-Wl,-Map=link.map"]
    if target.sysroot:
        command.append(f"-DCROSS_SYSROOT={target.sysroot}")
    else:
        command.append(f"-DCROSS_LIBC_ROOT={libc_root}/usr/{target.triple}")
    if target.tool_prefix:
        command.append(f"-DCROSS_PREFIX={target.tool_prefix}")
    tools.mark(f"configure: {target.triple}")
    tools.run(command, f"the {target.triple} build could not be configured")


def normalise(tree, epoch):
    """One mode and one time for every file, whatever the umask and clock."""
    for top, dirs, files in os.walk(tree, topdown=False):
        for name in files:
            path = os.path.join(top, name)
            st = os.lstat(path)
            if not stat.S_ISREG(st.st_mode):
                raise Failed(f"the install made {path}, which is not a file")
            os.chmod(path, 0o755 if st.st_mode & 0o111 else 0o644)
            os.utime(path, (epoch, epoch))
        for name in dirs:
            os.chmod(os.path.join(top, name), 0o755)
            os.utime(os.path.join(top, name), (epoch, epoch))
    os.chmod(tree, 0o755)
    os.utime(tree, (epoch, epoch))


def tree_files(tree):
    """Every file below TREE, by path relative to it, in name order."""
    found = []
    for top, dirs, files in os.walk(tree):
        dirs.sort()
        for name in sorted(files):
            path = os.path.relpath(os.path.join(top, name), tree)
            if "\n" in path or "\\" in path:
                raise Failed(f"{path!r}: a name SHA256SUMS cannot carry")
            found.append(path)
    return sorted(found)


def tarball(tree_parent, triple, epoch):
    """The tree as a reproducible tarball: ustar, members in name order,
    owner and group 0, the source date, gzip without a name or time."""
    raw = io.BytesIO()
    with tarfile.open(fileobj=raw, mode="w", format=tarfile.USTAR_FORMAT) as tar:
        def add(rel):
            path = os.path.join(tree_parent, rel)
            info = tar.gettarinfo(path, arcname=rel)
            info.uid = info.gid = 0
            info.uname = info.gname = ""
            info.mtime = epoch
            info.mode = 0o755 if info.isdir() or info.mode & 0o111 else 0o644
            if info.isdir():
                tar.addfile(info)
                for name in sorted(os.listdir(path)):
                    add(os.path.join(rel, name))
            else:
                with open(path, "rb") as f:
                    tar.addfile(info, f)
        add(triple)
    out = io.BytesIO()
    with gzip.GzipFile(filename="", mode="wb", fileobj=out, compresslevel=9, mtime=0) as gz:
        gz.write(raw.getvalue())
    return out.getvalue()


@functools.lru_cache(maxsize=None)
def libgcc_file(prefix):
    """The libgcc.a the cross compiler of PREFIX links."""
    return Tools.output([f"{prefix}gcc", "-print-libgcc-file-name"]).strip()


@functools.lru_cache(maxsize=None)
def tool_path(command):
    """Where COMMAND is, its links followed."""
    return os.path.realpath(shutil.which(command) or command)


def linked_in(build, target, libc_root):
    """The objects and archive members of the C library and the GCC
    run-time that the links copied into each program, from their maps."""
    gcc_dir = os.path.dirname(libgcc_file(target.prefix))
    libc_dir = os.path.realpath(target.sysroot or libc_root)
    found = []
    for program, where in (("sc_ready.cgi", "cgi"),
                           ("libdevice_standin.so", "standin/device_library")):
        path = os.path.join(build, where, "link.map")
        if not os.path.isfile(path) or (program != "sc_ready.cgi" and target.device):
            continue
        with open(path, encoding="utf-8", errors="replace") as f:
            text = f.read()
        members = {}
        for archive, member in re.findall(r"^(/\S+\.a)\((\S+?)\)$", text, re.M):
            members.setdefault(os.path.realpath(archive), []).append(member)
        loaded = [os.path.realpath(p) for p in re.findall(r"^LOAD (/\S+\.o)$", text, re.M)]
        for file in list(dict.fromkeys(loaded + list(members))):
            if file.startswith(libc_dir + "/"):
                # An SDK's C library need not be glibc.
                origin = "sdk-libc" if target.sysroot else "glibc"
            elif file.startswith(os.path.realpath(gcc_dir) + "/"):
                origin = "libgcc"
            else:
                continue
            found.append({"program": program, "origin": origin,
                          "file": os.path.basename(file),
                          "members": sorted(set(members.get(file, []))),
                          "sha256": sha256_file(file), "package": owning_package(file)})
    return found


# The unpacked C library's files, each with its package.
OWNERS = {}


def owning_package(path):
    """The Debian package that holds PATH: one of the unpacked C library's,
    or the build machine's, or ""."""
    if path not in OWNERS:
        machine_packages([path])
    return OWNERS.get(path, "")


def machine_packages(paths):
    """Learns which of the build machine's packages holds each of PATHS
    (one look-up for all: dpkg reads its whole database each time)."""
    paths = [p for p in paths if p not in OWNERS]
    if not paths:
        return
    result = subprocess.run(["dpkg", "-S"] + paths, capture_output=True, text=True,
                            env=dict(os.environ, LC_ALL="C"))
    for line in result.stdout.splitlines():
        name, _, path = line.partition(": ")
        if path in paths and "," not in name:
            OWNERS[path] = name.strip()
    for path in paths:
        OWNERS.setdefault(path, "")


def machine_package(path):
    """{name, version, arch, distro} of the build machine's package that
    holds PATH, or None."""
    name = owning_package(os.path.realpath(path))
    if not name:
        return None
    version, arch = Tools.output(["dpkg-query", "-W", "-f=${Version} ${Architecture}",
                                  name]).split()
    release = ""
    with open("/etc/os-release", encoding="utf-8") as f:
        m = re.search(r'^VERSION_ID="?([0-9]+)', f.read(), re.M)
        release = m.group(1) if m else ""
    return {"name": name, "version": version, "arch": arch,
            "distro": f"debian-{release}" if release else "debian"}


def tool_facts(target):
    facts = []
    gcc_dir = os.path.dirname(libgcc_file(target.prefix))
    machine_packages([tool_path(f"{target.prefix}{tool}") for tool in ("g++", "ld")]
                     + [os.path.realpath(os.path.join(gcc_dir, name))
                        for name in ("libgcc.a", "crtbegin.o", "crtend.o", "crtbeginS.o",
                                     "crtendS.o")])
    for role, tool in (("compiler", "g++"), ("binutils", "ld")):
        command = f"{target.prefix}{tool}"
        line = Tools.output([command, "--version"]).splitlines()[0]
        package = machine_package(tool_path(command))
        licenses = license_by_hand(package["name"]) if package else ""
        facts.append({"role": role, "command": os.path.basename(command),
                      "version": line.rsplit(" ", 1)[-1], "line": line,
                      "package": package, "licenses": licenses})
    return facts


def library_facts(target, build):
    facts = []
    for role, library, ours in (
            ("device", target.device, ["standin/device_library/libdevice_standin.so"]),
            ("cgi", target.cgi, ["standin/cgi_library/libcgi_library_main.a",
                                 "standin/cgi_library/libcgi_library.a"])):
        if library:
            files, who = library.files, "given"
        else:
            files = [os.path.join(build, f) for f in ours]
            who = "stand-in" if role == "device" else "ours"
        entries = []
        for path in files:
            with open(path, "rb") as f:
                elf = release_elf.read_elf(f.read(64 * 1024 * 1024))
            entries.append({"name": os.path.basename(path),
                            "soname": elf.soname if elf else "",
                            "sha256": sha256_file(path)})
        facts.append({"role": role, "who": who, "files": entries})
    return facts


def libgcc_facts(target):
    version = Tools.output([f"{target.prefix}gcc", "-dumpfullversion"]).strip()
    package = machine_package(libgcc_file(target.prefix))
    if package is None:
        return None
    licenses = license_by_hand(package["name"])
    return {"version": version, "package": package, "licenses": licenses}


def glibc_version(name):
    return tuple(int(n) for n in name[len("GLIBC_"):].split(".") if n)


# --- The run -------------------------------------------------------------------

@contextlib.contextmanager
def phase(name):
    """One line per phase that ends well, with its time."""
    started = time.monotonic()
    yield
    say(f"{name:<9} {time.monotonic() - started:5.1f} s")


def elf_facts(root, triple, files):
    """Size, needs and newest GLIBC version of each ELF file of the tree."""
    elves = []
    for item in files:
        if item["path"].endswith(".cgi") or ".so" in os.path.basename(item["path"]):
            with open(os.path.join(root, item["path"]), "rb") as f:
                data = f.read()
            elf = release_elf.read_elf(data)
            elves.append({"path": f"{triple}/{item['path']}", "size": len(data),
                          "needed": elf.needed, "newest": elf.newest_glibc()})
    return elves


def package_release(project, targets, builds, tree, libc, libc_root, epoch):
    """The tarballs, the facts, MANIFEST and the bill written from them,
    and SHA256SUMS of every file; returns the facts."""
    facts = {"project": project, "targets": []}
    for target in targets:
        root = os.path.join(tree, target.triple)
        write_file(None, os.path.join(tree, release_render.tarball_name(project, target.triple)),
                   tarball(tree, target.triple, epoch))
        files = [{"path": p, "sha256": sha256_file(os.path.join(root, p))}
                 for p in tree_files(root)]
        facts["targets"].append({
            "triple": target.triple, "abi": target.abi, "libc": libc[target.triple],
            "tools": tool_facts(target),
            "libraries": library_facts(target, builds[target.triple]),
            "linked_in": linked_in(builds[target.triple], target, libc_root),
            "libgcc": libgcc_facts(target), "elf": elf_facts(root, target.triple, files),
            "files": files})
    write_file(None, os.path.join(tree, "MANIFEST"), release_render.manifest(facts).encode())
    write_file(None, os.path.join(tree, release_render.bom_name(project)),
               release_render.bom_text(facts).encode())
    for name in os.listdir(tree):
        if os.path.isfile(os.path.join(tree, name)):
            os.chmod(os.path.join(tree, name), 0o644)
            os.utime(os.path.join(tree, name), (epoch, epoch))
    sums = "".join(f"{sha256_file(os.path.join(tree, p))}  {p}\n" for p in tree_files(tree))
    write_file(None, os.path.join(tree, "SHA256SUMS"), sums.encode())
    os.utime(os.path.join(tree, "SHA256SUMS"), (epoch, epoch))
    os.utime(tree, (epoch, epoch))
    return facts


def verify_release(plan, facts):
    """Refuses a release that needs a glibc newer than the floor, or a
    program that needs the stand-in though the device's library was given."""
    problems = []
    for target in facts["targets"]:
        given = any(lib["role"] == "device" and lib["who"] == "given"
                    for lib in target["libraries"])
        for elf in target["elf"]:
            if elf["newest"] and glibc_version(elf["newest"]) > GLIBC_FLOOR:
                problems.append(f"{elf['path']} needs {elf['newest']}")
            if not elf["path"].endswith("/sc_ready.cgi"):
                continue
            if given and any(n.startswith("libdevice_standin") for n in elf["needed"]):
                problems.append(f"{target['triple']}'s program needs the stand-in, "
                                "not the device's library")
            print(f"{target['triple']:<20} {elf['size']:7d} bytes, needs {elf['newest']}",
                  flush=True)
    for problem in problems:
        print(f"FAIL: {problem}", flush=True)
    if problems:
        raise Failed(f"the release was not taken; {plan.dist} is as it was")


def build_release(plan, folders):
    """The phases from fetch to verify, in the work folder; returns the
    facts, the finished tree and its time."""
    tools = Tools(folders)
    work = plan.work
    targets = plan.targets
    version = project_version()
    commit, commit_note, commit_date = source_facts(plan)
    epoch = plan.source_date if plan.source_date is not None else commit_date
    if epoch is None:
        raise Refused("no commit to take the time of the files from: set SOURCE_DATE_EPOCH")
    os.environ["SOURCE_DATE_EPOCH"] = str(epoch)
    project = {"name": "sc_ready_cgi", "version": version, "commit": commit,
               "commit_note": commit_note, "source_date": epoch}

    with phase("fetch"):
        folders.release_log()
        libc, libc_root = fetch_c_library(plan, targets, work, tools)
    builds = {t.triple: os.path.join(work, t.triple) for t in targets}
    with phase("configure"):
        for target in targets:
            if os.path.lexists(builds[target.triple]):
                remove_tree(None, builds[target.triple])
            configure(target, builds[target.triple], libc_root, tools)
    with phase("build"):
        for target in targets:
            tools.mark(f"build: {target.triple}")
            tools.run(["cmake", "--build", builds[target.triple], "-j", str(os.cpu_count())],
                      f"the {target.triple} build failed")
    tree = os.path.join(work, "tree")
    with phase("install"):
        if os.path.lexists(tree):
            remove_tree(None, tree)
        os.makedirs(tree)
        for target in targets:
            components = ["program", "development"] + ([] if target.device
                                                       else ["device_standin"])
            for component in components:
                tools.run(["cmake", "--install", builds[target.triple], "--strip",
                           "--component", component],
                          f"installing {component} for {target.triple} failed",
                          env=dict(os.environ, DESTDIR=os.path.join(tree, target.triple)))
            normalise(os.path.join(tree, target.triple), epoch)
    with phase("package"):
        facts = package_release(project, targets, builds, tree, libc, libc_root, epoch)
        write_file(None, os.path.join(work, "facts.json"), json.dumps(facts, indent=2).encode())
    with phase("verify"):
        verify_release(plan, facts)
    return facts, tree, epoch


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
    kept = f".{folders.name}.kept-{secrets.token_hex(6)}"
    renameat2(folders.parent_fd, folders.stage, folders.parent_fd, kept, RENAME_NOREPLACE)
    folders.stage = None
    where = os.path.join(os.path.dirname(folders.plan.dist), kept, "release")
    raise Failed(f"RELEASE_DIST={folders.plan.dist} holds what no release of this script made, "
                 f"which {when}: {'; '.join(foreign[:5])}. It and the previous release are as "
                 f"they were; the new release is kept in {where}")


def on_sigterm(signum, frame):
    raise Interrupted()


def main(argv):
    signal.signal(signal.SIGTERM, on_sigterm)
    # Every folder 0755 and file 0644 or 0755, whatever the caller's umask.
    os.umask(0o022)
    devices, triples = parse_arguments(argv)
    folders = None
    success = False
    try:
        with phase("check"):
            plan = plan_release(devices, triples, os.environ)
            need_packages(plan.targets)
            with tempfile.TemporaryDirectory(prefix="release-probe-") as probe:
                for target in plan.targets:
                    for library in (target.device, target.cgi):
                        if library:
                            resolve_library(target, library, probe, os.environ)
            folders = Folders(plan)
            folders.take_work()
            folders.take_dist()
            folders.make_stage()
            built = {t.triple for t in plan.targets}
            for triple in ABIS:
                if triple not in built and os.path.isdir(os.path.join(plan.dist, triple)):
                    say(f"NOTE: {plan.dist} holds the {triple} release, which goes: this run "
                        f"makes {' '.join(sorted(built))} alone (name both triples to keep both)")
        facts, tree, epoch = build_release(plan, folders)
        with phase("publish"):
            publish(plan, folders, tree, epoch)
        success = True
    except (Refused, Failed) as error:
        if folders and folders.log:
            folders.log.write(f"release: {error}\n")
        print(f"release: {error}", file=sys.stderr, flush=True)
        return 1
    except (KeyboardInterrupt, Interrupted):
        print("release: interrupted; the previous release is as it was", file=sys.stderr)
        return 130
    finally:
        if folders:
            folders.close(success)
    say(f"{' '.join(sorted(os.listdir(plan.dist)))} in {plan.dist}")
    if any(not t.device for t in plan.targets):
        say("NOTE: built with the stand-in device library, for emulated")
        say("devices and tests only. For a device image, build it with the")
        say("device's own: DEVICE_LIBRARY_ARMEL=/sdk/armel/libdevice.so "
            "DEVICE_LIBRARY_ARMHF=/sdk/armhf/libdevice.so ./scripts/release.sh")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
