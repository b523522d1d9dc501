"""What the verify phase reads off a musl triple's programs beside their
facts: nothing of glibc's in them (no glibc library, loader or symbol
version named), and every symbol they take at run time defined by the
musl libc.so they were built against, or by each other (the program by
the device library, the device library by the program's exports)."""
import os
import re
from typing import Dict, List, Optional

from . import elf as elfs
from .libraries import sysroot_libc

# What only a file built for glibc names.
GLIBC_NAMES = re.compile(rb"GLIBC_[0-9][0-9.]*|libc\.so\.6|ld-linux[-.a-z0-9]*\.so[.0-9]*")


def musl_libc(target, libc_root) -> Optional[str]:
    """The musl libc.so the target was built against: Debian's, unpacked
    in LIBC_ROOT, or the SDK sysroot's that its check found."""
    if not target.sysroot:
        return os.path.join(libc_root, "lib", target.triple, "libc.so")
    found = sysroot_libc(target.sysroot, target.triple, "musl", target.sysroot_label)
    return os.path.join(target.sysroot, found[0]) if found else None


def musl_problems(triple, files: Dict[str, bytes], libc: Optional[bytes]) -> List[str]:
    """Why FILES (the program and the device library's shared objects, by
    path as messages name them) will not run on musl: glibc's names in
    them, or symbols that LIBC (musl's libc.so) and they do not define."""
    problems = []
    read = {path: elfs.read_elf(data) for path, data in files.items()}
    libc_elf = elfs.read_elf(libc) if libc else None
    if libc_elf is None:
        return [f"{triple}: no musl libc.so to check the programs' symbols against"]
    defined = set(libc_elf.defines)
    for made in read.values():
        if made:
            defined.update(made.defines)
    for path, data in files.items():
        name = GLIBC_NAMES.search(data)
        if name:
            problems.append(f"{path} names {name.group(0).decode()}, of glibc, on musl")
        made = read[path]
        missing = sorted(set(made.takes) - defined) if made else []
        if missing:
            problems.append(f"{path} takes {', '.join(missing[:5])}"
                            f"{' and more' if len(missing) > 5 else ''}, which musl's libc.so "
                            "does not define")
    return problems


def release_problems(targets, tree, libc_root) -> List[str]:
    """What keeps each musl triple's program or device library (the stand-in
    in the tree, or the files given) off musl."""
    problems = []
    for target in targets:
        if target.libc != "musl":
            continue
        root = os.path.join(tree, target.triple)
        files = {}
        for top, _, names in sorted(os.walk(root)):
            for name in sorted(names):
                if name.endswith(".cgi") or ".so" in name:
                    path = os.path.join(top, name)
                    with open(path, "rb") as f:
                        files[os.path.relpath(path, tree)] = f.read()
        if target.device:
            files.update({f"{target.device.label} ({item.source})": item.data
                          for item in target.device.inputs if item.data[:4] == b"\x7fELF"})
        libc = musl_libc(target, libc_root)
        data = None
        if libc:
            with open(libc, "rb") as f:
                data = f.read()
        problems += musl_problems(target.triple, files, data)
    return problems
