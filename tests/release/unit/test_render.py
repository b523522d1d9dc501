"""MANIFEST and the bill of materials from recorded facts (a release's
own facts.json), against the files that release wrote; every fact kept
through facts.json and said in one of the two."""
import copy
import dataclasses
import json
import os
import typing
import unittest

import support
from release import facts as F
from release import render


def recorded(name="stand-in"):
    with open(os.path.join(support.GOLDEN, f"{name}.facts.json"), encoding="utf-8") as f:
        return F.from_json(f.read())


def golden(name):
    with open(os.path.join(support.GOLDEN, name), encoding="utf-8") as f:
        return f.read()


class Golden(unittest.TestCase):
    def test_manifest(self):
        self.assertEqual(golden("stand-in.MANIFEST"), render.manifest(recorded()))

    def test_bill_of_materials(self):
        self.assertEqual(golden("stand-in.cdx.json"), render.bom_text(recorded()))

    def test_facts_keep_through_json(self):
        facts = recorded()
        self.assertEqual(facts, F.from_json(F.as_json(facts)))


def distinct(kind, seen):
    """A value of KIND whose every field holds a value no other field
    holds, and never its default: SEEN counts them."""
    origin = typing.get_origin(kind)
    if origin is typing.Union:
        return distinct([k for k in typing.get_args(kind) if k is not type(None)][0], seen)
    if origin is list:
        return [distinct(typing.get_args(kind)[0], seen)]
    if dataclasses.is_dataclass(kind):
        hints = typing.get_type_hints(kind, vars(F))
        return kind(**{f.name: distinct(hints[f.name], seen) for f in dataclasses.fields(kind)})
    seen.append(kind)
    if kind is int:
        return 1000000 + len(seen)
    return f"fact{len(seen):03d}x"


class EveryFact(unittest.TestCase):
    """A fact lost on its way, by as_json, from_json or the renderers,
    fails here: each field holds a value of its own, which must come back
    from facts.json and be said in MANIFEST or the bill."""

    def facts(self, c_library="glibc"):
        facts = distinct(F.Facts, [])
        # Where a value picks a form rather than being said.
        for target in facts.targets:
            target.libraries[0].role, target.libraries[0].who = "device", "given"
            target.linked_in[0].origin = "libgcc"
            target.libc.sdk = ""
            # A C library is glibc or musl, not both.
            target.c_library = c_library
            setattr(target.libc, "musl" if c_library == "glibc" else "glibc", "")
            if c_library == "musl":
                for elf in target.elf:
                    elf.newest = ""
        return facts

    def leaves(self, value, path=""):
        if dataclasses.is_dataclass(value):
            for f in dataclasses.fields(value):
                yield from self.leaves(getattr(value, f.name), f"{path}.{f.name}")
        elif isinstance(value, list):
            for item in value:
                yield from self.leaves(item, path)
        else:
            yield path, value

    def test_each_kept_through_json(self):
        facts = self.facts()
        self.assertEqual(facts, F.from_json(F.as_json(facts)))

    def test_each_said(self):
        # What picks a form, and what the documents say another way.
        chooses = {".targets.libraries.role", ".targets.libraries.who",
                   ".targets.linked_in.origin", ".targets.libc.sdk", ".targets.abi",
                   ".targets.c_library"}
        for c_library in ("glibc", "musl"):
            facts = self.facts(c_library)
            said = render.manifest(facts) + render.bom_text(facts)
            for path, value in self.leaves(facts):
                if path in chooses or value == "":
                    continue
                with self.subTest(c_library=c_library, fact=path):
                    self.assertIn(str(value), said)


class Said(unittest.TestCase):
    def bom(self, facts):
        return json.loads(render.bom_text(facts))

    def components(self, facts, name):
        return [c for c in self.bom(facts)["components"] if c["name"] == name]

    def test_a_machine_readable_license_is_spdx(self):
        linux = self.components(recorded(), "linux-libc-dev-armhf-cross")[0]
        self.assertEqual([{"license": {"id": "GPL-2.0-only"}}], linux["licenses"])

    def test_flags_are_recorded(self):
        facts = recorded()
        target = facts.targets[1]
        target.compiler_flags, target.ldflags = "-mtune=cortex-a9", "-L/sdk/usr/lib"
        manifest = render.manifest(facts).splitlines()
        at = manifest.index("arm-linux-gnueabihf:")
        self.assertEqual(["  compiler flags: -mtune=cortex-a9", "  LDFLAGS: -L/sdk/usr/lib"],
                         manifest[at + 4:at + 6])
        tools = {c["bom-ref"]: c for c in self.bom(facts)["components"]
                 if "/tool/" in c["bom-ref"]}
        self.assertEqual({"name": "flags", "value": "-mtune=cortex-a9"},
                         tools["arm-linux-gnueabihf/tool/compiler"]["properties"][-1])
        self.assertEqual({"name": "flags", "value": "-L/sdk/usr/lib"},
                         tools["arm-linux-gnueabihf/tool/linker"]["properties"][-1])
        self.assertEqual(["path"], [p["name"] for p in
                                    tools["arm-linux-gnueabi/tool/compiler"]["properties"]])

    def test_purls_are_canonical(self):
        package = F.Package("g++-12", "1:2.31-13+deb11u5", "armhf", "", "", "debian-11", "")
        self.assertEqual("pkg:deb/debian/g%2B%2B-12@1%3A2.31-13%2Bdeb11u5?arch=armhf&"
                         "distro=debian-11", render._purl(package))

    def test_a_tool_of_no_package(self):
        facts = recorded()
        tool = facts.targets[1].tools[0]
        tool.package, tool.path, tool.sha256 = None, "/sdk/bin/arm-linux-gnueabihf-g++", "ab" * 32
        self.assertIn(f"  compiler: {tool.line}; /sdk/bin/arm-linux-gnueabihf-g++, of no package, "
                      f"sha256 {'ab' * 32}", render.manifest(facts).splitlines())
        component = self.components(facts, tool.command)[0]
        self.assertEqual([{"alg": "SHA-256", "content": "ab" * 32}], component["hashes"])

    def test_musl_is_named_once_and_each_abi_its_packages(self):
        facts = copy.deepcopy(recorded())
        for target in facts.targets:
            target.c_library = "musl"
            target.libc = F.Libc(suite="bookworm", distro="debian-12", musl="1.2.3-1", packages=[
                F.Package(name, "1.2.3-1", target.abi, "cd" * 32, "", "debian-12", "MIT")
                for name in ("musl", "musl-dev")])
            for elf in target.elf:
                elf.newest = ""
            target.linked_in[0].origin = "musl"
        (musl,) = self.components(facts, "musl")[:1]
        self.assertEqual(("musl@1.2.3-1", "cpe:2.3:a:musl-libc:musl:1.2.3:*:*:*:*:*:*:*",
                          "pkg:deb/debian/musl@1.2.3-1?distro=debian-12",
                          [{"license": {"id": "MIT"}}]),
                         (musl["bom-ref"], musl["cpe"], musl["purl"], musl["licenses"]))
        packages = {c["bom-ref"]: c["purl"] for c in self.bom(facts)["components"]
                    if c["bom-ref"].startswith("deb/")}
        self.assertEqual({
            "deb/musl:armel@1.2.3-1": "pkg:deb/debian/musl@1.2.3-1?arch=armel&distro=debian-12",
            "deb/musl-dev:armel@1.2.3-1":
                "pkg:deb/debian/musl-dev@1.2.3-1?arch=armel&distro=debian-12",
            "deb/musl:armhf@1.2.3-1": "pkg:deb/debian/musl@1.2.3-1?arch=armhf&distro=debian-12",
            "deb/musl-dev:armhf@1.2.3-1":
                "pkg:deb/debian/musl-dev@1.2.3-1?arch=armhf&distro=debian-12"}, packages)
        needs = {d["ref"]: d["dependsOn"] for d in self.bom(facts)["dependencies"]}
        self.assertEqual(["musl@1.2.3-1"], needs["deb/musl-dev:armhf@1.2.3-1"])
        start = [c for c in self.bom(facts)["components"] if c.get("group") == "musl"][0]
        self.assertEqual([{"license": {"id": "MIT"}}], start["licenses"])
        self.assertEqual(["musl@1.2.3-1"], needs[start["bom-ref"]])
        manifest = render.manifest(facts)
        self.assertIn("C library: musl 1.2.3, Debian bookworm\n", manifest)
        self.assertIn("  hardening: position-independent executable, full RELRO, immediate "
                      "binding, -fstack-protector-strong; no _FORTIFY_SOURCE: musl has no "
                      "fortified calls\n", manifest)
        self.assertNotIn("GLIBC", manifest)

    def test_an_sdk_c_library(self):
        facts = copy.deepcopy(recorded())
        for target in facts.targets:
            target.libc = F.Libc(sdk="CROSS_SYSROOT")
        self.assertIn("C library: the SDK root given as CROSS_SYSROOT",
                      render.manifest(facts).splitlines())
        start = facts.targets[0].linked_in[0]
        start.origin, start.package = "sdk-libc", ""
        self.assertIn(f"  linked into {start.program} from the SDK's C library: {start.file}",
                      render.manifest(facts))
        self.assertEqual([], self.components(facts, "glibc"))


if __name__ == "__main__":
    unittest.main()
