"""MANIFEST and the bill of materials (CycloneDX 1.5 JSON), both written
from the facts one release run gathered (facts.py), so that a fact is said
once and each file says it its own way. Nothing here reads the machine:
the same facts give the same bytes.

    text = manifest(facts)
    text = bom_text(facts)
"""
import json
import time
from urllib.parse import quote

# MANIFEST's first line, by which a release of this program is known.
RELEASE_MARK = "sc_ready.cgi release"
STANDIN_NOTE = ("the stand-in: for emulated devices and tests only; a device "
                "image needs a release built with the device's library")
BOM_NAME = "{name}-{version}.cdx.json"


def tarball_name(project, triple):
    return f"{project.name}-{project.version}-{triple}.tar.gz"


def bom_name(project):
    return BOM_NAME.format(name=project.name, version=project.version)


def _same_libc(targets):
    """Whether every target has the one C library (its packages are each
    ABI's own)."""
    def which(t):
        return (t.libc.sdk, t.libc.suite, t.libc.distro, t.libc.glibc, t.libc.musl)
    return all(which(t) == which(targets[0]) for t in targets)


def _libc_line(libc):
    if libc.sdk:
        return f"the SDK root given as {libc.sdk}"
    return f"{libc.kind} {libc.version.split('-')[0]}, Debian {libc.suite}"


# What musl's build lacks of the hardening, as MANIFEST says it.
MUSL_HARDENING = ("position-independent executable, full RELRO, immediate binding, "
                  "-fstack-protector-strong; no _FORTIFY_SOURCE: musl has no fortified calls")


def _libc_packages(libc, indent):
    return [f"{indent}{p.name} {p.version} sha256 {p.sha256}" for p in libc.packages]


def _tool_origin(tool):
    """What ran, by its real path, and what it is: its package, or its
    hash where no package holds it."""
    if tool.package:
        return f"{tool.path}, of {tool.package.name} {tool.package.version}"
    return f"{tool.path}, of no package, sha256 {tool.sha256}"


def _library_line(library):
    files = "; ".join(
        f"{f.soname or f.name + (', an archive' if f.name.endswith('.a') else ', an object')}"
        f", sha256 {f.sha256}"
        for f in library.files)
    who = {"stand-in": STANDIN_NOTE, "ours": "ours (standin/cgi_library)",
           "given": "the device's own" if library.role == "device" else "given"}
    return f"{files}, {who[library.who]}"


def manifest(facts):
    """MANIFEST's text: what the release was built from and what each ELF
    file needs."""
    project, targets = facts.project, facts.targets
    date = time.strftime("%Y-%m-%d %H:%M:%S UTC", time.gmtime(project.source_date))
    commit = project.commit or "none (neither a git checkout nor a source archive of one)"
    lines = [RELEASE_MARK,
             f"version: {project.version}",
             f"commit: {commit}{project.commit_note}",
             f"source date: {project.source_date} ({date})",
             f"bill of materials: {bom_name(project)} (CycloneDX 1.5)"]
    shared = _same_libc(targets)
    if shared:
        lines.append(f"C library: {_libc_line(targets[0].libc)}")
        lines += sorted(line for t in targets for line in _libc_packages(t.libc, "  "))
    for target in targets:
        lines.append(f"{target.triple}:")
        if not shared:
            lines.append(f"  C library: {_libc_line(target.libc)}")
            lines += _libc_packages(target.libc, "    ")
        for tool in target.tools:
            lines.append(f"  {tool.role}: {tool.line}; {_tool_origin(tool)}")
        if target.c_library == "musl":
            lines.append(f"  hardening: {MUSL_HARDENING}")
        if target.compiler_flags:
            lines.append(f"  compiler flags: {target.compiler_flags}")
        if target.ldflags:
            lines.append(f"  LDFLAGS: {target.ldflags}")
        for library in target.libraries:
            role = "device library" if library.role == "device" else "CGI library"
            lines.append(f"  {role}: {_library_line(library)}")
        for item in target.linked_in:
            members = f"({', '.join(item.members)})" if item.members else ""
            # An SDK's files are of no Debian package.
            source = item.package or ("the SDK's C library" if item.origin == "sdk-libc"
                                      else "no package")
            lines.append(f"  linked into {item.program} from {source}: "
                         f"{item.file}{members}, sha256 {item.sha256}")
        lines.append("  ELF files:")
        for elf in target.elf:
            needs = elf.needed if target.c_library == "musl" else \
                elf.needed + [elf.newest or "no GLIBC version"]
            needs = " ".join(needs)
            loader = f"interpreter {elf.interpreter}, " if elf.interpreter else ""
            lines.append(f"    {elf.path}: {elf.size} bytes, {loader}needs {needs}")
    return "\n".join(lines) + "\n"


# --- The bill of materials -------------------------------------------------

def _hashes(value):
    return [{"alg": "SHA-256", "content": value}]


def _licenses(expression):
    """CycloneDX's form of an SPDX expression: an id alone, or the whole."""
    if not expression:
        return []
    if " " in expression:
        return [{"expression": expression}]
    return [{"license": {"id": expression}}]


def _purl(package):
    # Canonical form: name and version percent-encoded but for letters,
    # digits and "-._~" (g++ is g%2B%2B, 1:2.31+x1 is 1%3A2.31%2Bx1).
    name, version = quote(package.name, safe="-._~"), quote(package.version, safe="-._~")
    return (f"pkg:deb/debian/{name}@{version}"
            f"?arch={package.arch}&distro={package.distro}")


def _tree_component(triple, path, digest, version):
    """A file of the release tree, as what it is to an image."""
    name = path.rsplit("/", 1)[-1]
    if name == "sc_ready.cgi":
        kind, what = "application", "the CGI program of the web interface"
    elif name == "libwebhelpers.a":
        kind, what = "library", "the helper module, for the image's other programs"
    elif name.startswith("libdevice_standin"):
        kind, what = "library", f"the stand-in device support library: {STANDIN_NOTE}"
    elif name.endswith(".h"):
        kind, what = "file", "a header of the helper module"
    else:
        kind, what = "file", "the helper module's package file (pkg-config, CMake)"
    component = {"type": kind, "bom-ref": f"{triple}/{path}", "name": name}
    if kind != "file":
        component["version"] = version
    component.update({"description": what, "hashes": _hashes(digest),
                      "properties": [{"name": "path", "value": path},
                                     {"name": "abi", "value": triple}]})
    return component


# Each C library as the bill names it: what it is, its license (SPDX) and
# its CPE's vendor and product.
LIBC_COMPONENTS = {
    "glibc": ("the GNU C library, as Debian's cross packages of Debian {suite} carry it "
              "(their Built-Using)", "LGPL-2.1-or-later", "gnu:glibc"),
    "musl": ("musl, the C library, as Debian {suite}'s musl and musl-dev packages carry it",
             "MIT", "musl-libc:musl"),
}


def _libc_component(libc):
    kind, version = libc.kind, libc.version
    what, license_id, cpe = LIBC_COMPONENTS[kind]
    return {
        "type": "library", "bom-ref": f"{kind}@{version}", "name": kind, "version": version,
        "description": f"{what.format(suite=libc.suite)}; the programs link its start-up code "
                       "and run on the device's own",
        "licenses": _licenses(license_id),
        "cpe": f"cpe:2.3:a:{cpe}:{version.split('-')[0]}:*:*:*:*:*:*:*",
        "purl": f"pkg:deb/debian/{kind}@{quote(version, safe='-._~')}?distro={libc.distro}"}


def _package_ref(package):
    """A package's bom-ref: of its architecture too where it has one (musl
    of armel and of armhf are two)."""
    arch = "" if package.arch == "all" else f":{package.arch}"
    return f"deb/{package.name}{arch}@{package.version}"


def bom(facts):
    """The bill of materials as a dict, ready for json.dump."""
    project, targets = facts.project, facts.targets
    components, depends, refs = [], {}, set()

    def add(component):
        if component["bom-ref"] not in refs:
            refs.add(component["bom-ref"])
            components.append(component)
        return component["bom-ref"]

    for target in targets:
        triple, libc = target.triple, target.libc
        programs = {}
        for item in target.files:
            ref = add(_tree_component(triple, item.path, item.sha256, project.version))
            name = item.path.rsplit("/", 1)[-1]
            if name == "sc_ready.cgi" or name.startswith("libdevice_standin"):
                programs[name] = ref
                depends[ref] = []
        program = programs.get("sc_ready.cgi")
        for library in target.libraries:
            for file in library.files:
                if library.role == "device":
                    what = (f"the stand-in device support library: {STANDIN_NOTE}"
                            if library.who == "stand-in" else
                            "the device's own support library: linked, not shipped; "
                            "the device has it")
                else:
                    what = ("our CGI library, linked in" if library.who == "ours"
                            else "the CGI library given, linked")
                props = [{"name": "abi", "value": triple},
                         {"name": "linked-file", "value": file.name}]
                if file.soname:
                    props.append({"name": "soname", "value": file.soname})
                ref = add({"type": "library",
                           "bom-ref": f"{triple}/linked/{library.role}/{file.name}",
                           "name": file.soname or file.name, "description": what,
                           "hashes": _hashes(file.sha256), "properties": props})
                if program:
                    depends[program].append(ref)
        if not libc.sdk:
            upstream = add(_libc_component(libc))
            for package in libc.packages:
                props = [{"name": "built-using", "value": package.built_using}] \
                    if package.built_using else []
                kind = "a cross package" if package.arch == "all" else "a package"
                ref = add({
                    "type": "library", "bom-ref": _package_ref(package),
                    "name": package.name, "version": package.version,
                    "description": f"{kind} of the C library the release is "
                                   f"built against (Debian {libc.suite}); the device "
                                   "brings its own",
                    "hashes": _hashes(package.sha256),
                    "licenses": _licenses(package.licenses),
                    "purl": _purl(package), "properties": props})
                for ref_program in depends:
                    if ref_program.startswith(f"{triple}/"):
                        depends[ref_program].append(ref)
                depends.setdefault(ref, [])
                made_of = libc.musl and package.name.startswith("musl") or \
                    "glibc" in package.built_using
                if made_of and upstream not in depends[ref]:
                    depends[ref].append(upstream)
        libgcc = target.libgcc
        for item in target.linked_in:
            members = ", ".join(item.members)
            component = {
                "type": "library",
                "bom-ref": f"{triple}/linked-in/{item.program}/{item.file}",
                "group": item.origin,
                "name": "libgcc" if item.file == "libgcc.a" else item.file}
            if item.origin == "libgcc" and libgcc:
                what = "the GCC run-time library"
                component.update({
                    "version": libgcc.version, "licenses": _licenses(libgcc.licenses),
                    "cpe": f"cpe:2.3:a:gnu:gcc:{libgcc.version}:*:*:*:*:*:*:*",
                    "purl": _purl(libgcc.package)})
            elif item.origin in LIBC_COMPONENTS:
                what = f"{item.origin}'s start-up code"
                component["version"] = libc.version.split("-")[0]
                component["licenses"] = _licenses(LIBC_COMPONENTS[item.origin][1])
            else:
                what = f"the start-up code of the C library of {libc.sdk}"
            component.update({
                "description": f"{what}, copied into {item.program} when it is linked"
                               + (f": {members}" if members else ""),
                "hashes": _hashes(item.sha256),
                "properties": [{"name": "abi", "value": triple},
                               {"name": "package", "value": item.package}]})
            ref = add(component)
            if item.origin in LIBC_COMPONENTS and not libc.sdk:
                depends.setdefault(ref, [upstream])
            if item.program in programs:
                depends[programs[item.program]].append(ref)
        flags = {"compiler": target.compiler_flags, "linker": target.ldflags}
        for tool in target.tools:
            component = {
                "type": "application", "bom-ref": f"{triple}/tool/{tool.role}",
                "name": tool.package.name if tool.package else tool.command,
                "version": tool.package.version if tool.package else tool.version,
                "description": f"the {tool.role} that built the {triple} programs: "
                               f"{tool.line}",
                "scope": "excluded", "licenses": _licenses(tool.licenses)}
            if tool.package:
                component["purl"] = _purl(tool.package)
            component["hashes"] = _hashes(tool.sha256)
            component["properties"] = [{"name": "path", "value": tool.path}]
            if flags.get(tool.role):
                component["properties"].append({"name": "flags", "value": flags[tool.role]})
            add(component)

    metadata_component = {
        "type": "application", "bom-ref": project.name, "name": project.name,
        "version": project.version,
        "description": "the CGI program of the storage device's web interface "
                       "and its helper module, for 32-bit ARM"}
    if project.commit:
        metadata_component["pedigree"] = {"commits": [{"uid": project.commit}]}
    return {
        "bomFormat": "CycloneDX",
        "specVersion": "1.5",
        "version": 1,
        "metadata": {
            "timestamp": time.strftime("%Y-%m-%dT%H:%M:%SZ",
                                       time.gmtime(project.source_date)),
            "tools": {"components": [
                {"type": "application", "name": tool.command, "version": tool.version,
                 "description": f"the {tool.role} for {t.triple}: {tool.line}"}
                for t in targets for tool in t.tools]},
            "component": metadata_component,
        },
        "components": components,
        "dependencies": [{"ref": ref, "dependsOn": needs}
                         for ref, needs in sorted(depends.items())],
    }


def bom_text(facts):
    return json.dumps(bom(facts), indent=2) + "\n"
