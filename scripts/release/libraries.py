"""The libraries and SDK a run is given, checked before anything is
fetched: each library resolved as the build's link would resolve it (the
cross linker's own --trace, LDFLAGS and the SDK's sysroot), each file it
stands for of the target's ABI, the device library defining what the
program and the helper module call, and an SDK's sysroot holding a C
library of its triple."""
import os
import re
import shlex

from . import elf
from .errors import Refused

# What the program (LIB_Get_IPC_int) and the helper module
# (LIB_Clean_End_Character, LIB_Get_DEV_Channel) call in the device library.
DEVICE_FUNCTIONS = ("LIB_Get_IPC_int", "LIB_Get_DEV_Channel", "LIB_Clean_End_Character")
# Where an SDK's sysroot keeps its C library.
LIBC_PLACES = ("lib/libc.so.6", "usr/lib/libc.so.6", "lib/{triple}/libc.so.6",
               "usr/lib/{triple}/libc.so.6")


def link_trace(runner, target, inputs, probe_dir, ldflags):
    """The files the cross linker opens for INPUTS, as the build's link
    would (LDFLAGS, the SDK's sysroot), and its messages."""
    command = [f"{target.prefix}gcc", "-nostdlib", "-shared", "-o",
               os.path.join(probe_dir, "probe.so"), "-Wl,--trace"]
    if target.sysroot and target.sysroot != f"/usr/{target.triple}":
        command.append(f"--sysroot={target.sysroot}")
    command += shlex.split(ldflags) + inputs
    result = runner.run(command, apart=True)
    if result.missing:
        raise Refused(f"no {target.prefix}gcc: the {target.triple} cross compiler is "
                      "not installed (or CROSS_PREFIX / tool_prefix names none)")
    files = []
    if result.ok:
        for line in result.stdout.splitlines():
            line = line.strip()
            if line and os.path.isfile(line):
                files.append(os.path.realpath(line))
    return files, result.stderr


def resolve_library(runner, target, library, probe_dir, ldflags, device=False):
    """Sets what the build gets for LIBRARY and the files the linker takes
    from it, each checked to be of TARGET's ABI (and, for the DEVICE
    library, to define DEVICE_FUNCTIONS); refuses, naming the library,
    anything else."""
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
    traced, messages = link_trace(runner, target,
                                  [library.build_arg] if roots else [f"-l{value}"],
                                  probe_dir, ldflags)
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
    defined = set()
    for path in candidates:
        try:
            what = elf.library_file(path)
        except OSError as error:
            raise Refused(f"{label}={value} ({path}) cannot be read: {error.strerror}")
        if what.script:
            continue
        if what.abi != target.abi:
            shown = value if path in (library.build_arg, value) else f"{value} ({path})"
            raise Refused(f"{label}={shown} is {what.words}, not a library of "
                          f"{target.triple}: {target.wanted()}")
        library.files += [os.path.realpath(f) for f in what.files]
        defined.update(what.defines)
    if not library.files:
        first = messages.strip().splitlines()[:1]
        raise Refused(f"{label}={value} is a GNU ld script naming nothing the "
                      f"{target.triple} linker finds" + (f": {first[0]}" if first else ""))
    missing = [name for name in DEVICE_FUNCTIONS if name not in defined] if device else []
    if missing:
        raise Refused(f"{label}={value} defines no {' nor '.join(missing)}, which the program "
                      f"and the helper module call: is it the device's support library?")


def check_sysroot(target):
    """Refuses an SDK sysroot that is not a folder holding a C library of
    TARGET's triple."""
    root, label = target.sysroot, target.sysroot_label
    if not root:
        return
    if not os.path.isdir(root):
        raise Refused(f"{label}={root} is not a folder" if os.path.lexists(root)
                      else f"{label}={root}: no such folder")
    places = [p.format(triple=target.triple) for p in LIBC_PLACES]
    for place in places:
        path = os.path.join(root, place)
        if not os.path.isfile(path):
            continue
        try:
            what = elf.library_file(path)
        except OSError as error:
            raise Refused(f"{label}={root}: {place} cannot be read ({error.strerror})")
        if what.abi != target.abi:
            raise Refused(f"{label}={root} holds a C library of another ABI: {place} is "
                          f"{what.words}, not {target.wanted()}")
        return
    raise Refused(f"{label}={root} holds no C library of {target.triple}: no "
                  f"{' nor '.join(places)}")
