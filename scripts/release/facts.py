"""The facts a run gathers and MANIFEST and the bill of materials are
written from, typed: gather.py and debian.py make them, render.py reads
them, and build/release/facts.json keeps them (as_json, from_json, which
reads every field the types name)."""
import dataclasses
import json
import sys
import typing
from dataclasses import dataclass, field
from typing import List, Optional


@dataclass
class Project:
    name: str
    version: str
    commit: Optional[str]      # None: neither a checkout nor a source archive
    commit_note: str           # " (with uncommitted changes)", or ""
    source_date: int


@dataclass
class Package:
    """A Debian package of the C library the release is built against."""
    name: str
    version: str
    arch: str
    sha256: str
    built_using: str
    distro: str                # debian-11
    licenses: str              # SPDX, or ""


@dataclass
class Libc:
    """Debian's C library (suite, distro, glibc or musl, packages), or an
    SDK's (sdk: where it was given)."""
    sdk: str = ""
    suite: str = ""
    distro: str = ""
    glibc: str = ""            # Debian's version of glibc: 2.31-9
    packages: List[Package] = field(default_factory=list)
    musl: str = ""             # Debian's version of musl: 1.2.3-1

    @property
    def kind(self):
        """glibc or musl; "" for an SDK's."""
        return "musl" if self.musl else "glibc" if self.glibc else ""

    @property
    def version(self):
        return self.musl or self.glibc


@dataclass
class MachinePackage:
    """A package of the build machine's."""
    name: str
    version: str
    arch: str
    distro: str


@dataclass
class Tool:
    role: str                  # compiler, linker, archiver
    command: str               # as named: arm-linux-gnueabihf-g++
    path: str                  # what ran, by its real path
    version: str
    line: str                  # the first line of its --version
    package: Optional[MachinePackage]
    licenses: str
    sha256: str = ""           # of what ran


@dataclass
class LinkedFile:
    name: str
    soname: str
    sha256: str


@dataclass
class LibraryFacts:
    role: str                  # device, cgi
    who: str                   # stand-in, ours, given
    files: List[LinkedFile]


@dataclass
class LinkedIn:
    """Code of the C library or of GCC's run time that a link copied into
    a program."""
    program: str
    origin: str                # glibc, libgcc, sdk-libc
    file: str
    members: List[str]
    sha256: str
    package: str


@dataclass
class Libgcc:
    version: str
    package: MachinePackage
    licenses: str


@dataclass
class ElfFacts:
    path: str
    size: int
    needed: List[str]
    newest: str                # GLIBC_2.4, or ""
    interpreter: str = ""      # /lib/ld-linux-armhf.so.3, or "" (a library)


@dataclass
class FileFacts:
    path: str
    sha256: str


@dataclass
class TargetFacts:
    triple: str
    abi: str
    libc: Libc
    tools: List[Tool]
    libraries: List[LibraryFacts]
    linked_in: List[LinkedIn]
    libgcc: Optional[Libgcc]
    elf: List[ElfFacts]
    files: List[FileFacts]     # every file of the tree
    compiler_flags: str = ""
    ldflags: str = ""
    c_library: str = "glibc"   # glibc or musl: the triple's


@dataclass
class Facts:
    project: Project
    targets: List[TargetFacts]


def as_json(facts):
    return json.dumps(dataclasses.asdict(facts), indent=2)


def _typed(kind, value):
    """VALUE, as JSON gave it, as a KIND: a dataclass from its fields, a
    list, an Optional, or a plain value."""
    origin = typing.get_origin(kind)
    if origin is typing.Union:
        inner = [k for k in typing.get_args(kind) if k is not type(None)][0]
        return None if value is None else _typed(inner, value)
    if origin is list:
        (inner,) = typing.get_args(kind)
        return [_typed(inner, item) for item in value]
    if dataclasses.is_dataclass(kind):
        hints = typing.get_type_hints(kind, vars(sys.modules[__name__]))
        return kind(**{f.name: _typed(hints[f.name], value[f.name])
                       for f in dataclasses.fields(kind) if f.name in value})
    return value


def from_json(text):
    """The facts as as_json wrote them."""
    return _typed(Facts, json.loads(text))
