"""The run around the phases: the flags configure gets, what a failed
tool's message says, the glibc floor, what a build with an rpath meets,
and that a refusal, an error of the file system or too old a Python ends
in a line, never a traceback."""
import glob
import os
import subprocess
import sys
import unittest
from unittest import mock

import support
from release import build, cli, verify
from release.errors import Failed
from release.facts import ElfFacts, Libc
from release.plan import Plan, Target
from release.runner import Runner
from test_render import recorded

MHF = "arm-linux-musleabihf"


class Environment(unittest.TestCase):
    def test_configure_gets_only_the_recorded_flags(self):
        plan = Plan([], "/d", "/w", None, "", ldflags="-L/sdk/lib")
        target = Target("arm-linux-gnueabihf", compiler_flags="-mtune=cortex-a9")
        self.assertEqual({"SOURCE_DATE_EPOCH": "5", "CFLAGS": "-mtune=cortex-a9",
                          "CXXFLAGS": "-mtune=cortex-a9", "LDFLAGS": "-L/sdk/lib"},
                         build.configure_env(target, plan, 5))
        self.assertEqual({"SOURCE_DATE_EPOCH": "5"},
                         build.configure_env(Target("arm-linux-gnueabi"),
                                             Plan([], "/d", "/w", None, ""), 5))


class Failures(unittest.TestCase):
    def test_a_failed_tool_says_its_first_errors(self):
        script = ("echo '[ 50%] Linking C executable sc_ready.cgi'; "
                  "echo 'main.c:(.text+0x1c): undefined reference to `LIB_Get_IPC_int'\"'\"; "
                  "echo 'collect2: error: ld returned 1 exit status' >&2; exit 1")
        with self.assertRaises(Failed) as said:
            Runner({"PATH": "/usr/bin:/bin"}, "/w/logs/1.log").run(
                ["sh", "-c", script], "the arm-linux-gnueabihf build failed")
        self.assertEqual("the arm-linux-gnueabihf build failed:\n"
                         "  main.c:(.text+0x1c): undefined reference to `LIB_Get_IPC_int'\n"
                         "  collect2: error: ld returned 1 exit status\n"
                         "its messages are in /w/logs/1.log", str(said.exception))

    def test_at_most_five_lines(self):
        script = "for i in 1 2 3 4 5 6 7; do echo \"x.c:$i: error: no\"; done; exit 2"
        with self.assertRaises(Failed) as said:
            Runner({"PATH": "/usr/bin:/bin"}, "/l").run(["sh", "-c", script], "it failed")
        lines = str(said.exception).splitlines()
        self.assertEqual(["  x.c:1: error: no", "  x.c:5: error: no"], [lines[1], lines[5]])
        self.assertEqual("its messages are in /l", lines[6])

    def test_a_tool_that_says_nothing_useful(self):
        with self.assertRaises(Failed) as said:
            Runner({"PATH": "/usr/bin:/bin"}, "/l").run(["sh", "-c", "exit 3"], "it failed")
        self.assertEqual("it failed; its messages are in /l", str(said.exception))


class Floor(unittest.TestCase):
    def test_the_floor_follows_a_named_suite(self):
        cases = [(False, "2.31-9", (2, 4)), (True, "2.31-9", (2, 31)),
                 (True, "2.36-9+deb12u4", (2, 36)), (True, "", (2, 4)), (False, "", (2, 4))]
        for named, glibc, floor in cases:
            with self.subTest(named=named, glibc=glibc):
                target = Target("arm-linux-gnueabihf", suite_named=named)
                self.assertEqual(floor, cli.glibc_floor(target, Libc(glibc=glibc)))

    def test_a_program_newer_than_its_floor_is_not_taken(self):
        facts = recorded()
        program = facts.targets[1].elf[-1]
        self.assertTrue(program.path.endswith("/sc_ready.cgi"))
        plan = Plan([], "/d", "/w", None, "")
        floors = {"arm-linux-gnueabi": (2, 4), "arm-linux-gnueabihf": (2, 4)}
        with mock.patch("builtins.print"):
            cli.verify_release(plan, facts, floors)
            facts.targets[1].elf.append(ElfFacts(program.path, 1, [], "GLIBC_2.34"))
            with self.assertRaises(Failed):
                cli.verify_release(plan, facts, floors)
            cli.verify_release(plan, facts, dict(floors, **{"arm-linux-gnueabihf": (2, 36)}))
        with mock.patch("builtins.print") as printed, self.assertRaises(Failed):
            cli.verify_release(plan, facts, floors)
        self.assertIn(mock.call("FAIL: arm-linux-gnueabihf/var/www/cgi-bin/sc_ready.cgi needs "
                                "GLIBC_2.34, newer than the device's glibc 2.4", flush=True),
                      printed.call_args_list)


class Loader(unittest.TestCase):
    def test_a_program_asks_for_its_triples_loader(self):
        facts = recorded()
        program = facts.targets[1].elf[-1]
        plan = Plan([], "/d", "/w", None, "")
        floors = {"arm-linux-gnueabi": (2, 4), "arm-linux-gnueabihf": (2, 4)}
        self.assertEqual("/lib/ld-linux-armhf.so.3", program.interpreter)
        program.interpreter = "/lib/ld-musl-armhf.so.1"
        with mock.patch("builtins.print") as printed, self.assertRaises(Failed):
            cli.verify_release(plan, facts, floors)
        self.assertIn(mock.call(f"FAIL: {program.path} asks for /lib/ld-musl-armhf.so.1, not "
                                "/lib/ld-linux-armhf.so.3", flush=True), printed.call_args_list)


@support.needs_cross
class OnMusl(support.TempDir):
    """What keeps a program off musl: glibc's names in it, a symbol that
    neither musl's libc.so nor the other files define."""

    def build(self, name, source, *flags):
        return support.cross_build(support.ARMHF_GCC, source, self.path(name), "-shared",
                                   "-Wl,--no-as-needed", *flags)

    def read(self, path):
        with open(path, "rb") as f:
            return f.read()

    def test_each_symbol_taken_is_defined_and_nothing_is_glibc_s(self):
        libc = self.read(self.build("libc.so", "int puts(const char *s) { return !s; }\n",
                                    "-Wl,-soname,libc.so"))
        device = self.build("libdevice.so", "int puts(const char *);\n"
                            "extern int USB_LES_STATUS;\n"
                            "int LIB_Get_DEV_Channel(void) { return puts(\"x\") + USB_LES_STATUS; }\n",
                            self.path("libc.so"))
        program = "int LIB_Get_DEV_Channel(void);\nint USB_LES_STATUS;\n" \
            "int cgiMain(void) { return LIB_Get_DEV_Channel(); }\n"
        good = self.build("good.so", program, device)
        lacking = self.build("lacking.so", "int strlcpy_nonesuch(void);\n"
                             "int cgiMain(void) { return strlcpy_nonesuch(); }\n")
        named = self.read(good) + b"\0GLIBC_2.4\0"
        cases = [
            ({"good": self.read(good), "device": self.read(device)}, []),
            ({"good": self.read(good)}, ["good takes LIB_Get_DEV_Channel, which musl's libc.so "
                                         "does not define"]),
            ({"lacking": self.read(lacking)}, ["lacking takes strlcpy_nonesuch, which musl's "
                                               "libc.so does not define"]),
            ({"named": named, "device": self.read(device)},
             ["named names GLIBC_2.4, of glibc, on musl"]),
        ]
        for files, expected in cases:
            with self.subTest(files=list(files)):
                self.assertEqual(expected, verify.musl_problems(MHF, files, libc))
        self.assertEqual([f"{MHF}: no musl libc.so to check the programs' symbols against"],
                         verify.musl_problems(MHF, {"good": self.read(good)}, None))


class Rpaths(unittest.TestCase):
    def test_an_rpath_from_any_flag_is_refused(self):
        target = Target("arm-linux-gnueabihf")
        with mock.patch.object(cli, "built_rpaths", lambda build: {"sc_ready.cgi": ["/opt/lib"]}), \
                self.assertRaises(Failed) as said:
            cli.check_built(target, "/b", None)
        self.assertEqual("the arm-linux-gnueabihf build gave sc_ready.cgi an rpath (/opt/lib), "
                         "from COMPILER_FLAGS or LDFLAGS (a response file too), which the "
                         "release does not keep: the device finds its libraries on its library "
                         "path (-Wl,-rpath-link is for the link alone)", str(said.exception))


class Ends(support.TempDir):
    """The program as release.sh starts it: a line of why, no traceback."""

    def run_release(self, *args, **env):
        base = {k: v for k, v in os.environ.items() if k in ("PATH", "HOME")}
        base.update(RELEASE_WORK=self.path("work"), RELEASE_DIST=self.path("dist"),
                    XDG_CACHE_HOME=self.path("cache"))
        base.update(env)
        return subprocess.run([sys.executable, "-B", "-I", os.path.join(support.TOP, "scripts",
                                                                          "release"), *args],
                              env=base, capture_output=True, text=True, stdin=subprocess.DEVNULL)

    def test_messages_not_tracebacks(self):
        bad = self.write("bad.toml", b"triple = \"\xff\"\n")
        cases = [
            ((), {"RELEASE_WORK": "/proc/version/work"},
             "release: RELEASE_WORK=/proc/version/work: /proc/version is not a folder"),
            (("--device", "/dev/zero"), {}, "release: --device /dev/zero is not a file"),
            (("--device", bad), {}, f"release: --device {bad} is not UTF-8 text"),
            (("arm-linux-gnueabihf",), {"LDFLAGS": "-L'/sdk"},
             "release: LDFLAGS=-L'/sdk cannot be split into words as a shell would"),
            (("arm-linux-gnueabihf",), {"CROSS_SYSROOT": self.path("nonesuch")},
             f"release: CROSS_SYSROOT={self.path('nonesuch')}: no such folder"),
        ]
        # The program runs isolated (-I): it reads TOML only where this
        # Python has a reader of its own.
        reads_toml = subprocess.call(
            [sys.executable, "-B", "-I", "-c", "import sys; sys.path.insert(0, sys.argv[1]); "
             "from release import tomlfile; sys.exit(bool(tomlfile.MISSING))",
             os.path.join(support.TOP, "scripts")]) == 0
        for args, env, expected in cases:
            if args[:1] == ("--device",) and not reads_toml:
                continue
            with self.subTest(args=args, env=env):
                result = self.run_release(*args, **env)
                self.assertEqual(1, result.returncode, result.stderr)
                self.assertNotIn("Traceback", result.stderr)
                self.assertTrue(result.stderr.startswith(expected), result.stderr)

    def test_too_old_a_python_is_refused_in_a_line(self):
        olds = sorted(set(glob.glob(os.path.expanduser("~/.pyenv/versions/3.[5-8].*/bin/python3"))
                          + [p for p in (f"/usr/bin/python3.{n}" for n in range(5, 9))
                             if os.path.exists(p)]))
        if not olds:
            self.skipTest("no Python before 3.9 here")
        for python in olds:
            with self.subTest(python=python):
                result = subprocess.run([python, "-B", "-I", os.path.join(support.TOP, "scripts",
                                                                          "release"), "--help"],
                                        capture_output=True, text=True, stdin=subprocess.DEVNULL)
                self.assertEqual(1, result.returncode)
                self.assertEqual("", result.stdout)
                self.assertRegex(result.stderr, r"\Arelease: needs Python 3\.9 or later; "
                                                r"python3 here is 3\.[5-8] \(\S+\)\n\Z")

    def test_an_unknown_option(self):
        result = self.run_release("--nonesuch")
        self.assertEqual(2, result.returncode)
        self.assertIn("release.sh: error: unrecognized arguments: --nonesuch", result.stderr)


if __name__ == "__main__":
    unittest.main()
