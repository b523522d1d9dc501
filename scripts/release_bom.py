#!/usr/bin/env python3
"""The release's bill of materials, CycloneDX 1.5 JSON, from what
release.sh found out (FACTS) and the release's own trees (RELEASE).

    release_bom.py FACTS RELEASE OUTPUT

FACTS has one fact a line, its fields separated by tabs:

    project  NAME VERSION COMMIT EPOCH       (COMMIT "-" when none)
    libc     PACKAGE VERSION ARCH SHA256 SUITE
    tool     TRIPLE ROLE NAME VERSION LINE   (ROLE compiler or binutils; LINE
                                             its --version line)
    linked   TRIPLE ROLE FILE SONAME SHA256 WHO
                                             (ROLE device or cgi; SONAME "-"
                                             for an archive; WHO stand-in,
                                             ours, or the variable that
                                             named it)

Every file under RELEASE/<triple>/ is a component with its sha256. The
output depends on nothing but these, so that the same release gives the
same bytes.
"""
import hashlib
import json
import os
import sys
import time

STANDIN_NOTE = ("the stand-in device support library: for emulated devices "
                "and tests only; a device image needs a release built with "
                "the device's own")


def sha256(path):
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(65536), b""):
            digest.update(block)
    return digest.hexdigest()


def hashes(value):
    return [{"alg": "SHA-256", "content": value}]


def tree_component(triple, path, digest, version):
    """A file of the release tree, as what it is to an image."""
    name = os.path.basename(path)
    ref = f"{triple}/{path}"
    props = [{"name": "path", "value": path}, {"name": "abi", "value": triple}]
    if name == "sc_ready.cgi":
        kind, what = "application", "the CGI program of the web interface"
    elif name == "libwebhelpers.a":
        kind, what = "library", "the helper module, for the image's other programs"
    elif name.startswith("libdevice_standin"):
        kind, what = "library", STANDIN_NOTE
    elif name.endswith(".h"):
        kind, what = "file", "a header of the helper module"
    else:
        kind, what = "file", "the helper module's package file (pkg-config, CMake)"
    component = {"type": kind, "bom-ref": ref, "name": name}
    if kind != "file":
        component["version"] = version
    component.update({"description": what, "hashes": hashes(digest),
                      "properties": props})
    return component


def main(facts_path, release, output):
    project = None
    libc, tools, linked, triples = [], [], [], []
    with open(facts_path, encoding="utf-8") as f:
        for line in f:
            fields = line.rstrip("\n").split("\t")
            kind, rest = fields[0], fields[1:]
            if kind == "project":
                project = rest
            elif kind == "libc":
                libc.append(rest)
            elif kind == "tool":
                tools.append(rest)
            elif kind == "linked":
                linked.append(rest)
                if rest[0] not in triples:
                    triples.append(rest[0])
    name, version, commit, epoch = project
    stamp = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(int(epoch)))

    components = []
    depends = {}
    for triple in sorted(triples):
        program = None
        root = os.path.join(release, triple)
        for top, dirs, files in os.walk(root):
            dirs.sort()
            for file in sorted(files):
                full = os.path.join(top, file)
                path = os.path.relpath(full, root)
                component = tree_component(triple, path, sha256(full), version)
                components.append(component)
                if file == "sc_ready.cgi":
                    program = component["bom-ref"]
        needs = []
        for t, role, file, soname, digest, who in linked:
            if t != triple:
                continue
            ref = f"{triple}/linked/{role}/{file}"
            if role == "device":
                what = (STANDIN_NOTE if who == "stand-in" else
                        f"the device's own support library ({who}): linked, "
                        "not shipped; the device has it")
            else:
                what = ("our CGI library, linked in" if who == "ours" else
                        f"the CGI library given ({who}), linked")
            props = [{"name": "abi", "value": triple},
                     {"name": "linked-file", "value": file}]
            if soname != "-":
                props.append({"name": "soname", "value": soname})
            components.append({
                "type": "library", "bom-ref": ref,
                "name": soname if soname != "-" else file,
                "description": what, "hashes": hashes(digest),
                "properties": props})
            needs.append(ref)
        if program:
            depends[program] = needs
    for package, pversion, arch, digest, suite in libc:
        components.append({
            "type": "library", "bom-ref": f"libc/{package}",
            "name": package, "version": pversion,
            "description": f"the C library the release is built against "
                           f"(Debian {suite}); the device brings its own",
            "hashes": hashes(digest),
            "purl": f"pkg:deb/debian/{package}@{pversion}?arch={arch}"})
        for program, needs in depends.items():
            abi = "armel" if program.startswith("arm-linux-gnueabi/") else "armhf"
            if f"-{abi}-cross" in package:
                needs.append(f"libc/{package}")

    metadata_component = {
        "type": "application", "bom-ref": name, "name": name,
        "version": version,
        "description": "the CGI program of the storage device's web "
                       "interface and its helper module, for 32-bit ARM"}
    if commit != "-":
        metadata_component["pedigree"] = {"commits": [{"uid": commit}]}
    bom = {
        "bomFormat": "CycloneDX",
        "specVersion": "1.5",
        "version": 1,
        "metadata": {
            "timestamp": stamp,
            "tools": {"components": [
                {"type": "application", "name": tool_name, "version": tool_version,
                 "description": f"the {role} for {triple}: {line}"}
                for triple, role, tool_name, tool_version, line in tools]},
            "component": metadata_component,
        },
        "components": components,
        "dependencies": [{"ref": program, "dependsOn": needs}
                         for program, needs in sorted(depends.items())],
    }
    with open(output, "w", encoding="utf-8") as f:
        json.dump(bom, f, indent=2, sort_keys=False)
        f.write("\n")


if __name__ == "__main__":
    main(*sys.argv[1:])
