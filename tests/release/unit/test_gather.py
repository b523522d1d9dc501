"""The facts of a build, gathered from a small build of the test's own
(cross-built programs, link maps, a tree, tools that answer from a
table): every fact a target has comes out filled, so that one lost on
its way from the build (a line of gather.py gone) fails here."""
import dataclasses
import hashlib
import os
import unittest

import support
from release import gather
from release.facts import Libc, Package
from release.libraries import InputFile
from release.plan import Library, Plan, Target
from release.runner import Result
from release.tools import Toolchain

HF = "arm-linux-gnueabihf"
PROGRAM_C = "int main(void) { return 0; }\n"
LIBRARY_C = "int LIB_Get_IPC_int(int g, int i, int *v) { (void)g; (void)i; *v = 0; return 0; }\n"


@support.needs_cross
class Gathered(support.TempDir):
    def built(self, rel, source, *flags):
        path = self.path(rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        src = path + ".c"
        with open(src, "w") as f:
            f.write(source)
        import subprocess
        subprocess.run([support.ARMHF_GCC, *flags, "-o", path, src], check=True,
                       capture_output=True)
        os.unlink(src)
        return path

    def setUp(self):
        super().setUp()
        build, tree = self.path("build"), self.path("tree")
        libc = self.path("libc/usr/arm-linux-gnueabihf/lib")
        gcc_dir = self.path("gcc")
        for name in ("Scrt1.o", "crti.o"):
            self.write(f"libc/usr/arm-linux-gnueabihf/lib/{name}", name)
        self.write("gcc/libgcc.a", "!<arch>\n")
        self.write("gcc/crtbeginS.o", "crtbegin")
        self.built("build/standin/device_library/libdevice_standin.so", LIBRARY_C, "-shared",
                   "-fPIC", "-Wl,-soname,libdevice_standin.so")
        for name in ("libcgi_library_main.a", "libcgi_library.a"):
            self.write(f"build/standin/cgi_library/{name}", "!<arch>\n")
        self.write("build/cgi/link.map", f"LOAD {libc}/Scrt1.o\nLOAD {libc}/crti.o\n"
                   f"LOAD {gcc_dir}/crtbeginS.o\nLOAD {gcc_dir}/libgcc.a\n"
                   f"{gcc_dir}/libgcc.a(_udivmoddi4.o)\n"
                   "                              main.o (__aeabi_uldivmod)\n")
        self.built(f"tree/{HF}/var/www/cgi-bin/sc_ready.cgi", PROGRAM_C)
        self.write(f"tree/{HF}/usr/include/webhelpers/text_helpers.h", "/* helpers */\n")
        tools = {name: self.write(f"bin/{HF}-{name}", name, 0o755)
                 for name in ("gcc", "g++", "ld", "ar", "ranlib", "strip")}
        with open(self.path("build/standin/device_library/libdevice_standin.so"), "rb") as f:
            device = f.read()
        self.target = Target(HF, device=Library("DEVICE_LIBRARY", "device", "device",
                                                [InputFile("libdevice.so.1", "/sdk/x", device)]),
                             compiler_flags="-mtune=cortex-a9")
        self.target.toolchain = Toolchain(self.path("bin") + f"/{HF}-", tools["gcc"],
                                          tools["g++"], tools["ld"], tools["ar"], tools["ranlib"],
                                          tools["strip"], False)
        self.plan = Plan([self.target], "/d", "/w", None, "", ldflags="-L/sdk/lib")
        owners = {os.path.realpath(os.path.join(libc, n)): "libc6-dev-armhf-cross"
                  for n in ("Scrt1.o", "crti.o")}
        machine = {os.path.realpath(p): "binutils-arm-linux-gnueabihf"
                   for p in (tools["ld"], tools["ar"])}
        machine[os.path.realpath(tools["g++"])] = "g++-12-arm-linux-gnueabihf"
        for name in ("libgcc.a", "crtbeginS.o"):
            machine[os.path.realpath(self.path("gcc", name))] = "libgcc-12-dev-armhf-cross"

        def answers(command):
            if command[1:] == ["-print-libgcc-file-name"]:
                return Result(True, self.path("gcc/libgcc.a") + "\n", "")
            if command[1:] == ["-dumpfullversion"]:
                return Result(True, "12.2.0\n", "")
            if command[1:] == ["--version"]:
                return Result(True, f"{os.path.basename(command[0])} (Debian) 12.2.0\n", "")
            if command[:2] == ["dpkg", "-S"]:
                return Result(True, "".join(f"{machine[p]}: {p}\n" for p in command[2:]
                                            if p in machine), "")
            if command[0] == "dpkg-query":
                return Result(True, "12.2.0-14cross1 amd64", "")
            raise AssertionError(f"not asked for: {command}")
        self.gatherer = gather.Gatherer(support.FakeRunner(answers), owners, "debian-12")
        self.libc = Libc(suite="bullseye", distro="debian-11", glibc="2.31-9",
                         packages=[Package("libc6-armhf-cross", "2.31-9cross4", "all", "aa",
                                           "glibc (= 2.31-9)", "debian-11", "LGPL-2.1-or-later")])
        self.facts = self.gatherer.target(self.plan, self.target, build, tree, self.libc,
                                          self.path("libc"))

    def leaves(self, value, path=""):
        if dataclasses.is_dataclass(value):
            for f in dataclasses.fields(value):
                yield from self.leaves(getattr(value, f.name), f"{path}.{f.name}")
        elif isinstance(value, list):
            if not value:
                yield path, value
            for item in value:
                yield from self.leaves(item, path)
        else:
            yield path, value

    def test_every_fact_is_gathered(self):
        filled = {}
        # The C library's facts are debian.py's, handed through.
        self.assertIs(self.libc, self.facts.libc)
        for path, value in self.leaves(dataclasses.replace(self.facts, libc=None)):
            filled[path] = filled.get(path, False) or value not in ("", None, [], 0)
        empty = sorted(path for path, ok in filled.items() if not ok and path != ".libc")
        self.assertEqual([], empty)

    def test_what_was_gathered(self):
        facts = self.facts
        self.assertEqual((HF, "armhf", "-mtune=cortex-a9", "-L/sdk/lib"),
                         (facts.triple, facts.abi, facts.compiler_flags, facts.ldflags))
        self.assertEqual(["compiler", "linker", "archiver"], [t.role for t in facts.tools])
        self.assertEqual(["g++-12-arm-linux-gnueabihf", "binutils-arm-linux-gnueabihf",
                          "binutils-arm-linux-gnueabihf"], [t.package.name for t in facts.tools])
        with open(self.target.toolchain.ar, "rb") as f:
            self.assertEqual(hashlib.sha256(f.read()).hexdigest(), facts.tools[2].sha256)
        device, cgi = facts.libraries
        self.assertEqual(("given", "libdevice.so.1", "libdevice_standin.so"),
                         (device.who, device.files[0].name, device.files[0].soname))
        self.assertEqual(("ours", ["libcgi_library_main.a", "libcgi_library.a"]),
                         (cgi.who, [f.name for f in cgi.files]))
        self.assertEqual([("glibc", "Scrt1.o", [], "libc6-dev-armhf-cross"),
                          ("glibc", "crti.o", [], "libc6-dev-armhf-cross"),
                          ("libgcc", "crtbeginS.o", [], "libgcc-12-dev-armhf-cross"),
                          ("libgcc", "libgcc.a", ["_udivmoddi4.o"], "libgcc-12-dev-armhf-cross")],
                         [(i.origin, i.file, i.members, i.package) for i in facts.linked_in])
        (program,) = facts.elf
        self.assertEqual((f"{HF}/var/www/cgi-bin/sc_ready.cgi", "/lib/ld-linux-armhf.so.3"),
                         (program.path, program.interpreter))
        self.assertIn("libc.so.6", program.needed)
        self.assertTrue(program.newest.startswith("GLIBC_2."), program.newest)
        self.assertEqual(["usr/include/webhelpers/text_helpers.h", "var/www/cgi-bin/sc_ready.cgi"],
                         [f.path for f in facts.files])

    def test_the_links_took_what_their_maps_say(self):
        taken = gather.taken_files(self.path("build"))
        self.assertIn(os.path.realpath(self.path("gcc/libgcc.a")), taken)
        self.assertEqual({}, gather.built_rpaths(self.path("build")))
        self.built("build/cgi/sc_ready.cgi", PROGRAM_C, "-Wl,-rpath,/opt/lib")
        self.assertEqual({"sc_ready.cgi": ["/opt/lib"]}, gather.built_rpaths(self.path("build")))


if __name__ == "__main__":
    unittest.main()
