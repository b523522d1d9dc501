"""What a library given to the release is: ELF headers made here for each
rule of the ABI, and real cross-built objects, archives and ld scripts
resolved by the cross linker itself."""
import os
import subprocess
import unittest

import support
from release import elf
from release.errors import Refused
from release.libraries import check_sysroot, resolve_library
from release.plan import Library, Target
from release.runner import Runner

HF, EL = "arm-linux-gnueabihf", "arm-linux-gnueabi"
ARMHF_SO = 0x05000400   # EABI5, hard float
ARMEL_SO = 0x05000200   # EABI5, soft float
DEVICE_C = """
int LIB_Get_IPC_int(int g, int i, int *v) { (void)g; (void)i; *v = 1; return 0; }
int LIB_Clean_End_Character(char *s) { (void)s; return 0; }
int LIB_Get_DEV_Channel(void) { return 1; }
"""
# Defines one of the three and calls the other two, which are then in its
# symbols, undefined.
TWO_MISSING_C = """
int LIB_Get_DEV_Channel(void);
int LIB_Clean_End_Character(char *s);
int LIB_Get_IPC_int(int g, int i, int *v) {
  (void)g; (void)i; *v = LIB_Get_DEV_Channel() + LIB_Clean_End_Character(0); return 0;
}
"""


class Headers(support.TempDir):
    """Each header rule, as a message says it."""
    CASES = [
        # (what, header, the ABI it is, its words)
        ("armhf", dict(flags=ARMHF_SO), "armhf",
         "a 32-bit ARM EABI5 hard-float shared object"),
        ("armel", dict(flags=ARMEL_SO), "armel",
         "a 32-bit ARM EABI5 soft-float shared object"),
        ("EABI4", dict(flags=0x04000400), None,
         "a 32-bit ARM EABI4 hard-float shared object"),
        ("old ABI", dict(flags=0x00000000), None,
         "a 32-bit ARM old ABI soft-float shared object"),
        ("big-endian", dict(flags=ARMHF_SO, little=False), None,
         "a 32-bit ARM EABI5 big-endian hard-float shared object"),
        ("64-bit", dict(bits=64, machine=183, flags=0), None, "an ELF64 AArch64 shared object"),
        ("x86-64", dict(bits=64, machine=62, flags=0), None,
         "an ELF64 Advanced Micro Devices X86-64 shared object"),
        ("unknown machine", dict(machine=999, flags=0), None,
         "an ELF32 machine 999 shared object"),
        ("an executable", dict(etype=2, flags=ARMHF_SO), None,
         "a 32-bit ARM EABI5 hard-float executable"),
        ("an object", dict(etype=1, flags=ARMHF_SO), None,
         "a 32-bit ARM EABI5 hard-float object"),
    ]

    def test_each_header(self):
        for what, header, abi, words in self.CASES:
            with self.subTest(what=what):
                path = self.write("lib.so", support.elf_header(**header))
                found = elf.library_file(path)
                self.assertEqual((abi, words), (found.abi, found.words))

    def test_what_is_no_library(self):
        cases = [
            (b"\x7fELF\x01", "a damaged ELF file"),
            (support.elf_header(bits=64)[:60], "a damaged ELF file"),
            (b"!<arch>\n", "an archive of no ELF objects"),
            (b"!<arch>\nx.o/            0           0     0     644     4         `\nabcd",
             "an archive whose member x.o is no ELF object"),
            (b"#!/bin/sh\n", "neither an ELF file, an archive nor a GNU ld script"),
            (b"", "neither an ELF file, an archive nor a GNU ld script"),
        ]
        for data, words in cases:
            with self.subTest(words=words, data=data[:8]):
                self.assertEqual(words, elf.library_data("x", data).words)

    def test_ld_scripts(self):
        for text in ("INPUT(libdevice.so.1)", "GROUP( )", "/* SDK */ GROUP ( libc.so.6 )",
                     "OUTPUT_FORMAT(elf32-littlearm)\nINPUT(-ldevice)"):
            with self.subTest(text=text):
                self.assertTrue(elf.library_data("x", text.encode()).script)
        self.assertFalse(elf.library_data("x", b"INPUTS(x)").script)


@support.needs_cross
class Linked(support.TempDir):
    """Libraries as the cross linker resolves them."""

    def target(self, triple=HF, **kw):
        return Target(triple, **kw)

    def resolve(self, value, triple=HF, ldflags="", device=True, label="DEVICE_LIBRARY"):
        library = Library(label, value)
        resolve_library(Runner(), self.target(triple), library, self.tmp, ldflags,
                        device=device)
        return library

    def refused(self, *args, **kw):
        with self.assertRaises(Refused) as said:
            self.resolve(*args, **kw)
        return str(said.exception)

    def build(self, name, source, gcc=support.ARMHF_GCC, shared=True):
        os.makedirs(self.path(os.path.dirname(name)), exist_ok=True)
        flags = ["-shared", "-Wl,-soname," + os.path.basename(name)] if shared else ["-c"]
        return support.cross_build(gcc, source, self.path(name), *flags)

    def test_a_device_library_defines_what_is_called(self):
        good = self.build("good/libdevice.so", DEVICE_C)
        self.assertEqual([good], self.resolve(good).files)
        lacking = self.build("lacking/libdevice.so", TWO_MISSING_C)
        self.assertEqual(
            f"DEVICE_LIBRARY={lacking} defines no LIB_Get_DEV_Channel nor "
            "LIB_Clean_End_Character, which the program and the helper module call: is it "
            "the device's support library?", self.refused(lacking))
        # A CGI library need not define them.
        self.assertEqual([lacking], self.resolve(lacking, device=False, label="CGI_LIBRARY").files)

    def test_an_archive_defines_them_in_its_members(self):
        obj = self.build("ar/device.o", DEVICE_C, shared=False)
        subprocess.run(["arm-linux-gnueabihf-ar", "rcs", self.path("ar/libdevice.a"), obj],
                       check=True)
        self.assertEqual([self.path("ar/libdevice.a")],
                         self.resolve(self.path("ar/libdevice.a")).files)
        obj = self.build("ar2/device.o", TWO_MISSING_C, shared=False)
        subprocess.run(["arm-linux-gnueabihf-ar", "rcs", self.path("ar2/libdevice.a"), obj],
                       check=True)
        self.assertIn("defines no LIB_Get_DEV_Channel nor LIB_Clean_End_Character",
                      self.refused(self.path("ar2/libdevice.a")))

    def test_ld_scripts_stand_for_what_they_name(self):
        real = self.build("sdk/libdevice.so.1", DEVICE_C)
        armel = self.build("armel/libdevice.so.1", DEVICE_C, gcc=support.ARMEL_GCC)
        self.write("sdk/libdevice.so", "INPUT(libdevice.so.1)\n")
        self.write("group/libdevice.so", "GROUP( )\n")
        self.write("other/libdevice.so", f"GROUP ( {armel} )\n")
        self.assertEqual([real], self.resolve("device", ldflags=f"-L{self.path('sdk')}").files)
        self.assertEqual([real], self.resolve(self.path("sdk/libdevice.so")).files)
        self.assertTrue(self.refused(self.path("group/libdevice.so")).startswith(
            f"DEVICE_LIBRARY={self.path('group/libdevice.so')} is a GNU ld script naming "
            "nothing the arm-linux-gnueabihf linker finds"))
        self.assertEqual(
            f"DEVICE_LIBRARY={self.path('other/libdevice.so')} ({armel}) is a 32-bit ARM EABI5 "
            "soft-float shared object, not a library of arm-linux-gnueabihf: 32-bit ARM, "
            "little-endian, EABI5, hard-float (armhf), a shared object or archive",
            self.refused(self.path("other/libdevice.so")))

    def test_names_and_paths_that_find_nothing(self):
        self.assertEqual("DEVICE_LIBRARY=nonesuch: the arm-linux-gnueabihf linker finds no "
                         "libnonesuch.so nor libnonesuch.a on its library path",
                         self.refused("nonesuch"))
        self.assertEqual(f"DEVICE_LIBRARY={self.path('none.so')}: no such file",
                         self.refused(self.path("none.so")))
        self.assertEqual(f"DEVICE_LIBRARY={self.tmp} is not a file", self.refused(self.tmp))
        armel = self.build("el/libdevice.so", DEVICE_C, gcc=support.ARMEL_GCC)
        self.assertEqual(
            f"DEVICE_LIBRARY=device ({armel}) is a 32-bit ARM EABI5 soft-float shared object, "
            "not a library of arm-linux-gnueabihf: 32-bit ARM, little-endian, EABI5, "
            "hard-float (armhf), a shared object or archive",
            self.refused("device", ldflags=f"-L{self.path('el')}"))

    def test_no_cross_compiler(self):
        library = Library("DEVICE_LIBRARY", "device")
        with self.assertRaises(Refused) as said:
            resolve_library(Runner(), Target(HF, tool_prefix="/nonesuch/arm-"), library,
                            self.tmp, "")
        self.assertEqual("no /nonesuch/arm-gcc: the arm-linux-gnueabihf cross compiler is not "
                         "installed (or CROSS_PREFIX / tool_prefix names none)",
                         str(said.exception))


@support.needs_cross
class Sysroots(support.TempDir):
    def refused(self, root, triple=HF):
        try:
            check_sysroot(Target(triple, sysroot=root, sysroot_label="CROSS_SYSROOT"))
        except Refused as error:
            return str(error)
        return None

    def test_a_sysroot_holds_its_triples_c_library(self):
        self.assertIsNone(self.refused(f"/usr/{HF}"))
        self.assertIsNone(self.refused(f"/usr/{EL}", EL))
        self.assertEqual(f"CROSS_SYSROOT={self.path('sdk')}: no such folder",
                         self.refused(self.path("sdk")))
        self.write("file", "x")
        self.assertEqual(f"CROSS_SYSROOT={self.path('file')} is not a folder",
                         self.refused(self.path("file")))
        os.makedirs(self.path("empty", "lib"))
        self.assertEqual(
            f"CROSS_SYSROOT={self.path('empty')} holds no C library of {HF}: no lib/libc.so.6 "
            f"nor usr/lib/libc.so.6 nor lib/{HF}/libc.so.6 nor usr/lib/{HF}/libc.so.6",
            self.refused(self.path("empty")))
        self.assertEqual(
            f"CROSS_SYSROOT=/usr/{EL} holds a C library of another ABI: lib/libc.so.6 is a "
            "32-bit ARM EABI5 soft-float shared object, not 32-bit ARM, little-endian, EABI5, "
            "hard-float (armhf), a shared object or archive", self.refused(f"/usr/{EL}"))


if __name__ == "__main__":
    unittest.main()
