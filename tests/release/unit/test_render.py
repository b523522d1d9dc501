"""MANIFEST and the bill of materials from recorded facts (a release's
own facts.json), against the files that release wrote."""
import copy
import json
import os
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
                         manifest[at + 3:at + 5])
        tools = {c["bom-ref"]: c for c in self.bom(facts)["components"]
                 if "/tool/" in c["bom-ref"]}
        self.assertEqual([{"name": "flags", "value": "-mtune=cortex-a9"}],
                         tools["arm-linux-gnueabihf/tool/compiler"]["properties"])
        self.assertEqual([{"name": "flags", "value": "-L/sdk/usr/lib"}],
                         tools["arm-linux-gnueabihf/tool/binutils"]["properties"])
        self.assertNotIn("properties", tools["arm-linux-gnueabi/tool/compiler"])

    def test_an_sdk_c_library(self):
        facts = copy.deepcopy(recorded())
        for target in facts.targets:
            target.libc = F.Libc(sdk="CROSS_SYSROOT")
        self.assertIn("C library: the SDK root given as CROSS_SYSROOT",
                      render.manifest(facts).splitlines())
        self.assertEqual([], self.components(facts, "glibc"))


if __name__ == "__main__":
    unittest.main()
