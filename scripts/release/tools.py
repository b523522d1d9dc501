"""The environment the run makes for its tools, and the tools themselves,
each found by absolute path.

Tools run with PATH the system's own folders (SYSTEM_PATH, each walked and
checked as any trusted path is), HOME and TMPDIR folders of the run's own
in RELEASE_WORK, LC_ALL=C and the caller's proxies, nothing else: no
folder, configuration or temporary file of the caller's, or of anyone
else, reaches git, apt, gpgv, the compiler or the linker.

A target's compiler, linker and archiver are found by absolute path: an
SDK's where tool_prefix names its folder, else Debian's cross tools on
that PATH, each of which, and each program the compiler runs (cc1plus,
as, collect2, ld), must be as its Debian package installed it (dpkg's
own md5sums): a wrapper or a tool put there by hand is refused.

    env = environment(SYSTEM, "/w/home", "/w/tmp", os.environ)
    chain = find_toolchain(target, runner)      # Toolchain: absolute paths
"""
import os
import re
import stat
from dataclasses import dataclass, field
from typing import Dict, List, Mapping

from .errors import Refused
from .folders import sha256_file
from .trust import MOST_LINKS, trusted_file, walk

SYSTEM_PATH = ("/usr/sbin", "/usr/bin", "/sbin", "/bin")
# What the caller may say of the network: apt reaches its archive through
# these.
PROXIES = ("http_proxy", "https_proxy", "no_proxy", "HTTP_PROXY", "HTTPS_PROXY", "NO_PROXY")
DPKG_INFO = "/var/lib/dpkg/info"
# The programs the compiler driver runs, which make the code as much as it.
COMPILER_PROGRAMS = ("cc1", "cc1plus", "collect2", "as", "ld")


def system_path(folders=SYSTEM_PATH, euid=None):
    """The tools' PATH: each of FOLDERS as the walk reaches it (links
    resolved, each folder checked), missing ones left out, each once."""
    found = []
    for folder in folders:
        walked = walk(folder, f"the tools' folder {folder}", euid=euid, own=False)
        walked.close()
        if walked.fd is None and not os.path.isdir(walked.path):
            continue
        if walked.path not in found:
            found.append(walked.path)
    return ":".join(found)


def environment(path, home, tmpdir, caller: Mapping[str, str]) -> Dict[str, str]:
    """What every tool of the run sees."""
    env = {"PATH": path, "LC_ALL": "C"}
    if home:
        env["HOME"] = home
    if tmpdir:
        env["TMPDIR"] = tmpdir
    env.update({name: caller[name] for name in PROXIES if name in caller})
    return env


def resolve_file(path, what, euid=None):
    """PATH, an absolute path, as the walk reaches it: the folder of each
    link on the way walked and checked, the file at the end one no other
    user can change. Returns its real path, or None where there is none."""
    for _ in range(MOST_LINKS):
        folder = walk(os.path.dirname(path), f"{what}: {os.path.dirname(path)}", euid=euid,
                      own=False)
        try:
            if folder.fd is None:
                return None
            name = os.path.basename(path)
            try:
                st = os.stat(name, dir_fd=folder.fd, follow_symlinks=False)
            except OSError:
                return None
            if stat.S_ISLNK(st.st_mode):
                target = os.readlink(name, dir_fd=folder.fd)
                path = os.path.normpath(os.path.join(folder.path, target))
                continue
            os.close(trusted_file(folder.fd, name, os.path.join(folder.path, name), euid))
            return os.path.join(folder.path, name)
        finally:
            folder.close()
    raise Refused(f"{what}: more than {MOST_LINKS} links from {path}")


def find_program(name, path, what="", euid=None):
    """The program NAME by absolute path: NAME itself when it holds a
    folder, else in the first of PATH's folders that has it; each folder
    and link on the way checked, the file one no other user can change.
    Returns (the path as found, its real path)."""
    what = what or name
    if "/" in name:
        if not name.startswith("/"):
            raise Refused(f"{what}: {name} is not an absolute path")
        candidates = [name]
    else:
        candidates = [os.path.join(folder, name) for folder in path.split(":") if folder]
    for candidate in candidates:
        real = resolve_file(candidate, what, euid)
        if real is not None and os.stat(real).st_mode & 0o111:
            return candidate, real
    raise Refused(f"{what}: no {name} on the release's PATH ({path})" if "/" not in name
                  else f"{what}: no {name}")


def packaged(runner, paths) -> Dict[str, str]:
    """The Debian package of each of PATHS (real paths) that dpkg names,
    one look-up for all."""
    result = runner.run(["dpkg", "-S"] + list(paths), apart=True)
    owners = {}
    for line in result.stdout.splitlines():
        name, _, path = line.partition(": ")
        if path in paths and "," not in name:
            owners[path] = name.strip()
    return owners


def package_md5(package, dpkg_info=DPKG_INFO):
    """The md5sums dpkg keeps of PACKAGE's files, by absolute path."""
    sums = {}
    base = package.split(":")[0]
    for name in (f"{package}.md5sums", f"{base}.md5sums"):
        path = os.path.join(dpkg_info, name)
        if os.path.isfile(path):
            with open(path, encoding="utf-8", errors="surrogateescape") as f:
                for line in f:
                    digest, _, rel = line.rstrip("\n").partition("  ")
                    sums["/" + rel] = digest
            break
    return sums


def as_installed(runner, paths, what, dpkg_info=DPKG_INFO):
    """Refuses any of PATHS (real paths) that no Debian package holds, or
    whose bytes are not those its package installed; returns each one's
    package."""
    owners = packaged(runner, paths)
    for path in paths:
        package = owners.get(path)
        if not package:
            raise Refused(f"{what}: {path} is in no Debian package (a wrapper, or a tool put "
                          "there by hand), so the release cannot say what built it: use the "
                          "cross tools of Debian's packages, or name an SDK's by CROSS_PREFIX")
        expected = package_md5(package, dpkg_info).get(path)
        if expected is None:
            # dpkg keeps no sums of some links' targets; usrmerge moves
            # files under /usr.
            alias = re.sub(r"^/usr(?=/(bin|sbin|lib)/)", "", path)
            expected = package_md5(package, dpkg_info).get(alias)
        if expected is not None and expected != sha256_file(path, algorithm="md5"):
            raise Refused(f"{what}: {path} is not as {package} installed it (its md5 is not "
                          "dpkg's), so the release cannot say what built it")
    return owners


@dataclass
class Toolchain:
    """A target's tools by absolute path, as found (the compiler driver
    that CMake runs) and as they are (their real paths); SDK: they are an
    SDK's, of no package; PROGRAMS: the real paths of what the compiler
    runs."""
    prefix: str
    gcc: str
    gxx: str
    ld: str
    ar: str
    ranlib: str
    strip: str
    sdk: bool
    programs: List[str] = field(default_factory=list)
    packages: Dict[str, str] = field(default_factory=dict)


def find_toolchain(target, runner, path, euid=None, dpkg_info=DPKG_INFO) -> Toolchain:
    """The tools of TARGET: an SDK's when its tool_prefix names a folder,
    else Debian's cross tools of its triple on PATH."""
    prefix = target.prefix
    what = f"the {target.triple} tools"
    sdk = "/" in prefix
    found = {tool: find_program(prefix + tool, path, what, euid)
             for tool in ("gcc", "g++", "ar", "ranlib", "strip")}
    gcc = found["gcc"][0]
    programs = []
    for program in COMPILER_PROGRAMS:
        said = runner.run([gcc, f"-print-prog-name={program}"], apart=True)
        if said.missing:
            raise Refused(f"{what}: {gcc} cannot be run ({said.stderr})")
        named = said.stdout.strip()
        real = resolve_file(named, what, euid) if said.ok and named.startswith("/") else None
        if real is not None:
            programs.append(real)
        elif program == "ld":
            raise Refused(f"{what}: {gcc} names no linker of its own")
    packages = {}
    if not sdk:
        reals = sorted({real for _, real in found.values()} | set(programs))
        packages = as_installed(runner, reals, what, dpkg_info)
    return Toolchain(os.path.join(os.path.dirname(gcc), os.path.basename(prefix)), gcc,
                     found["g++"][0], programs[-1], found["ar"][0], found["ranlib"][0],
                     found["strip"][0], sdk, programs, packages)
