"""The facts of a built release, read off the build folders, the link
maps, the tree and the build machine's packages. A Gatherer is one run's:
what it learns of the machine (a tool's path, a file's package) it keeps
for that run alone."""
import os
import re
import shutil

from . import elf as elfs
from .debian import license_by_hand
from .facts import (ElfFacts, FileFacts, LibraryFacts, Libgcc, LinkedFile, LinkedIn,
                    MachinePackage, TargetFacts, Tool)
from .folders import sha256_file
from .package import tree_files


def glibc_version(name):
    """(2, 4) for GLIBC_2.4."""
    return tuple(int(n) for n in name[len("GLIBC_"):].split(".") if n.isdigit())


class Gatherer:
    def __init__(self, runner, owners):
        """OWNERS: the package of each file of the unpacked C library; the
        build machine's are learnt as they are asked for."""
        self.runner = runner
        self.owners = dict(owners)
        self._said = {}

    def output(self, command):
        key = tuple(command)
        if key not in self._said:
            self._said[key] = self.runner.output(
                command, f"{command[0]} {' '.join(command[1:])} failed")
        return self._said[key]

    def libgcc_file(self, prefix):
        """The libgcc.a the cross compiler of PREFIX links."""
        return self.output([f"{prefix}gcc", "-print-libgcc-file-name"]).strip()

    @staticmethod
    def tool_path(command):
        """Where COMMAND is, its links followed."""
        return os.path.realpath(shutil.which(command) or command)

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
        with open("/etc/os-release", encoding="utf-8") as f:
            m = re.search(r'^VERSION_ID="?([0-9]+)', f.read(), re.M)
        release = m.group(1) if m else ""
        return MachinePackage(name, version, arch,
                              f"debian-{release}" if release else "debian")

    def linked_in(self, build, target, libc_root):
        """The objects and archive members of the C library and the GCC
        run time that the links copied into each program, from their maps."""
        gcc_dir = os.path.realpath(os.path.dirname(self.libgcc_file(target.prefix)))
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
                elif file.startswith(gcc_dir + "/"):
                    origin = "libgcc"
                else:
                    continue
                found.append(LinkedIn(program, origin, os.path.basename(file),
                                      sorted(set(members.get(file, []))), sha256_file(file),
                                      self.owning_package(file)))
        return found

    def tools(self, target):
        gcc_dir = os.path.dirname(self.libgcc_file(target.prefix))
        self.machine_packages([self.tool_path(f"{target.prefix}{tool}") for tool in ("g++", "ld")]
                              + [os.path.realpath(os.path.join(gcc_dir, name))
                                 for name in ("libgcc.a", "crtbegin.o", "crtend.o",
                                              "crtbeginS.o", "crtendS.o")])
        facts = []
        for role, tool in (("compiler", "g++"), ("binutils", "ld")):
            command = f"{target.prefix}{tool}"
            line = self.output([command, "--version"]).splitlines()[0]
            package = self.machine_package(self.tool_path(command))
            facts.append(Tool(role, os.path.basename(command), line.rsplit(" ", 1)[-1], line,
                              package, license_by_hand(package.name) if package else ""))
        return facts

    @staticmethod
    def libraries(target, build):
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
                    elf = elfs.read_elf(f.read(64 * 1024 * 1024))
                entries.append(LinkedFile(os.path.basename(path), elf.soname if elf else "",
                                          sha256_file(path)))
            facts.append(LibraryFacts(role, who, entries))
        return facts

    def libgcc(self, target):
        version = self.output([f"{target.prefix}gcc", "-dumpfullversion"]).strip()
        package = self.machine_package(self.libgcc_file(target.prefix))
        if package is None:
            return None
        return Libgcc(version, package, license_by_hand(package.name))

    @staticmethod
    def elves(root, triple, files):
        """Size, needs and newest GLIBC version of each ELF file of the tree."""
        found = []
        for item in files:
            if item.path.endswith(".cgi") or ".so" in os.path.basename(item.path):
                with open(os.path.join(root, item.path), "rb") as f:
                    data = f.read()
                elf = elfs.read_elf(data)
                found.append(ElfFacts(f"{triple}/{item.path}", len(data), elf.needed,
                                      elf.newest_glibc()))
        return found

    def target(self, plan, target, build, tree, libc, libc_root):
        root = os.path.join(tree, target.triple)
        files = [FileFacts(p, sha256_file(os.path.join(root, p))) for p in tree_files(root)]
        return TargetFacts(
            triple=target.triple, abi=target.abi, libc=libc, tools=self.tools(target),
            libraries=self.libraries(target, build),
            linked_in=self.linked_in(build, target, libc_root),
            libgcc=self.libgcc(target), elf=self.elves(root, target.triple, files),
            files=files, compiler_flags=target.compiler_flags, ldflags=plan.ldflags)
