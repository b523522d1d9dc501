"""What to build, from the command line's device files or triples and the
environment's variables: two front ends of the one table of inputs, so
that a device file and the variables it stands for give the same plan.
Everything here is checked before anything is fetched or built."""
import os
import re
import stat
from dataclasses import dataclass, field
from typing import Any, List, Mapping, Optional, Tuple

from . import tomlfile
from .errors import Refused
from .inputs import (ABIS, BUILD_WITH, DEFAULT_SUITES, DEFAULT_TRIPLES, DEVICE_FILE_LIMIT,
                     INPUTS, INPUTS_BY_KEY, Abi)

TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.realpath(__file__))))
# The float ABI of each Debian ARM ABI, as messages name it.
FLOAT_ABI = {"armel": "soft-float", "armhf": "hard-float"}


@dataclass
class Library:
    """A library given for one triple: where it was named (for messages)
    and its value; once resolved, its -l name for the helper module's
    package files and the files the linker takes from it, read once
    (libraries.InputFile), THIN where they are a thin archive's members."""
    label: str
    value: str
    link_name: str = ""
    inputs: List[Any] = field(default_factory=list)
    thin: bool = False


@dataclass
class Target:
    triple: str
    device: Optional[Library] = None   # None: the stand-in
    cgi: Optional[Library] = None      # None: ours
    sysroot: str = ""
    sysroot_label: str = ""
    tool_prefix: str = ""
    suites: List[str] = field(default_factory=list)
    # The suites were the caller's word, not the default list: the device
    # has that suite's C library.
    suite_named: bool = False
    compiler_flags: str = ""
    # Its tools by absolute path (tools.Toolchain), once found.
    toolchain: Any = None

    @property
    def row(self) -> Abi:
        return ABIS[self.triple]

    @property
    def abi(self):
        """Debian's architecture: armel or armhf."""
        return self.row.arch

    @property
    def name(self):
        """armel, armhf, armel-musl or armhf-musl."""
        return self.row.name

    @property
    def libc(self):
        return self.row.libc

    @property
    def prefix(self):
        return self.tool_prefix or f"{self.row.compiler}-"

    def wanted(self):
        return (f"32-bit ARM, little-endian, EABI5, {FLOAT_ABI[self.abi]} ({self.abi}), "
                "a shared object or archive")


@dataclass
class Plan:
    """What to build. DIST and WORK are the folders as given (absolute, not
    yet walked)."""
    targets: List[Target]
    dist: str
    work: str
    source_date: Optional[int]     # None: the commit's
    archive: str
    ldflags: str = ""
    cache_home: str = ""
    debug: bool = False
    # How long to wait for another run, in seconds.
    wait: int = 1800
    # Each device file as it was read: (path, bytes).
    device_files: List[Tuple[str, bytes]] = field(default_factory=list)


def check_value(label, row, value):
    """Refuses VALUE, named by LABEL ("VAR=value"), where ROW's check does."""
    why = row.check(value)
    if why:
        raise Refused(f"{label} {why}")


def read_device_file(path):
    """The device file's values by key, each checked by its row, and its
    bytes, read once."""
    if tomlfile.MISSING:
        raise Refused(f"--device {path}: {tomlfile.MISSING}")
    try:
        fd = os.open(path, os.O_RDONLY | os.O_CLOEXEC | os.O_NONBLOCK)
    except OSError as error:
        raise Refused(f"--device {path}: {error.strerror}")
    st = os.fstat(fd)
    if not stat.S_ISREG(st.st_mode):
        os.close(fd)
        raise Refused(f"--device {path} is not a file")
    with os.fdopen(fd, "rb") as f:
        if st.st_size > DEVICE_FILE_LIMIT:
            raise Refused(f"--device {path} is larger than a device file can be "
                          f"({st.st_size} bytes; at most {DEVICE_FILE_LIMIT})")
        data = f.read(DEVICE_FILE_LIMIT + 1)
    try:
        device = tomlfile.loads(data.decode("utf-8"))
    except UnicodeDecodeError as error:
        raise Refused(f"--device {path} is not UTF-8 text (byte {error.start})")
    except tomlfile.DecodeError as error:
        raise Refused(f"--device {path} is no TOML file: {error}")
    keys = sorted(INPUTS_BY_KEY)
    for key in sorted(device):
        if key not in INPUTS_BY_KEY:
            raise Refused(f"--device {path}: no key {key} (the keys: {', '.join(keys)})")
    for key, value in device.items():
        if not isinstance(value, str) or not value:
            raise Refused(f"--device {path}: {key} takes a string that is not empty, "
                          f"not {type(value).__name__} {value!r}")
        check_value(f"--device {path}: {key} = {value!r}", INPUTS_BY_KEY[key], value)
    # Without device_library, as without DEVICE_LIBRARY: the stand-in.
    if "triple" not in device:
        raise Refused(f"--device {path} has no triple")
    return device, data


def target_from_values(triple, values, labels, here):
    """The target of TRIPLE from VALUES by device-file key; LABELS names
    where each came from, HERE is the folder relative paths start in ("" for
    the variables: the current folder, as the build takes them)."""
    if "debian_suite" in values and "sysroot" in values:
        raise Refused(f"{labels['sysroot']} is an SDK's, which brings its C library; "
                      f"{labels['debian_suite']} is for Debian's: give one")

    def path(value):
        return os.path.join(here, value) if here else value

    def library(key):
        # A library name stays a name; a path is relative to HERE.
        if key not in values:
            return None
        value = values[key]
        return Library(labels[key], path(value) if "/" in value else value)

    target = Target(triple, library("device_library"), library("cgi_library"))
    if "sysroot" in values:
        target.sysroot, target.sysroot_label = path(values["sysroot"]), labels["sysroot"]
    if "tool_prefix" in values:
        prefix = values["tool_prefix"]
        target.tool_prefix = path(prefix) if "/" in prefix else prefix
    if "debian_suite" in values:
        target.suites, target.suite_named = values["debian_suite"].split(), True
    else:
        target.suites = list(DEFAULT_SUITES)
    target.compiler_flags = values.get("compiler_flags", "")
    return target


def targets_from_device_files(paths, triples, env, read):
    if triples:
        raise Refused("the device files name the triples: give no triple beside them")
    for row in BUILD_WITH:
        for name in row.variables():
            if env.get(name):
                raise Refused(f"{name} and --device both say what to build with: give one")
    targets = []
    for path in paths:
        values, data = read_device_file(path)
        read.append((path, data))
        if "debian_suite" not in values and env.get("RELEASE_SUITES"):
            values["debian_suite"] = env["RELEASE_SUITES"]
        labels = {key: f"{path}: {key}" for key in INPUTS_BY_KEY}
        labels["sysroot"] = f"the sysroot of {path}"
        here = os.path.dirname(os.path.abspath(path))
        target = target_from_values(values["triple"], values, labels, here)
        if any(t.triple == target.triple for t in targets):
            raise Refused(f"--device {path}: a second device file of {target.triple}")
        targets.append(target)
    return targets


def per_abi_value(env, base, triple, triples):
    """What BASE (DEVICE_LIBRARY, CGI_LIBRARY, COMPILER_FLAGS) gives TRIPLE,
    and the variable that gave it: BASE_<suffix> for each triple built or
    for none, or BASE for a run of one triple."""
    given = {t: env.get(f"{base}_{ABIS[t].suffix}", "") for t in ABIS}
    library = base.endswith("LIBRARY")
    noun = "library" if library else "flags"
    for t, value in given.items():
        if value and t not in triples:
            raise Refused(f"{base}_{ABIS[t].suffix} is the {noun} for {t}, "
                          "which this run does not build")
    each = " and ".join(f"{base}_{ABIS[t].suffix}" for t in triples)
    if env.get(base):
        if len(triples) != 1:
            raise Refused(f"{base} is {'a library ' if library else ''}of one ABI: name its "
                          f"triple, or give {each}")
        if given[triples[0]]:
            raise Refused(f"{base} and {base}_{ABIS[triples[0]].suffix} both name the "
                          f"{triples[0]} {noun}: give one")
        return env[base], base
    if library and len(triples) > 1 and 0 < sum(bool(given[t]) for t in triples) < len(triples):
        raise Refused(f"{each} come together: give {'both' if len(triples) == 2 else 'each'}, "
                      "or name only the triples they are for")
    return given[triple], f"{base}_{ABIS[triple].suffix}"


def targets_from_variables(triples, env):
    triples = list(dict.fromkeys(triples or DEFAULT_TRIPLES))
    for triple in triples:
        if triple not in ABIS:
            raise Refused(f"no ABI {triple}: {', '.join(ABIS)}")
    for var in ("CROSS_SYSROOT", "CROSS_PREFIX"):
        if env.get(var) and len(triples) != 1:
            raise Refused(f"{var} is of one ABI's SDK: name its triple "
                          f"(./scripts/release.sh arm-linux-gnueabihf)")
    targets = []
    for triple in triples:
        values, labels = {}, {}
        for row in INPUTS:
            if not row.key or not row.variable:
                continue
            if row.per_abi:
                value, variable = per_abi_value(env, row.variable, triple, triples)
            else:
                value, variable = env.get(row.variable, ""), row.variable
            labels[row.key] = variable
            if value:
                check_value(f"{variable}={value}", row, value)
                values[row.key] = value
        targets.append(target_from_values(triple, values, labels, ""))
    return targets


def mount_points_at_or_under(path, mountinfo):
    """The mount points, bind mounts included, at PATH or inside it, from
    the text of /proc/self/mountinfo (its fifth field, octal escapes
    such as \\040 for a blank undone)."""
    found = []
    for line in mountinfo.splitlines():
        fields = line.split()
        if len(fields) < 5:
            continue
        point = re.sub(r"\\([0-7]{3})", lambda m: chr(int(m.group(1), 8)), fields[4])
        if point == path or point.startswith(path.rstrip("/") + "/"):
            found.append(point)
    return found


def filesystem_of(path, mountinfo):
    """The type of the file system PATH lies on ("ext4", "overlay"), from
    the text of /proc/self/mountinfo: the mount with the longest point
    that holds PATH."""
    best, kind = "", ""
    for line in mountinfo.splitlines():
        fields = line.split()
        if "-" not in fields or len(fields) < 5:
            continue
        point = re.sub(r"\\([0-7]{3})", lambda m: chr(int(m.group(1), 8)), fields[4])
        holds = path == point or path.startswith(point.rstrip("/") + "/")
        if holds and len(point) >= len(best):
            best, kind = point, fields[fields.index("-") + 1]
    return kind


def read_mountinfo():
    with open("/proc/self/mountinfo", encoding="utf-8", errors="surrogateescape") as f:
        return f.read()


def given_path(value, default):
    """A folder as given: absolute, from the current folder; its links and
    ".." are the walk's to follow."""
    value = value or default
    return value if os.path.isabs(value) else os.path.join(os.getcwd(), value)


def plan_release(devices, triples, env: Mapping[str, str], top=TOP):
    """What to build, from the arguments and the environment; refuses what
    will not do before anything is looked at."""
    for row in INPUTS:
        if not row.key and row.variable and env.get(row.variable):
            check_value(f"{row.variable}={env[row.variable]}", row, env[row.variable])
    read: List[Tuple[str, bytes]] = []
    if devices:
        targets = targets_from_device_files(devices, triples, env, read)
    else:
        targets = targets_from_variables(triples, env)
    targets.sort(key=lambda t: t.triple)
    dist = given_path(env.get("RELEASE_DIST"), os.path.join(top, "dist"))
    work = given_path(env.get("RELEASE_WORK"), os.path.join(top, "build", "release"))
    # "/" holds the checkout, which the check of the folders says.
    if dist.rstrip("/").endswith(("/.", "/..")) or dist.rstrip("/") in (".", ".."):
        raise Refused(f"RELEASE_DIST={dist} names no folder of its own: name the folder itself")
    source_date = env.get("SOURCE_DATE_EPOCH")
    return Plan(targets, dist, work, int(source_date) if source_date else None,
                env.get("DEBIAN_ARCHIVE", ""), ldflags=env.get("LDFLAGS", ""),
                cache_home=env.get("XDG_CACHE_HOME", ""),
                debug=env.get("RELEASE_DEBUG") == "1",
                wait=int(env.get("RELEASE_WAIT") or 1800), device_files=read)
