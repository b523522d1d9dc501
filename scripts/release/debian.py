"""The C library the release is built against: for a glibc triple
Debian's cross packages of glibc, for a musl triple Debian's musl and
musl-dev of the ABI, of the oldest suite that has them, fetched through
the user's cache (cache.py), checked there and unpacked from the
descriptors checked into one root of the run's own; and what their
copyright files say of their licenses."""
import os
import re
from dataclasses import dataclass
from typing import Dict, List, Tuple

from .cache import SuiteCache
from .errors import Failed
from .facts import Libc, Package
from .runner import say
from .trust import Folder

# The packages of each C library; "name:arch" is a package of that Debian
# architecture, the rest are cross packages, of every architecture.
LIBC_PACKAGES = {
    "glibc": ("libc6-dev-{abi}-cross", "libc6-{abi}-cross", "linux-libc-dev-{abi}-cross"),
    "musl": ("musl-dev:{abi}", "musl:{abi}"),
}
# Licenses where a package's copyright file is not in Debian's
# machine-readable format (glibc's, GCC's and binutils' are not): SPDX.
LICENSES_BY_HAND = (
    (r"libc6(-dev)?-(armel|armhf)-cross", "LGPL-2.1-or-later"),
    (r"libgcc-[0-9]+-dev-(armel|armhf)-cross", "GPL-3.0-or-later WITH GCC-exception-3.1"),
    (r"(g\+\+|gcc)-[0-9]+-arm-linux-gnueabi(hf)?", "GPL-3.0-or-later"),
    (r"binutils-arm-linux-gnueabi(hf)?", "GPL-3.0-or-later"),
)
# Debian's short license names as SPDX ids.
SPDX = {"GPL-2": "GPL-2.0-only", "GPL-2+": "GPL-2.0-or-later", "GPL-3": "GPL-3.0-only",
        "GPL-3+": "GPL-3.0-or-later", "LGPL-2": "LGPL-2.0-only", "LGPL-2+": "LGPL-2.0-or-later",
        "LGPL-2.1": "LGPL-2.1-only", "LGPL-2.1+": "LGPL-2.1-or-later",
        "LGPL-3": "LGPL-3.0-only", "LGPL-3+": "LGPL-3.0-or-later", "Expat": "MIT",
        "MIT": "MIT", "X11": "X11", "BSD-2-clause": "BSD-2-Clause",
        "BSD-3-clause": "BSD-3-Clause", "ISC": "ISC", "Zlib": "Zlib"}
COPYRIGHT_FORMAT = "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/"


def archive_uri(plan, runner):
    if plan.archive:
        return plan.archive
    targets = runner.run(["apt-get", "indextargets", "--format", "$(URI)",
                          "Created-By: Packages"],
                         "apt-get could not read the apt configuration", apart=True).stdout.split()
    for uri in targets:
        if "/dists/" in uri and not re.search(r"-(security|updates|backports)/", uri):
            return uri.split("/dists/")[0]
    raise Failed("no Debian archive in the apt configuration: set DEBIAN_ARCHIVE")


def copyright_licenses(text, package):
    """PACKAGE's licenses as an SPDX expression, from TEXT, its copyright
    file: in Debian's machine-readable format, the license of its
    "Files: *"; else from the table kept by hand; else none."""
    if text.startswith(COPYRIGHT_FORMAT):
        m = re.search(r"^Files: \*[ \t]*\n(?:[^\n]+\n)*?License: ([^\n]+)", text, re.M)
        if m:
            words = m.group(1).split(" or ")
            return " OR ".join(SPDX.get(w.strip(), f"LicenseRef-Debian-{w.strip()}")
                               for w in words)
    return license_by_hand(package)


def license_by_hand(package):
    """The package's licenses from LICENSES_BY_HAND, or ""."""
    return next((e for p, e in LICENSES_BY_HAND if re.fullmatch(p, package)), "")


def read_copyright(root, package):
    path = os.path.join(root, "usr", "share", "doc", package, "copyright")
    if not os.path.isfile(path):
        return ""
    with open(path, encoding="utf-8", errors="replace") as f:
        return f.read()


@dataclass
class CLibrary:
    """What fetch_c_library made: each triple's C library, the root it is
    unpacked in, and the package of each file unpacked there."""
    libc: Dict[str, Libc]
    root: str
    owners: Dict[str, str]


def fetch_c_library(plan, runner, cache: Folder, root: Folder) -> CLibrary:
    """Unpacks the C library packages of each target's suite (the oldest of
    its suites that has them all, for all the targets of one C library)
    into ROOT, a fresh folder of the run's own, from the user's cache
    CACHE."""
    facts: Dict[str, Libc] = {}
    owners: Dict[str, str] = {}
    groups: Dict[Tuple[str, Tuple[str, ...]], List] = {}
    for target in plan.targets:
        if target.sysroot:
            facts[target.triple] = Libc(sdk=target.sysroot_label)
        else:
            groups.setdefault((target.libc, tuple(target.suites)), []).append(target)
    archive = archive_uri(plan, runner) if groups else ""
    for (libc, suites), group in sorted(groups.items()):
        wanted = [(t, n.format(abi=t.abi)) for t in group for n in LIBC_PACKAGES[libc]]
        names = [n for _, n in wanted]
        for candidate in suites:
            suite = SuiteCache(cache, archive, candidate, runner, plan.wait)
            try:
                found = suite.packages(names)
                distro = suite.distro if found else ""
            finally:
                suite.close()
            if found:
                break
        else:
            what = "ARM cross C libraries" if libc == "glibc" else \
                f"musl packages ({' '.join(names)})"
            raise Failed(f"no suite of {' '.join(suites)} offers the {what}; "
                         f"apt's messages are in {runner.log_path}")
        packages = []
        try:
            for entry, fd in found:
                listed = runner.run(["dpkg-deb", "-X", f"/dev/fd/{fd}", root.path],
                                    "a package of the C library did not unpack", apart=True,
                                    pass_fds=[fd]).stdout
                for line in listed.splitlines():
                    owners[os.path.normpath(os.path.join(root.path, line))] = entry["Package"]
                name = entry["Package"]
                packages.append(Package(name, entry["Version"], entry["Architecture"],
                                        entry["SHA256"], entry.get("Built-Using", ""), distro,
                                        copyright_licenses(read_copyright(root.path, name),
                                                           name)))
        finally:
            for _, fd in found:
                os.close(fd)
        if libc == "glibc":
            version = glibc_of(packages, candidate)
        else:
            version = packages[0].version
        for target in group:
            mine = sorted((p for (t, _), p in zip(wanted, packages) if t is target),
                          key=lambda p: p.name)
            facts[target.triple] = Libc(suite=candidate, distro=distro, packages=mine,
                                        **{libc: version})
            if libc == "glibc":
                own_libc_script(root.path, target.triple)
        say(f"{libc} {version.split('-')[0]} of Debian {candidate}")
    return CLibrary(facts, root.path, owners)


def glibc_of(packages, suite):
    """Debian's version of the glibc the cross packages were built from."""
    glibc = re.search(r"\bglibc \(= ([^)]+)\)", " ".join(p.built_using for p in packages))
    if not glibc:
        raise Failed(f"the C library packages of {suite} say no glibc they were built from")
    return glibc.group(1)


def own_libc_script(root, triple):
    """glibc's libc.so names its libraries by their installed paths, the
    build machine's own C library: by name alone, the linker finds them in
    ROOT."""
    script = os.path.join(root, "usr", triple, "lib", "libc.so")
    with open(script, encoding="utf-8") as f:
        text = f.read()
    with open(script, "w", encoding="utf-8") as f:
        f.write(text.replace(f"/usr/{triple}/lib/", ""))
