"""Everything a run is given, one row an input: its device-file key, its
variable, what it takes and the check of its value. --help, the table of
docs/release.md, the device files and the variables all come from it, so
that a key and its variable cannot drift apart.

    row = INPUTS_BY_KEY["device_library"]
    row.check("/sdk/lib/libdevice.so")   # "" when it will do, else why not
"""
import re
import shlex
import textwrap
from dataclasses import dataclass
from typing import Callable, Dict, Tuple


@dataclass(frozen=True)
class Abi:
    """A triple the release builds, said once. arch: Debian's architecture
    (the float ABI); libc: glibc or musl; name: the CMake preset, the
    folders of its inputs and, in upper case with "_" for "-", the
    variables' suffix (DEVICE_LIBRARY_ARMHF_MUSL); loader: the dynamic
    loader its programs ask for; compiler: the Debian cross compiler's
    triple; devices: what it is for, in a line."""
    triple: str
    arch: str
    libc: str
    name: str
    loader: str
    compiler: str
    devices: str

    @property
    def suffix(self):
        return self.name.upper().replace("-", "_")


ABI_ROWS = (
    Abi("arm-linux-gnueabi", "armel", "glibc", "armel", "/lib/ld-linux.so.3",
        "arm-linux-gnueabi", "ARMv5TE and later, soft float, glibc"),
    Abi("arm-linux-gnueabihf", "armhf", "glibc", "armhf", "/lib/ld-linux-armhf.so.3",
        "arm-linux-gnueabihf", "ARMv7-A with VFP, hard float, glibc"),
    Abi("arm-linux-musleabi", "armel", "musl", "armel-musl", "/lib/ld-musl-arm.so.1",
        "arm-linux-gnueabi", "ARMv5TE and later, soft float, musl-based firmware"),
    Abi("arm-linux-musleabihf", "armhf", "musl", "armhf-musl", "/lib/ld-musl-armhf.so.1",
        "arm-linux-gnueabihf", "ARMv7-A with VFP, hard float, musl-based firmware"),
)
ABIS: Dict[str, Abi] = {row.triple: row for row in ABI_ROWS}
# What a run without triples builds.
DEFAULT_TRIPLES = ("arm-linux-gnueabi", "arm-linux-gnueabihf")
# The latest time a ustar member can carry: eleven octal digits.
LATEST_TIME = 8589934591
DEFAULT_SUITES = ("buster", "bullseye", "bookworm")
# A device file is a few lines; anything larger is not one.
DEVICE_FILE_LIMIT = 64 * 1024
# apt names a suite's lists by the archive's address and the suite's
# name, which together must fit a file name (255 bytes) beside the rest.
SUITE_LONGEST = 64
ARCHIVE_LONGEST = 128


def _text(value):
    if not value or "\0" in value or "\n" in value:
        return "is not a text of one line"
    try:
        value.encode("utf-8")
    except UnicodeEncodeError:
        # The environment gives undecodable bytes as surrogates.
        return "is not UTF-8 text"
    return ""


def _triple(value):
    return "" if value in ABIS else f"is none of {', '.join(ABIS)}"


def _suite_name(value):
    # A name of the archive's dists/, never a path into it; one folder of
    # the cache, and part of the names apt gives its lists.
    if (re.fullmatch(r"[A-Za-z0-9][A-Za-z0-9.+_-]*", value) and ".." not in value
            and len(value) <= SUITE_LONGEST):
        return ""
    return (f"is no suite name (letters, digits, '.', '+', '_' and '-', as bullseye, at most "
            f"{SUITE_LONGEST})")


def _suites(value):
    names = value.split()
    bad = [n for n in names if _suite_name(n)]
    if not names:
        return "names no suite"
    return f"holds {bad[0]!r}, which {_suite_name(bad[0])}" if bad else ""


def _words(value):
    if _text(value) and value:
        return _text(value)
    try:
        shlex.split(value)
    except ValueError as error:
        return f"cannot be split into words as a shell would ({error})"
    return ""


def rpath_words(words):
    """The words of a linker command line that give the program an rpath."""
    found, args = [], iter(words)
    for word in args:
        if word.startswith("-Wl,"):
            parts = word[4:].split(",")
        elif word == "-Xlinker":
            parts = [next(args, "")]
        else:
            parts = [word]
        if any(re.fullmatch(r"--?rpath(=.*)?|-R.*", p) for p in parts):
            found.append(word)
    return found


def _ldflags(value):
    why = _words(value)
    if why:
        return why
    rpath = rpath_words(shlex.split(value))
    if rpath:
        # CMake's install would take it out of the released program in
        # silence; a device finds its libraries on its own library path.
        return (f"gives the program an rpath ({rpath[0]}), which the release does not keep: "
                "the device finds its libraries on its library path (-Wl,-rpath-link is "
                "for the link alone)")
    return ""


def _compiler_flags(value):
    why = _words(value)
    if why:
        return why
    words = shlex.split(value)
    if not words or any(not w.startswith("-") for w in words):
        return "is not a list of compiler options, each starting with '-'"
    rpath = rpath_words(words)
    if rpath:
        # The compiler's flags reach the link too.
        return f"gives the program an rpath ({rpath[0]}), which the release does not keep"
    return ""


def _source_date(value):
    # Leading zeros are refused: a shell reads 0100 as octal.
    if re.fullmatch(r"0|[1-9][0-9]{0,10}", value) and int(value) <= LATEST_TIME:
        return ""
    return ("is not a time the release can carry: seconds since 1970 in decimal digits, "
            f"no leading zero, at most {LATEST_TIME}")


def _archive(value):
    # apt names its lists by the address: they must fit a file name.
    if re.fullmatch(r"[a-z][a-z0-9+]*:\S+", value) and len(value) <= ARCHIVE_LONGEST \
            and not _text(value):
        return ""
    return ("is no archive address (http://deb.example.org/debian, file:/srv/debian, at most "
            f"{ARCHIVE_LONGEST} characters)")


def _seconds(value):
    if re.fullmatch(r"[1-9][0-9]{0,5}", value):
        return ""
    return "is not a count of seconds from 1 to 999999"


def _switch(value):
    return "" if value in ("", "0", "1") else "is neither 0 nor 1"


@dataclass(frozen=True)
class Input:
    """key: the device-file key ("" for a variable alone); variable: the
    variable ("" for a key alone); per_abi: VARIABLE_<suffix> names it for
    each triple (the suffix of its row in ABI_ROWS); takes: what the value is, for
    --help; check: "" when a value will do, else why not; help: one line."""
    key: str
    variable: str
    per_abi: bool
    takes: str
    check: Callable[[str], str]
    help: str

    def variables(self):
        if not self.variable:
            return ()
        if not self.per_abi:
            return (self.variable,)
        return tuple(f"{self.variable}_{abi.suffix}" for abi in ABI_ROWS) + (self.variable,)


INPUTS: Tuple[Input, ...] = (
    Input("triple", "", False, "TRIPLE", _triple,
          "the device's ABI and C library: "
          + ", ".join(f"{a.triple} ({a.name})" for a in ABI_ROWS)
          + f"; on the command line, the triples to build (default: {' '.join(DEFAULT_TRIPLES)})"),
    Input("device_library", "DEVICE_LIBRARY", True, "PATH or NAME", _text,
          "the device's support library: a path, or a name the cross linker finds "
          "(-lNAME, LDFLAGS's -L included); without it the release carries the stand-in, "
          "for emulated devices and tests only"),
    Input("cgi_library", "CGI_LIBRARY", True, "PATH or NAME", _text,
          "the CGI library with its main, the same way (default: ours)"),
    Input("sysroot", "CROSS_SYSROOT", False, "FOLDER", _text,
          "a device SDK's library root, holding the C library of its triple; nothing "
          "is fetched"),
    Input("tool_prefix", "CROSS_PREFIX", False, "PREFIX", _text,
          "the SDK's tool prefix (/sdk/bin/arm-linux-gnueabihf-)"),
    Input("debian_suite", "RELEASE_SUITES", False, "SUITE", _suites,
          "the Debian suite of the C library the device has; the variable: the suites to "
          "try, oldest first (default: buster bullseye bookworm)"),
    Input("compiler_flags", "COMPILER_FLAGS", True, "FLAGS", _compiler_flags,
          "extra flags for the compiler (-mtune=cortex-a9), recorded in MANIFEST and the "
          "bill of materials"),
    Input("", "LDFLAGS", False, "FLAGS", _ldflags,
          "flags for the build's links and for the linker that resolves a library name "
          "(-L/sdk/usr/lib); recorded, and no rpath"),
    Input("", "SOURCE_DATE_EPOCH", False, "SECONDS", _source_date,
          f"the time of every file: decimal seconds since 1970, no leading zero, at most "
          f"{LATEST_TIME} (default: the commit's)"),
    Input("", "DEBIAN_ARCHIVE", False, "URI", _archive,
          "the archive of the C library (default: the apt configuration's)"),
    Input("", "RELEASE_DIST", False, "FOLDER", _text,
          "where the release goes (default: dist/): missing, empty, or a release of this "
          "program and nothing else"),
    Input("", "RELEASE_WORK", False, "FOLDER", _text,
          "the build folder (default: build/release/): missing, empty, or this program's"),
    Input("", "XDG_CACHE_HOME", False, "FOLDER", _text,
          "where the C library's packages are kept (default: ~/.cache)"),
    Input("", "RELEASE_WAIT", False, "SECONDS", _seconds,
          "how long a run waits for another that holds its folders or cache before it "
          "gives up (default: 1800)"),
    Input("", "RELEASE_DEBUG", False, "0 or 1", _switch,
          "1: an error of the program itself shows Python's traceback"),
)
INPUTS_BY_KEY: Dict[str, Input] = {row.key: row for row in INPUTS if row.key}
INPUTS_BY_VARIABLE: Dict[str, Input] = {name: row for row in INPUTS for name in row.variables()}
# The variables that say what to build with, of which device files are the
# other way.
BUILD_WITH = tuple(row for row in INPUTS if row.key and row.variable
                   and row.key != "debian_suite")


def _wrapped(text):
    return textwrap.fill(text, 78, initial_indent=" " * 6, subsequent_indent=" " * 6)


def help_text():
    """The inputs, as --help lists them."""
    lines = ["device file keys (TOML, one file per device; relative paths are the file's):"]
    for row in INPUTS:
        if row.key:
            lines.append(f"  {row.key} = \"{row.takes}\"")
            lines.append(_wrapped(row.help))
    lines.append("")
    lines.append("environment variables, each optional (NAME_ARMEL, NAME_ARMHF, NAME_ARMEL_MUSL and "
                 "NAME_ARMHF_MUSL give one triple's):")
    for row in INPUTS:
        if row.variable:
            also = f" (device file: {row.key})" if row.key else ""
            lines.append(f"  {', '.join(row.variables())}={row.takes}{also}")
            lines.append(_wrapped(row.help))
    return "\n".join(lines)


def markdown_table():
    """docs/release.md's table of the inputs."""
    rows = ["| device file | variable | what |", "|---|---|---|"]
    for row in INPUTS:
        key = f"`{row.key}`" if row.key else ""
        variables = ", ".join(f"`{v}`" for v in row.variables())
        rows.append(f"| {key} | {variables} | {row.help} |")
    return "\n".join(rows) + "\n"
