"""The libraries and SDK a run is given, checked before anything is
fetched: each library resolved as the build's link would resolve it (the
cross linker's own --trace, LDFLAGS and the SDK's sysroot), each file it
stands for read once (a regular file, never waited on) and checked from
the bytes read: of the target's ABI, and, for the device library, defining
what the program and the helper module call. Those bytes are what the
build links, from the run's own copies, and what MANIFEST names. The
compiler of each target is checked to make code of its ABI; an SDK's
sysroot to hold a C library of its triple, its library files hashed before
the build and again after it."""
import hashlib
import os
import re
import shlex
import stat
from dataclasses import dataclass
from typing import Dict, List

from . import elf
from .errors import Failed, Refused
from .folders import digest_fd

# What the program (LIB_Get_IPC_int) and the helper module
# (LIB_Clean_End_Character, LIB_Get_DEV_Channel) call in the device library.
DEVICE_FUNCTIONS = ("LIB_Get_IPC_int", "LIB_Get_DEV_Channel", "LIB_Clean_End_Character")
# Where an SDK's sysroot keeps its C library, of each kind: glibc's
# libc.so.6; musl's libc.so, an ELF file (glibc's is a GNU ld script).
LIBC_PLACES = {
    "glibc": ("lib/libc.so.6", "usr/lib/libc.so.6", "lib/{triple}/libc.so.6",
              "usr/lib/{triple}/libc.so.6"),
    "musl": ("lib/libc.so", "usr/lib/libc.so", "lib/{triple}/libc.so", "usr/lib/{triple}/libc.so"),
}
# The folders of a sysroot whose files a link takes.
SYSROOT_LIBRARIES = ("lib", "usr/lib")
# A device or CGI library is some hundred KiB; a file far larger is none.
INPUT_LIMIT = 256 << 20


@dataclass
class InputFile:
    """A file of a library given, as it was read once: its name, where it
    was read from (for messages), its bytes and their sha256."""
    name: str
    source: str
    data: bytes

    @property
    def sha256(self):
        return hashlib.sha256(self.data).hexdigest()


def read_input(path, label):
    """The bytes of the file at PATH, read once: a regular file (a FIFO or
    device is never waited on) of at most INPUT_LIMIT bytes."""
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC)
    except OSError as error:
        raise Refused(f"{label} ({path}) cannot be read: {error.strerror}")
    with os.fdopen(fd, "rb") as f:
        st = os.fstat(fd)
        if not stat.S_ISREG(st.st_mode):
            raise Refused(f"{label} ({path}) is not a file")
        if st.st_size > INPUT_LIMIT:
            raise Refused(f"{label} ({path}) is larger than a library the release takes "
                          f"({st.st_size} bytes; at most {INPUT_LIMIT})")
        return f.read(INPUT_LIMIT + 1)


def link_name(value):
    """The library as a linker's -l name, for the helper module's package
    files: "dev" for the name dev and for .../libdev.so.1; a file of another
    name is taken whole (":name")."""
    if "/" not in value:
        return value
    m = re.fullmatch(r"lib(.+)\.(so(\..*)?|a)", os.path.basename(value))
    return m.group(1) if m else f":{os.path.basename(value)}"


def link_trace(runner, target, chain, inputs, probe_dir, ldflags):
    """The files the cross linker opens for INPUTS, as the build's link
    would (LDFLAGS, the SDK's sysroot), and its messages."""
    command = [chain.gcc, "-nostdlib", "-shared", "-o", os.path.join(probe_dir, "probe.so"),
               "-Wl,--trace"]
    if target.sysroot and target.sysroot != f"/usr/{target.triple}":
        command.append(f"--sysroot={target.sysroot}")
    command += shlex.split(ldflags) + inputs
    result = runner.run(command, apart=True)
    files = []
    if result.ok:
        for line in result.stdout.splitlines():
            line = line.strip()
            if line and os.path.isfile(line):
                files.append(os.path.realpath(line))
    return files, result.stderr


def check_compiler(runner, target, chain, probe_dir):
    """Refuses a compiler (CROSS_PREFIX, tool_prefix, with the compiler
    flags given) whose code is not of TARGET's ABI: linked, an empty
    program says which it makes."""
    probe = os.path.join(probe_dir, f"abi-{target.abi}.so")
    command = [chain.gcc, *shlex.split(target.compiler_flags), "-nostdlib", "-shared",
               "-x", "c", "/dev/null", "-o", probe]
    result = runner.run(command, apart=True)
    made = None
    if result.ok:
        with open(probe, "rb") as f:
            made = elf.read_elf(f.read())
    if made is None:
        first = (result.stderr.strip().splitlines() or [""])[0]
        raise Refused(f"the {target.triple} compiler {chain.gcc} cannot link an empty program"
                      + (f": {first}" if first else ""))
    if made.abi() != target.abi:
        flags = f" with {target.compiler_flags}" if target.compiler_flags else ""
        raise Refused(f"the {target.triple} compiler {chain.gcc}{flags} makes "
                      f"{made.words()} code, not {target.wanted()}")


def resolve_library(runner, target, chain, library, probe_dir, ldflags, device=False):
    """Reads what LIBRARY stands for, once, into library.inputs: the files
    the linker takes from it, each checked to be of TARGET's ABI (and, for
    the DEVICE library, to define DEVICE_FUNCTIONS); refuses, naming the
    library, anything else."""
    value, label = library.value, library.label
    if "/" in value:
        path = os.path.abspath(value)
        if not os.path.exists(path):
            where = "" if os.path.isabs(value) else f" (a relative path, from {os.getcwd()})"
            raise Refused(f"{label}={value}: no such file{where}")
        if not os.path.isfile(path):
            raise Refused(f"{label}={value} is not a file")
        roots = [os.path.realpath(path)]
    else:
        roots = None
    given = roots[0] if roots else None
    traced, messages = link_trace(runner, target, chain, roots or [f"-l{value}"], probe_dir,
                                  ldflags)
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
    library.link_name = link_name(value)
    # A GNU ld script stands for the files it names, which the linker's
    # trace lists after it.
    candidates = list(dict.fromkeys(roots + traced))
    library.inputs, library.thin = [], False
    defined = set()
    read = {}

    def read_once(path):
        if path not in read:
            read[path] = read_input(path, f"{label}={value}")
        return read[path]

    for path in candidates:
        try:
            what = elf.library_data(path, read_once(path), read_once)
        except OSError as error:
            raise Refused(f"{label}={value} ({path}) cannot be read: {error.strerror}")
        if what.script:
            continue
        shown = value if path == given else f"{value} ({path})"
        if what.abi not in (target.abi, "either"):
            raise Refused(f"{label}={shown} is {what.words}, not a library of "
                          f"{target.triple}: {target.wanted()}")
        other, sign = what.elf.c_library() if what.elf else ("", "")
        if other and other != target.libc:
            raise Refused(f"{label}={shown} is built for {other} ({sign}), "
                          f"not for {target.libc}, the C library of {target.triple}: give "
                          f"the device library of its {target.libc} SDK")
        thin = what.files != [path]
        library.thin = library.thin or thin
        library.inputs += [InputFile(os.path.basename(f), f, read_once(f)) for f in what.files]
        defined.update(what.defines)
    if not library.inputs:
        first = messages.strip().splitlines()[:1]
        raise Refused(f"{label}={value} is a GNU ld script naming nothing the "
                      f"{target.triple} linker finds" + (f": {first[0]}" if first else ""))
    names = [f.name for f in library.inputs]
    if len(set(names)) != len(names):
        twice = next(n for n in names if names.count(n) > 1)
        raise Refused(f"{label}={value} stands for two files named {twice}: the release "
                      "names each file it links by its name")
    missing = [name for name in DEVICE_FUNCTIONS if name not in defined] if device else []
    if missing:
        raise Refused(f"{label}={value} defines no {' nor '.join(missing)}, which the program "
                      f"and the helper module call: is it the device's support library?")


def write_inputs(runner, chain, library, folder_fd, folder_path):
    """Writes the files read for LIBRARY into the run's folder FOLDER_FD
    (at FOLDER_PATH, made for this library) and returns what the build
    links: each file's copy, or for a thin archive a regular archive of its
    members' copies, made by the target's own archiver."""
    for item in library.inputs:
        fd = os.open(item.name, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW
                     | os.O_CLOEXEC, 0o644, dir_fd=folder_fd)
        with os.fdopen(fd, "wb") as f:
            f.write(item.data)
    copies = [os.path.join(folder_path, item.name) for item in library.inputs]
    if not library.thin:
        return copies
    archive = os.path.join(folder_path, "linked", "lib" + (library.link_name.lstrip(":")
                                                            or "archive") + ".a")
    os.mkdir(os.path.dirname(archive), 0o755)
    runner.run([chain.ar, "rcsD", archive] + copies,
               f"the archive of {library.label}'s members could not be made")
    return [archive]


def check_sysroot(target):
    """Refuses an SDK sysroot that is not a folder holding a C library of
    TARGET's triple."""
    root, label = target.sysroot, target.sysroot_label
    if not root:
        return
    if not os.path.isdir(root):
        raise Refused(f"{label}={root} is not a folder" if os.path.lexists(root)
                      else f"{label}={root}: no such folder")
    found = sysroot_libc(root, target.triple, target.libc, label)
    if found is None:
        other = next(k for k in LIBC_PLACES if k != target.libc)
        theirs = sysroot_libc(root, target.triple, other, label)
        if theirs is not None:
            raise Refused(f"{label}={root} holds {other}'s C library ({theirs[0]}), not "
                          f"{target.libc}, the C library of {target.triple}")
        places = [p.format(triple=target.triple) for p in LIBC_PLACES[target.libc]]
        raise Refused(f"{label}={root} holds no C library of {target.triple}: no "
                      f"{' nor '.join(places)}")
    place, what = found
    if what.abi != target.abi:
        raise Refused(f"{label}={root} holds a C library of another ABI: {place} is "
                      f"{what.words}, not {target.wanted()}")
    loader = target.row.loader.lstrip("/")
    if target.libc == "musl" and not os.path.lexists(os.path.join(root, loader)):
        raise Refused(f"{label}={root} holds musl's {place} but not its loader "
                      f"{loader}, which the program asks for")


def sysroot_libc(root, triple, kind, label):
    """The first of the places of KIND's C library in the sysroot ROOT
    that holds an ELF file, as (place, LibraryFile); None where none does
    (glibc's libc.so, a GNU ld script, is no musl)."""
    for place in (p.format(triple=triple) for p in LIBC_PLACES[kind]):
        path = os.path.join(root, place)
        if not os.path.isfile(path):
            continue
        try:
            what = elf.library_file(path)
        except OSError as error:
            raise Refused(f"{label}={root}: {place} cannot be read ({error.strerror})")
        if what.elf is not None:
            return place, what
    return None


def sysroot_files(root) -> Dict[str, str]:
    """The sha256 of every file in the sysroot ROOT's library folders, by
    path, read by descriptor without following a link."""
    found = {}

    def visit(dir_fd, path):
        for entry in sorted(os.listdir(dir_fd)):
            try:
                st = os.stat(entry, dir_fd=dir_fd, follow_symlinks=False)
            except OSError:
                continue
            mode = os.O_RDONLY | os.O_NOFOLLOW | os.O_CLOEXEC | os.O_NONBLOCK
            if stat.S_ISDIR(st.st_mode):
                sub = os.open(entry, mode | os.O_DIRECTORY, dir_fd=dir_fd)
                try:
                    visit(sub, os.path.join(path, entry))
                finally:
                    os.close(sub)
            elif stat.S_ISREG(st.st_mode):
                fd = os.open(entry, mode, dir_fd=dir_fd)
                try:
                    found[os.path.join(path, entry)] = digest_fd(fd)
                finally:
                    os.close(fd)

    for folder in SYSROOT_LIBRARIES:
        top = os.path.realpath(os.path.join(root, folder))
        try:
            fd = os.open(top, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
        except OSError:
            continue
        try:
            visit(fd, top)
        finally:
            os.close(fd)
    return found


def check_sysroot_unchanged(label, root, before: Dict[str, str], taken: List[str]):
    """Fails the run when a file of the sysroot ROOT that the link took
    (TAKEN, real paths) is not what it was before the build (BEFORE, from
    sysroot_files), naming it."""
    real_root = os.path.realpath(root)
    for path in taken:
        if not path.startswith(real_root + "/"):
            continue
        try:
            fd = os.open(path, os.O_RDONLY | os.O_NOFOLLOW | os.O_CLOEXEC | os.O_NONBLOCK)
            try:
                now = digest_fd(fd)
            finally:
                os.close(fd)
        except OSError as error:
            raise Failed(f"{label}={root}: {path}, which the link took, cannot be read after "
                         f"the build ({error.strerror})")
        if before.get(path) != now:
            when = "was not there before the build" if path not in before else \
                "changed while the run built"
            raise Failed(f"{label}={root}: {path}, which the link took, {when}: the release "
                         "was not taken")
