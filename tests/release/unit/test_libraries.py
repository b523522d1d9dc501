"""What a library given to the release is: ELF headers and objects made
here for each rule of the ABI, real cross-built objects, archives and ld
scripts resolved by the cross linker itself, each read once; the
compiler's ABI; an SDK's sysroot, before and after the build."""
import os
import subprocess
import threading
import unittest

import support
from release import elf, libraries
from release.errors import Failed, Refused
from release.libraries import check_sysroot, resolve_library
from release.plan import Library, Target
from release.runner import Runner
from release.tools import environment, find_toolchain, system_path

HF, EL = "arm-linux-gnueabihf", "arm-linux-gnueabi"
MHF = "arm-linux-musleabihf"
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

    def test_an_objects_float_abi_from_its_attributes(self):
        """Where the header is silent, as GNU ld reads the attributes: code
        that uses no floating point (Debian's own aeabi_sighandlers.oS of
        libc_nonshared.a) or says it suits both goes with either ABI."""
        cases = [({23: 1, 28: 1}, "armhf"), ({23: 1}, "armel"), ({23: 1, 28: 0}, "armel"),
                 ({6: 10}, "either"), ({23: 1, 28: 3}, "either"), ({}, "either")]
        for attributes, abi in cases:
            with self.subTest(attributes=attributes):
                self.assertEqual(abi, elf.read_elf(support.arm_object(attributes)).abi())

    def test_an_archive_of_both_kinds_of_members(self):
        def archive(*members):
            data = b"!<arch>\n"
            for name, body in members:
                data += f"{name + '/':<16}{0:<12}{0:<6}{0:<6}{644:<8}{len(body):<10}`\n".encode()
                data += body + (b"\n" if len(body) % 2 else b"")
            return data
        hard, soft, free = (support.arm_object(a) for a in ({23: 1, 28: 1}, {23: 1}, {6: 10}))
        cases = [((("a.o", hard), ("b.oS", free)), "armhf",
                  "an archive of 32-bit ARM EABI5 hard-float objects"),
                 ((("b.oS", free), ("a.o", soft)), "armel",
                  "an archive of 32-bit ARM EABI5 soft-float objects"),
                 ((("b.oS", free),), "either", "an archive of 32-bit ARM EABI5 float-free objects"),
                 ((("a.o", hard), ("b.o", soft)), None,
                  "an archive whose member b.o is a 32-bit ARM EABI5 soft-float object")]
        for members, abi, words in cases:
            with self.subTest(words=words):
                found = elf.library_data("x.a", archive(*members))
                self.assertEqual((abi, words), (found.abi, found.words))

    def test_the_libraries_link_name(self):
        for value, name in (("device", "device"), ("/sdk/libdevice.so", "device"),
                            ("/sdk/libdev.so.1", "dev"), ("/sdk/libcgic.a", "cgic"),
                            ("/sdk/device.so", ":device.so")):
            with self.subTest(value=value):
                self.assertEqual(name, libraries.link_name(value))

    def test_ld_scripts(self):
        for text in ("INPUT(libdevice.so.1)", "GROUP( )", "/* SDK */ GROUP ( libc.so.6 )",
                     "OUTPUT_FORMAT(elf32-littlearm)\nINPUT(-ldevice)"):
            with self.subTest(text=text):
                self.assertTrue(elf.library_data("x", text.encode()).script)
        self.assertFalse(elf.library_data("x", b"INPUTS(x)").script)


_CHAINS = {}


def toolchain(target):
    """TARGET's tools, found once a test run for each prefix."""
    path = system_path()
    runner = Runner(environment(path, "", "", {}))
    if target.prefix not in _CHAINS:
        _CHAINS[target.prefix] = find_toolchain(target, runner, path)
    target.toolchain = _CHAINS[target.prefix]
    return runner


def files(library):
    return [item.source for item in library.inputs]


@support.needs_cross
class Linked(support.TempDir):
    """Libraries as the cross linker resolves them."""

    def target(self, triple=HF, **kw):
        target = Target(triple, **kw)
        self.runner = toolchain(target)
        return target

    def resolve(self, value, triple=HF, ldflags="", device=True, label="DEVICE_LIBRARY"):
        library = Library(label, value)
        target = self.target(triple)
        resolve_library(self.runner, target, target.toolchain, library, self.tmp, ldflags,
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
        self.assertEqual([good], files(self.resolve(good)))
        lacking = self.build("lacking/libdevice.so", TWO_MISSING_C)
        self.assertEqual(
            f"DEVICE_LIBRARY={lacking} defines no LIB_Get_DEV_Channel nor "
            "LIB_Clean_End_Character, which the program and the helper module call: is it "
            "the device's support library?", self.refused(lacking))
        # A CGI library need not define them.
        self.assertEqual([lacking], files(self.resolve(lacking, device=False,
                                                       label="CGI_LIBRARY")))

    def test_an_archive_defines_them_in_its_members(self):
        obj = self.build("ar/device.o", DEVICE_C, shared=False)
        subprocess.run(["arm-linux-gnueabihf-ar", "rcs", self.path("ar/libdevice.a"), obj],
                       check=True)
        self.assertEqual([self.path("ar/libdevice.a")],
                         files(self.resolve(self.path("ar/libdevice.a"))))
        obj = self.build("ar2/device.o", TWO_MISSING_C, shared=False)
        subprocess.run(["arm-linux-gnueabihf-ar", "rcs", self.path("ar2/libdevice.a"), obj],
                       check=True)
        self.assertIn("defines no LIB_Get_DEV_Channel nor LIB_Clean_End_Character",
                      self.refused(self.path("ar2/libdevice.a")))

    def test_a_device_library_of_the_other_c_library(self):
        # musl's libc.so, as far as a link can tell: a library of that soname.
        musl = self.build("musl/libc.so", "int musl_here(void) { return 0; }\n")
        on_musl = self.build("on-musl/libdevice.so", DEVICE_C)
        subprocess.run([support.ARMHF_GCC, "-shared", "-nostdlib", "-Wl,--no-as-needed", "-o",
                        on_musl, on_musl + ".c", musl], check=True)
        on_glibc = self.build("on-glibc/libdevice.so", DEVICE_C)
        subprocess.run([support.ARMHF_GCC, "-shared", "-nostdlib", "-Wl,--no-as-needed", "-o",
                        on_glibc, on_glibc + ".c", f"/usr/{HF}/lib/libc.so.6"], check=True)
        neither = self.build("neither/libdevice.so", DEVICE_C)
        cases = [
            (on_glibc, MHF, f"DEVICE_LIBRARY={on_glibc} is built for glibc (it needs "
             f"libc.so.6), not for musl, the C library of {MHF}: give the device library of "
             "its musl SDK"),
            (on_musl, HF, f"DEVICE_LIBRARY={on_musl} is built for musl (it needs libc.so), not "
             f"for glibc, the C library of {HF}: give the device library of its glibc SDK"),
            (on_musl, MHF, None), (on_glibc, HF, None), (neither, MHF, None), (neither, HF, None)]
        for path, triple, expected in cases:
            with self.subTest(path=path, triple=triple):
                if expected is None:
                    self.assertEqual([path], files(self.resolve(path, triple)))
                else:
                    self.assertEqual(expected, self.refused(path, triple))

    def test_ld_scripts_stand_for_what_they_name(self):
        real = self.build("sdk/libdevice.so.1", DEVICE_C)
        armel = self.build("armel/libdevice.so.1", DEVICE_C, gcc=support.ARMEL_GCC)
        self.write("sdk/libdevice.so", "INPUT(libdevice.so.1)\n")
        self.write("group/libdevice.so", "GROUP( )\n")
        self.write("other/libdevice.so", f"GROUP ( {armel} )\n")
        by_name = self.resolve("device", ldflags=f"-L{self.path('sdk')}")
        self.assertEqual(([real], "device"), (files(by_name), by_name.link_name))
        self.assertEqual([real], files(self.resolve(self.path("sdk/libdevice.so"))))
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

    def test_what_was_read_is_what_is_linked(self):
        """Each file is read once; the run's copy is what it read, whatever
        the file becomes after."""
        good = self.build("good/libdevice.so", DEVICE_C)
        library = self.resolve(good)
        with open(good, "rb") as f:
            read = f.read()
        with open(good, "wb") as f:
            f.write(b"another library now")
        os.makedirs(self.path("copies"))
        fd = os.open(self.path("copies"), os.O_RDONLY | os.O_DIRECTORY)
        self.addCleanup(os.close, fd)
        linked = libraries.write_inputs(None, None, library, fd, self.path("copies"))
        self.assertEqual([self.path("copies/libdevice.so")], linked)
        with open(linked[0], "rb") as f:
            self.assertEqual(read, f.read())
        os.unlink(good)
        os.mkfifo(good)
        self.assertIn(f"DEVICE_LIBRARY={good} is not a file", self.refused(good))

    def test_a_thin_archive_is_linked_as_its_members_read(self):
        obj = self.build("thin/device.o", DEVICE_C, shared=False)
        subprocess.run(["arm-linux-gnueabihf-ar", "rcsT", self.path("thin/libdev.a"), obj],
                       check=True)
        library = self.resolve(self.path("thin/libdev.a"))
        self.assertEqual(([obj], True), (files(library), library.thin))
        os.makedirs(self.path("copies"))
        fd = os.open(self.path("copies"), os.O_RDONLY | os.O_DIRECTORY)
        self.addCleanup(os.close, fd)
        target = self.target()
        (linked,) = libraries.write_inputs(self.runner, target.toolchain, library, fd,
                                           self.path("copies"))
        with open(linked, "rb") as f:
            self.assertEqual(elf.AR_MAGIC, f.read(8))
        self.assertIn("LIB_Get_IPC_int", elf.library_file(linked).defines)

    def test_the_compiler_makes_code_of_its_abi(self):
        for triple, prefix, flags, makes in (
                (HF, "arm-linux-gnueabi-", "", "soft-float"),
                (HF, "", "-mfloat-abi=soft", "soft-float"),
                (EL, "arm-linux-gnueabihf-", "", "hard-float")):
            with self.subTest(triple=triple, prefix=prefix, flags=flags):
                target = self.target(triple, tool_prefix=prefix, compiler_flags=flags)
                with self.assertRaises(Refused) as said:
                    libraries.check_compiler(self.runner, target, target.toolchain, self.tmp)
                self.assertIn(f"makes 32-bit ARM EABI5 {makes} code, not", str(said.exception))
        for triple in (HF, EL):
            target = self.target(triple)
            libraries.check_compiler(self.runner, target, target.toolchain, self.tmp)


class ReadOnce(support.TempDir):
    def test_a_fifo_is_never_waited_on(self):
        """As it is read, a file is no FIFO: it is refused at once. Were it
        opened to wait for a writer, one comes in 5 s, and says it had to."""
        fifo = self.path("libdevice.so")
        os.mkfifo(fifo)
        waited = []

        def writer():
            waited.append(True)
            os.close(os.open(fifo, os.O_WRONLY | os.O_NONBLOCK))
        rescue = threading.Timer(5, writer)
        rescue.start()
        self.addCleanup(rescue.cancel)
        with self.assertRaises(Refused) as said:
            libraries.read_input(fifo, "DEVICE_LIBRARY=x")
        rescue.cancel()
        self.assertEqual((f"DEVICE_LIBRARY=x ({fifo}) is not a file", []),
                         (str(said.exception), waited))
        self.write("big", b"")
        os.truncate(self.path("big"), 256 * 1024 * 1024 + 1)
        with self.assertRaises(Refused) as said:
            libraries.read_input(self.path("big"), "DEVICE_LIBRARY=x")
        self.assertIn("is larger than a library the release takes (268435457 bytes; at most "
                      "268435456)", str(said.exception))


class SysrootFiles(support.TempDir):
    def test_a_file_the_link_took_that_changed_fails_the_run(self):
        self.write("sdk/usr/lib/crt1.o", "crt1")
        self.write("sdk/usr/lib/sub/libc_nonshared.a", "archive")
        self.write("sdk/usr/include/stdio.h", "not a library")
        before = libraries.sysroot_files(self.path("sdk"))
        self.assertEqual(sorted([self.path("sdk/usr/lib/crt1.o"),
                                 self.path("sdk/usr/lib/sub/libc_nonshared.a")]), sorted(before))
        taken = [self.path("sdk/usr/lib/crt1.o"), "/usr/lib/gcc/elsewhere.o"]
        libraries.check_sysroot_unchanged("CROSS_SYSROOT", self.path("sdk"), before, taken)
        self.write("sdk/usr/lib/crt1.o", "another crt1")
        with self.assertRaises(Failed) as said:
            libraries.check_sysroot_unchanged("CROSS_SYSROOT", self.path("sdk"), before, taken)
        self.assertEqual(f"CROSS_SYSROOT={self.path('sdk')}: {self.path('sdk/usr/lib/crt1.o')}, "
                         "which the link took, changed while the run built: the release was "
                         "not taken", str(said.exception))
        self.write("sdk/usr/lib/new.o", "new")
        with self.assertRaises(Failed) as said:
            libraries.check_sysroot_unchanged("CROSS_SYSROOT", self.path("sdk"), before,
                                              [self.path("sdk/usr/lib/new.o")])
        self.assertIn("was not there before the build", str(said.exception))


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

    def test_a_musl_sysroot_holds_libc_so_and_its_loader(self):
        os.makedirs(self.path("musl-sdk", "lib"))
        support.cross_build(support.ARMHF_GCC, "int x;\n", self.path("musl-sdk", "lib", "libc.so"),
                            "-shared")
        # glibc's usr/lib/libc.so, a GNU ld script, is no musl.
        os.makedirs(self.path("musl-sdk", "usr", "lib"))
        self.write("musl-sdk/usr/lib/libc.so", "GROUP ( libc.so.6 )\n")
        root = self.path("musl-sdk")
        self.assertEqual(f"CROSS_SYSROOT={root} holds musl's lib/libc.so but not its loader "
                         "lib/ld-musl-armhf.so.1, which the program asks for",
                         self.refused(root, MHF))
        os.symlink("libc.so", self.path("musl-sdk", "lib", "ld-musl-armhf.so.1"))
        self.assertIsNone(self.refused(root, MHF))
        self.assertEqual(f"CROSS_SYSROOT={root} holds musl's C library (lib/libc.so), not glibc, "
                         f"the C library of {HF}", self.refused(root, HF))
        self.assertEqual(f"CROSS_SYSROOT=/usr/{HF} holds glibc's C library (lib/libc.so.6), not "
                         f"musl, the C library of {MHF}", self.refused(f"/usr/{HF}", MHF))


if __name__ == "__main__":
    unittest.main()
