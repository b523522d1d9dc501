"""The environment the run makes for its tools, and the tools found by
absolute path: a system PATH whose folders are checked, no variable or
folder of the caller's, a program no other user can change, and Debian's
tools only as their packages installed them (a dpkg database of the
test's own), an SDK's recorded as what they are."""
import hashlib
import os
import unittest
from unittest import mock

import support
from release import tools as T
from release.errors import Refused
from release.plan import Target
from release.runner import Result, Runner

CALLER = {"CXXFLAGS": "-marm", "CFLAGS": "-O0", "CPPFLAGS": "-DX", "CC": "clang",
          "MAKEFLAGS": "-j1", "LDFLAGS": "-Wl,-rpath,/x", "GCC_EXEC_PREFIX": "/x/",
          "APT_CONFIG": "/x/apt.conf", "LD_LIBRARY_PATH": "/x", "GIT_DIR": "/x",
          "GNUPGHOME": "/x", "XDG_CONFIG_HOME": "/x", "PATH": "/home/them/bin:/usr/bin",
          "HOME": "/home/them", "TMPDIR": "/tmp/them", "https_proxy": "http://proxy:3128"}


class Environment(unittest.TestCase):
    def test_the_tools_see_the_runs_environment_alone(self):
        env = T.environment("/usr/bin:/bin", "/w/home", "/w/tmp", CALLER)
        self.assertEqual({"PATH": "/usr/bin:/bin", "HOME": "/w/home", "TMPDIR": "/w/tmp",
                          "LC_ALL": "C", "https_proxy": "http://proxy:3128"}, env)
        with mock.patch.dict(os.environ, CALLER):
            said = Runner(env).run(["/bin/sh", "-c", "env"], "env failed", apart=True).stdout
        seen = dict(line.split("=", 1) for line in said.splitlines() if "=" in line)
        for name in set(CALLER) - {"https_proxy"}:
            with self.subTest(name=name):
                self.assertNotEqual(CALLER[name], seen.get(name))

    def test_the_system_path(self):
        path = T.system_path()
        self.assertTrue(path, path)
        for folder in path.split(":"):
            self.assertIn(folder, ("/usr/sbin", "/usr/bin", "/sbin", "/bin"))


class Programs(support.TempDir):
    def setUp(self):
        super().setUp()
        os.chmod(self.tmp, 0o755)
        self.tool = self.write("bin/tool-12", "#!/bin/sh\n", 0o755)
        os.symlink("tool-12", self.path("bin/tool"))

    def test_found_through_its_links(self):
        self.assertEqual((self.path("bin/tool"), self.tool),
                         T.find_program("tool", f"{self.path('none')}:{self.path('bin')}"))
        self.assertEqual((self.path("bin/tool"), self.tool),
                         T.find_program(self.path("bin/tool"), ""))

    def test_what_another_user_could_change_is_refused(self):
        os.chmod(self.tool, 0o777)
        with self.assertRaises(Refused) as said:
            T.find_program("tool", self.path("bin"), "the tools")
        self.assertIn("can be written by all", str(said.exception))
        os.chmod(self.tool, 0o755)
        os.chmod(self.path("bin"), 0o775)
        with self.assertRaises(Refused) as said:
            T.find_program("tool", self.path("bin"), "the tools")
        self.assertIn(f"{self.path('bin')} can be written by its group", str(said.exception))

    def test_none_there(self):
        self.write("bin/plain", "x", 0o644)
        for name in ("nonesuch", "plain"):
            with self.subTest(name=name), self.assertRaises(Refused) as said:
                T.find_program(name, self.path("bin"), "the tools")
            self.assertEqual(f"the tools: no {name} on the release's PATH ({self.path('bin')})",
                             str(said.exception))


class Packaged(support.TempDir):
    """A dpkg database of the test's own: the package and md5 of each file."""

    def setUp(self):
        super().setUp()
        self.tool = self.write("usr/bin/tool", "the packaged tool\n", 0o755)
        md5 = hashlib.md5(b"the packaged tool\n").hexdigest()
        self.write("info/tools.md5sums", f"{md5}  {self.tool[1:]}\n")
        self.owners = {self.tool: "tools"}

    def runner(self):
        def answers(command):
            if command[:2] == ["dpkg", "-S"]:
                return Result(True, "".join(f"{self.owners[p]}: {p}\n" for p in command[2:]
                                            if p in self.owners), "")
            return None
        return support.FakeRunner(answers)

    def refused(self):
        with self.assertRaises(Refused) as said:
            T.as_installed(self.runner(), [self.tool], "the tools", self.path("info"))
        return str(said.exception)

    def test_as_its_package_installed_it(self):
        self.assertEqual({self.tool: "tools"},
                         T.as_installed(self.runner(), [self.tool], "the tools",
                                        self.path("info")))
        self.write("usr/bin/tool", "a wrapper\n", 0o755)
        self.assertEqual(f"the tools: {self.tool} is not as tools installed it (its md5 is not "
                         "dpkg's), so the release cannot say what built it", self.refused())
        del self.owners[self.tool]
        self.assertEqual(f"the tools: {self.tool} is in no Debian package (a wrapper, or a tool "
                         "put there by hand), so the release cannot say what built it: use the "
                         "cross tools of Debian's packages, or name an SDK's by CROSS_PREFIX",
                         self.refused())


class Toolchains(support.TempDir):
    def sdk(self):
        """An SDK's tools: a compiler that names its linker, which are
        scripts no package holds."""
        os.chmod(self.tmp, 0o755)
        ld = self.write("sdk/libexec/ld", "#!/bin/sh\necho 'GNU ld (SDK) 2.41'\n", 0o755)
        gcc = ("#!/bin/sh\ncase $1 in -print-prog-name=ld) echo " + ld + " ;;"
               " -print-prog-name=*) echo ${1#*=} ;; esac\n")
        for tool in ("gcc", "g++", "ar", "ranlib", "strip"):
            self.write(f"sdk/bin/arm-linux-gnueabihf-{tool}", gcc, 0o755)
        return ld

    def test_an_sdks_tools_by_absolute_path(self):
        ld = self.sdk()
        target = Target("arm-linux-gnueabihf", tool_prefix=self.path("sdk/bin/arm-linux-gnueabihf-"))
        chain = T.find_toolchain(target, Runner(T.environment("/usr/bin:/bin", "", "", {})),
                                 "/usr/bin:/bin")
        self.assertEqual((self.path("sdk/bin/arm-linux-gnueabihf-gcc"), ld, True),
                         (chain.gcc, chain.ld, chain.sdk))
        self.assertEqual(self.path("sdk/bin/arm-linux-gnueabihf-"), chain.prefix)

    @support.needs_cross
    def test_debians_by_absolute_path_as_installed(self):
        path = T.system_path()
        chain = T.find_toolchain(Target("arm-linux-gnueabihf"),
                                 Runner(T.environment(path, "", "", {})), path)
        self.assertTrue(os.path.isabs(chain.gxx) and os.path.isabs(chain.ld), chain)
        self.assertEqual(os.path.realpath(chain.ld), chain.ld)
        self.assertFalse(chain.sdk)
        self.assertIn(os.path.realpath(chain.gxx), chain.packages)


if __name__ == "__main__":
    unittest.main()
