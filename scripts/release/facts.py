"""The facts a run gathers and MANIFEST and the bill of materials are
written from, typed: gather.py and debian.py make them, render.py reads
them, and build/release/facts.json keeps them (as_json, from_json)."""
import dataclasses
import json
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
    """Debian's C library (suite, distro, glibc, packages), or an SDK's (sdk:
    where it was given)."""
    sdk: str = ""
    suite: str = ""
    distro: str = ""
    glibc: str = ""            # Debian's version of glibc: 2.31-9
    packages: List[Package] = field(default_factory=list)


@dataclass
class MachinePackage:
    """A package of the build machine's."""
    name: str
    version: str
    arch: str
    distro: str


@dataclass
class Tool:
    role: str                  # compiler, binutils
    command: str
    version: str
    line: str                  # the first line of its --version
    package: Optional[MachinePackage]
    licenses: str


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


@dataclass
class Facts:
    project: Project
    targets: List[TargetFacts]


def as_json(facts):
    return json.dumps(dataclasses.asdict(facts), indent=2)


def _machine(d):
    return MachinePackage(**d) if d else None


def from_json(text):
    """The facts as as_json wrote them."""
    d = json.loads(text)
    targets = []
    for t in d["targets"]:
        libc = dict(t["libc"])
        libc["packages"] = [Package(**p) for p in libc.get("packages", [])]
        targets.append(TargetFacts(
            triple=t["triple"], abi=t["abi"], libc=Libc(**libc),
            tools=[Tool(**dict(x, package=_machine(x["package"]))) for x in t["tools"]],
            libraries=[LibraryFacts(x["role"], x["who"], [LinkedFile(**f) for f in x["files"]])
                       for x in t["libraries"]],
            linked_in=[LinkedIn(**x) for x in t["linked_in"]],
            libgcc=(Libgcc(t["libgcc"]["version"], _machine(t["libgcc"]["package"]),
                           t["libgcc"]["licenses"]) if t["libgcc"] else None),
            elf=[ElfFacts(**x) for x in t["elf"]],
            files=[FileFacts(**x) for x in t["files"]],
            compiler_flags=t.get("compiler_flags", ""), ldflags=t.get("ldflags", "")))
    return Facts(Project(**d["project"]), targets)
