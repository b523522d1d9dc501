"""The facts of a built release, read off the build folders, the link
maps, the tree, the inputs as read and the build machine's packages. A
Gatherer is one run's: what it learns of the machine (a file's package)
it keeps for that run alone."""
import os
import re

from . import elf as elfs
from .debian import license_by_hand
from .facts import (ElfFacts, FileFacts, LibraryFacts, Libgcc, LinkedFile, LinkedIn,
                    MachinePackage, TargetFacts, Tool)
from .folders import sha256_file
from .package import tree_files

# What each role's tool is, of a target's toolchain, and its name.
TOOL_ROLES = (("compiler", "gxx", "g++"), ("linker", "ld", "ld"), ("archiver", "ar", "ar"))
# The stand-ins the build makes, by role, where no library was given.
OURS = (("device", ["standin/device_library/libdevice_standin.so"]),
        ("cgi", ["standin/cgi_library/libcgi_library_main.a",
                 "standin/cgi_library/libcgi_library.a"]))


def glibc_version(name):
    """(2, 4) for GLIBC_2.4."""
    return tuple(int(n) for n in name[len("GLIBC_"):].split(".") if n.isdigit())


def link_maps(build):
    """Each link map of a build, by the program it made."""
    maps = {}
    for program, where in (("sc_ready.cgi", "cgi"),
                           ("libdevice_standin.so", "standin/device_library")):
        path = os.path.join(build, where, "link.map")
        if os.path.isfile(path):
            with open(path, encoding="utf-8", errors="replace") as f:
                maps[program] = f.read()
    return maps


def map_inputs(text):
    """What a link map says the link took, by real path: the objects it
    loaded and the archives it pulled members from (with those members),
    and every file it loaded."""
    members = {}
    for archive, member in re.findall(r"^(/\S+\.a)\((\S+?)\)$", text, re.M):
        members.setdefault(os.path.realpath(archive), []).append(member)
    loaded = [os.path.realpath(p) for p in re.findall(r"^LOAD (/\S+)$", text, re.M)]
    copied = [p for p in loaded if p.endswith(".o")] + list(members)
    return list(dict.fromkeys(copied)), members, list(dict.fromkeys(loaded + list(members)))


def machine_distro(path="/etc/os-release"):
    """debian-12 for the build machine's Debian 12."""
    with open(path, encoding="utf-8") as f:
        m = re.search(r'^VERSION_ID="?([0-9]+)', f.read(), re.M)
    return f"debian-{m.group(1)}" if m else "debian"


class Gatherer:
    def __init__(self, runner, owners, distro=None):
        """OWNERS: the package of each file of the unpacked C library; the
        build machine's are learnt as they are asked for. DISTRO: the build
        machine's (machine_distro)."""
        self.runner = runner
        self.owners = dict(owners)
        self.distro = distro or machine_distro()
        self._said = {}

    def output(self, command):
        key = tuple(command)
        if key not in self._said:
            self._said[key] = self.runner.output(
                command, f"{command[0]} {' '.join(command[1:])} failed")
        return self._said[key]

    def libgcc_file(self, target):
        """The libgcc.a the target's cross compiler links."""
        return self.output([target.toolchain.gcc, "-print-libgcc-file-name"]).strip()

    def machine_packages(self, paths):
        """Learns which of the build machine's packages holds each of PATHS
        (one look-up for all: dpkg reads its whole database each time)."""
        paths = [p for p in paths if p not in self.owners]
        if not paths:
            return
        result = self.runner.run(["dpkg", "-S"] + paths, apart=True)
        for line in result.stdout.splitlines():
            name, _, path = line.partition(": ")
            if path in paths and "," not in name:
                self.owners[path] = name.strip()
        for path in paths:
            self.owners.setdefault(path, "")

    def owning_package(self, path):
        """The Debian package that holds PATH: one of the unpacked C
        library's, or the build machine's, or ""."""
        if path not in self.owners:
            self.machine_packages([path])
        return self.owners.get(path, "")

    def machine_package(self, path):
        """The build machine's package that holds PATH, or None."""
        name = self.owning_package(os.path.realpath(path))
        if not name:
            return None
        version, arch = self.output(["dpkg-query", "-W", "-f=${Version} ${Architecture}",
                                     name]).split()
        return MachinePackage(name, version, arch, self.distro)

    def linked_in(self, build, target, libc_root):
        """The objects and archive members of the C library and the GCC
        run time that the links copied into each program, from their maps."""
        gcc_dir = os.path.realpath(os.path.dirname(self.libgcc_file(target)))
        libc_dir = os.path.realpath(target.sysroot or libc_root)
        found = []
        for program, text in link_maps(build).items():
            if program != "sc_ready.cgi" and target.device:
                continue
            files, members, _ = map_inputs(text)
            for file in files:
                if file.startswith(libc_dir + "/"):
                    # An SDK's C library is said as the SDK's.
                    origin = "sdk-libc" if target.sysroot else target.libc
                elif file.startswith(gcc_dir + "/"):
                    origin = "libgcc"
                else:
                    continue
                found.append(LinkedIn(program, origin, os.path.basename(file),
                                      sorted(set(members.get(file, []))), sha256_file(file),
                                      self.owning_package(file)))
        return found

    def tools(self, target):
        chain = target.toolchain
        reals = {role: os.path.realpath(getattr(chain, attr)) for role, attr, _ in TOOL_ROLES}
        self.machine_packages(list(reals.values()))
        facts = []
        for role, attr, name in TOOL_ROLES:
            line = self.output([getattr(chain, attr), "--version"]).splitlines()[0]
            package = None if chain.sdk else self.machine_package(reals[role])
            facts.append(Tool(role, os.path.basename(chain.prefix) + name, reals[role],
                              line.rsplit(" ", 1)[-1], line, package,
                              license_by_hand(package.name) if package else "",
                              sha256_file(reals[role])))
        return facts

    @staticmethod
    def libraries(target, build):
        """The device and CGI libraries linked: the files read once, as the
        build linked them, or the stand-ins it made."""
        facts = []
        for role, ours in OURS:
            library = target.device if role == "device" else target.cgi
            entries = []
            if library:
                for item in library.inputs:
                    made = elfs.read_elf(item.data)
                    entries.append(LinkedFile(item.name, made.soname if made else "",
                                              item.sha256))
                who = "given"
            else:
                for rel in ours:
                    path = os.path.join(build, rel)
                    with open(path, "rb") as f:
                        made = elfs.read_elf(f.read(64 * 1024 * 1024))
                    entries.append(LinkedFile(os.path.basename(path), made.soname if made else "",
                                              sha256_file(path)))
                who = "stand-in" if role == "device" else "ours"
            facts.append(LibraryFacts(role, who, entries))
        return facts

    def libgcc(self, target):
        version = self.output([target.toolchain.gcc, "-dumpfullversion"]).strip()
        package = self.machine_package(self.libgcc_file(target))
        if package is None:
            return None
        return Libgcc(version, package, license_by_hand(package.name))

    @staticmethod
    def elves(root, triple, files):
        """Size, interpreter, needs and newest GLIBC version of each ELF file
        of the tree."""
        found = []
        for item in files:
            if item.path.endswith(".cgi") or ".so" in os.path.basename(item.path):
                with open(os.path.join(root, item.path), "rb") as f:
                    data = f.read()
                made = elfs.read_elf(data)
                found.append(ElfFacts(f"{triple}/{item.path}", len(data), made.needed,
                                      made.newest_glibc(), made.interpreter))
        return found

    def target(self, plan, target, build, tree, libc, libc_root):
        root = os.path.join(tree, target.triple)
        files = [FileFacts(p, sha256_file(os.path.join(root, p))) for p in tree_files(root)]
        return TargetFacts(
            triple=target.triple, abi=target.abi, libc=libc, tools=self.tools(target),
            libraries=self.libraries(target, build),
            linked_in=self.linked_in(build, target, libc_root),
            libgcc=self.libgcc(target), elf=self.elves(root, target.triple, files),
            files=files, compiler_flags=target.compiler_flags, ldflags=plan.ldflags,
            c_library=target.libc)


def built_rpaths(build):
    """The rpaths of the programs the build linked, by program: none is
    CMake's in a release build, so any came from the flags (COMPILER_FLAGS,
    LDFLAGS, a response file)."""
    found = {}
    for rel in ("cgi/sc_ready.cgi", "standin/device_library/libdevice_standin.so"):
        path = os.path.join(build, rel)
        if os.path.isfile(path):
            with open(path, "rb") as f:
                made = elfs.read_elf(f.read())
            if made and made.rpath:
                found[os.path.basename(rel)] = made.rpath
    return found


def taken_files(build):
    """Every file the build's links took (real paths), from their maps."""
    taken = []
    for text in link_maps(build).values():
        taken += map_inputs(text)[2]
    return list(dict.fromkeys(taken))
