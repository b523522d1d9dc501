"""What a run is given: each input's rule, the device files and the
variables as two ways of saying one plan, and the folders refused before
anything is looked at."""
import os
import unittest
from unittest import mock

import support
from release import plan as plans
from release import tomlfile
from release.errors import Refused
from release.inputs import INPUTS, INPUTS_BY_KEY, markdown_table

HF, EL = "arm-linux-gnueabihf", "arm-linux-gnueabi"
MHF, MEL = "arm-linux-musleabihf", "arm-linux-musleabi"


def plan_of(env, devices=(), triples=(), top="/src/top"):
    return plans.plan_release(list(devices), list(triples), env, top=top)


def refusal(env, devices=(), triples=()):
    try:
        plan_of(env, devices, triples)
    except Refused as error:
        return str(error)
    return None


class Values(unittest.TestCase):
    # Each variable's rule, at and past its limits.
    CASES = [
        ("SOURCE_DATE_EPOCH", "0", None),
        ("SOURCE_DATE_EPOCH", "1", None),
        ("SOURCE_DATE_EPOCH", "8589934591", None),
        ("SOURCE_DATE_EPOCH", "8589934592",
         "SOURCE_DATE_EPOCH=8589934592 is not a time the release can carry: seconds since "
         "1970 in decimal digits, no leading zero, at most 8589934591"),
        ("SOURCE_DATE_EPOCH", "09",
         "SOURCE_DATE_EPOCH=09 is not a time the release can carry: seconds since 1970 in "
         "decimal digits, no leading zero, at most 8589934591"),
        ("SOURCE_DATE_EPOCH", "0100", "SOURCE_DATE_EPOCH=0100 is not a time"),
        ("SOURCE_DATE_EPOCH", "99999999999", "SOURCE_DATE_EPOCH=99999999999 is not a time"),
        ("SOURCE_DATE_EPOCH", "1e9", "SOURCE_DATE_EPOCH=1e9 is not a time"),
        ("SOURCE_DATE_EPOCH", " 1", "SOURCE_DATE_EPOCH= 1 is not a time"),
        ("LDFLAGS", "-L/sdk/usr/lib -Wl,-rpath-link,/sdk/lib", None),
        ("LDFLAGS", "-L'/sdk/my lib'", None),
        ("LDFLAGS", "-L'/sdk", "LDFLAGS=-L'/sdk cannot be split into words as a shell would "
                               "(No closing quotation)"),
        ("LDFLAGS", "-Wl,-rpath,/opt/lib", "LDFLAGS=-Wl,-rpath,/opt/lib gives the program an "
         "rpath (-Wl,-rpath,/opt/lib), which the release does not keep"),
        ("LDFLAGS", "-Wl,--rpath=/opt/lib", "gives the program an rpath"),
        ("LDFLAGS", "-Xlinker -rpath -Xlinker /opt", "gives the program an rpath (-Xlinker)"),
        ("LDFLAGS", "-Wl,-R,/opt/lib", "gives the program an rpath"),
        ("RELEASE_SUITES", "bullseye bookworm", None),
        ("RELEASE_SUITES", "bookworm-backports", None),
        ("RELEASE_SUITES", "bullseye ../../etc",
         "RELEASE_SUITES=bullseye ../../etc holds '../../etc', which is no suite name"),
        ("RELEASE_SUITES", "a/b", "is no suite name"),
        # A suite names a folder of the cache and apt's lists.
        ("RELEASE_SUITES", "s" * 64, None),
        ("RELEASE_SUITES", "s" * 65, "is no suite name (letters, digits, '.', '+', '_' and '-', "
                                     "as bullseye, at most 64)"),
        ("DEBIAN_ARCHIVE", "http://a/" + "d" * 119, None),
        ("DEBIAN_ARCHIVE", "http://a/" + "d" * 120, "at most 128 characters"),
        # Undecodable bytes of the environment, as Python gives them.
        ("RELEASE_WORK", "/srv/w\udcff", "RELEASE_WORK=/srv/w\udcff is not UTF-8 text"),
        ("XDG_CACHE_HOME", "/c\udce9", "is not UTF-8 text"),
        ("RELEASE_WAIT", "1", None),
        ("RELEASE_WAIT", "999999", None),
        ("RELEASE_WAIT", "0", "RELEASE_WAIT=0 is not a count of seconds from 1 to 999999"),
        ("RELEASE_WAIT", "1000000", "is not a count of seconds"),
        ("DEBIAN_ARCHIVE", "http://127.0.0.1:1/debian", None),
        ("DEBIAN_ARCHIVE", "file:/srv/debian", None),
        ("DEBIAN_ARCHIVE", "deb.debian.org", "DEBIAN_ARCHIVE=deb.debian.org is no archive"),
        ("DEBIAN_ARCHIVE", "http://a b", "is no archive address"),
        ("COMPILER_FLAGS", "-mtune=cortex-a9", None),
        ("COMPILER_FLAGS", "-O2 evil.c", "COMPILER_FLAGS=-O2 evil.c is not a list of compiler "
                                         "options, each starting with '-'"),
        ("COMPILER_FLAGS", "-Wl,-rpath,/opt", "COMPILER_FLAGS=-Wl,-rpath,/opt gives the program an "
                                              "rpath (-Wl,-rpath,/opt)"),
        ("RELEASE_DEBUG", "1", None),
        ("RELEASE_DEBUG", "yes", "RELEASE_DEBUG=yes is neither 0 nor 1"),
    ]

    def test_each_rule(self):
        for name, value, expected in self.CASES:
            with self.subTest(name=name, value=value):
                triples = [HF] if name == "COMPILER_FLAGS" else []
                said = refusal({name: value}, triples=triples)
                if expected is None:
                    self.assertIsNone(said)
                else:
                    self.assertIsNotNone(said)
                    self.assertTrue(said.startswith(expected) or expected in said, said)

    def test_the_wait_is_the_plans(self):
        self.assertEqual(7, plan_of({"RELEASE_WAIT": "7"}).wait)
        self.assertEqual(1800, plan_of({}).wait)

    def test_the_latest_time_is_kept_as_it_is(self):
        self.assertEqual(8589934591, plan_of({"SOURCE_DATE_EPOCH": "8589934591"}).source_date)
        self.assertEqual(0, plan_of({"SOURCE_DATE_EPOCH": "0"}).source_date)
        self.assertIsNone(plan_of({}).source_date)


class Variables(unittest.TestCase):
    CASES = [
        ({"DEVICE_LIBRARY": "device"}, [],
         "DEVICE_LIBRARY is a library of one ABI: name its triple, or give "
         "DEVICE_LIBRARY_ARMEL and DEVICE_LIBRARY_ARMHF"),
        ({"DEVICE_LIBRARY_ARMHF": "device"}, [],
         "DEVICE_LIBRARY_ARMEL and DEVICE_LIBRARY_ARMHF come together: give both, or name "
         "only the triples they are for"),
        ({"DEVICE_LIBRARY_ARMHF_MUSL": "d", "DEVICE_LIBRARY_ARMHF": "d"}, [HF, MHF, MEL],
         "DEVICE_LIBRARY_ARMHF and DEVICE_LIBRARY_ARMHF_MUSL and DEVICE_LIBRARY_ARMEL_MUSL "
         "come together: give each, or name only the triples they are for"),
        ({"DEVICE_LIBRARY_ARMHF_MUSL": "device"}, [HF],
         "DEVICE_LIBRARY_ARMHF_MUSL is the library for arm-linux-musleabihf, which this run "
         "does not build"),
        ({"DEVICE_LIBRARY_ARMEL": "device"}, [HF],
         "DEVICE_LIBRARY_ARMEL is the library for arm-linux-gnueabi, which this run does not "
         "build"),
        ({"DEVICE_LIBRARY": "a", "DEVICE_LIBRARY_ARMHF": "b"}, [HF],
         "DEVICE_LIBRARY and DEVICE_LIBRARY_ARMHF both name the arm-linux-gnueabihf library: "
         "give one"),
        ({"CROSS_SYSROOT": "/sdk"}, [],
         "CROSS_SYSROOT is of one ABI's SDK: name its triple "
         "(./scripts/release.sh arm-linux-gnueabihf)"),
        ({"CROSS_SYSROOT": "/sdk", "RELEASE_SUITES": "bullseye"}, [HF],
         "CROSS_SYSROOT is an SDK's, which brings its C library; RELEASE_SUITES is for "
         "Debian's: give one"),
        ({}, ["arm-linux-gnu"], "no ABI arm-linux-gnu: arm-linux-gnueabi, arm-linux-gnueabihf, "
         "arm-linux-musleabi, arm-linux-musleabihf"),
        ({"COMPILER_FLAGS": "-O2"}, [],
         "COMPILER_FLAGS is of one ABI: name its triple, or give COMPILER_FLAGS_ARMEL and "
         "COMPILER_FLAGS_ARMHF"),
        ({"COMPILER_FLAGS_ARMEL": "-O2"}, [HF],
         "COMPILER_FLAGS_ARMEL is the flags for arm-linux-gnueabi, which this run does not "
         "build"),
        ({"COMPILER_FLAGS": "-O2", "COMPILER_FLAGS_ARMHF": "-O1"}, [HF],
         "COMPILER_FLAGS and COMPILER_FLAGS_ARMHF both name the arm-linux-gnueabihf flags: "
         "give one"),
    ]

    def test_refused(self):
        for env, triples, expected in self.CASES:
            with self.subTest(env=env, triples=triples):
                self.assertEqual(expected, refusal(env, triples=triples))

    def test_each_triple_by_its_row(self):
        env = {"DEVICE_LIBRARY_ARMHF_MUSL": "/sdk/musl/libdevice.so",
               "DEVICE_LIBRARY_ARMHF": "/sdk/glibc/libdevice.so",
               "DEVICE_LIBRARY_ARMEL_MUSL": "/sdk/armel/libdevice.so",
               "COMPILER_FLAGS_ARMEL_MUSL": "-O1"}
        plan = plan_of(env, triples=[MHF, HF, MEL])
        said = {t.triple: (t.abi, t.libc, t.name, t.prefix, t.device and t.device.value,
                           t.compiler_flags) for t in plan.targets}
        self.assertEqual({
            HF: ("armhf", "glibc", "armhf", "arm-linux-gnueabihf-", "/sdk/glibc/libdevice.so", ""),
            MEL: ("armel", "musl", "armel-musl", "arm-linux-gnueabi-", "/sdk/armel/libdevice.so",
                  "-O1"),
            MHF: ("armhf", "musl", "armhf-musl", "arm-linux-gnueabihf-",
                  "/sdk/musl/libdevice.so", "")}, said)

    def test_defaults(self):
        plan = plan_of({})
        self.assertEqual([EL, HF], [t.triple for t in plan.targets])
        for target in plan.targets:
            self.assertIsNone(target.device)
            self.assertEqual(["buster", "bullseye", "bookworm"], target.suites)
            self.assertFalse(target.suite_named)
        self.assertEqual("/src/top/dist", plan.dist)
        self.assertEqual("/src/top/build/release", plan.work)


@support.needs_toml
class DeviceFiles(support.TempDir):
    def device(self, text, name="dev.toml"):
        return self.write(name, text.encode() if isinstance(text, str) else text)

    def test_refused(self):
        good = 'triple = "arm-linux-gnueabihf"\ndevice_library = "device"\n'
        cases = [
            (good + 'debian_suit = "bullseye"\n',
             "--device {f}: no key debian_suit (the keys: cgi_library, compiler_flags, "
             "debian_suite, device_library, sysroot, tool_prefix, triple)"),
            (good + "cgi_library = 5\n",
             "--device {f}: cgi_library takes a string that is not empty, not int 5"),
            (good + 'cgi_library = ""\n',
             "--device {f}: cgi_library takes a string that is not empty, not str ''"),
            (good + "[sysroot]\npath = 1\n",
             "--device {f}: sysroot takes a string that is not empty, not dict {{'path': 1}}"),
            (good + 'sysroot = "/sdk"\ndebian_suite = "bullseye"\n',
             "the sysroot of {f} is an SDK's, which brings its C library; "
             "{f}: debian_suite is for Debian's: give one"),
            (good + 'debian_suite = "../x"\n',
             "--device {f}: debian_suite = '../x' holds '../x', which is no suite name "
             "(letters, digits, '.', '+', '_' and '-', as bullseye, at most 64)"),
            ('device_library = "d"\n', "--device {f} has no triple"),
            ('triple = "armhf"\ndevice_library = "d"\n',
             "--device {f}: triple = 'armhf' is none of arm-linux-gnueabi, "
             "arm-linux-gnueabihf, arm-linux-musleabi, arm-linux-musleabihf"),
            (b'triple = "arm-linux-gnueabihf"\n# \xff\n',
             "--device {f} is not UTF-8 text (byte 33)"),
            ('triple = "arm', "--device {f} is no TOML file: "),
            ("x" * (64 * 1024 + 1),
             "--device {f} is larger than a device file can be (65537 bytes; at most 65536)"),
        ]
        for text, expected in cases:
            with self.subTest(expected=expected):
                f = self.device(text)
                said = refusal({}, devices=[f])
                self.assertIsNotNone(said)
                self.assertTrue(said.startswith(expected.format(f=f)), said)

    def test_at_the_size_limit(self):
        line = 'triple = "arm-linux-gnueabihf"\ndevice_library = "device"\n'
        text = line + "#" * (64 * 1024 - len(line) - 1) + "\n"
        self.assertEqual(64 * 1024, len(text))
        self.assertIsNone(refusal({}, devices=[self.device(text)]))

    def test_not_a_file(self):
        for path, expected in (("/dev/zero", "--device /dev/zero is not a file"),
                               (self.tmp, f"--device {self.tmp} is not a file"),
                               (self.path("none"), f"--device {self.path('none')}: No such "
                                                   "file or directory")):
            with self.subTest(path=path):
                self.assertEqual(expected, refusal({}, devices=[path]))

    def test_variables_beside_device_files(self):
        f = self.device('triple = "arm-linux-gnueabihf"\ndevice_library = "device"\n')
        for name in ("DEVICE_LIBRARY", "CGI_LIBRARY_ARMEL", "CROSS_SYSROOT", "CROSS_PREFIX",
                     "COMPILER_FLAGS_ARMHF"):
            with self.subTest(name=name):
                self.assertEqual(f"{name} and --device both say what to build with: give one",
                                 refusal({name: "x"}, devices=[f]))
        self.assertEqual("the device files name the triples: give no triple beside them",
                         refusal({}, devices=[f], triples=[HF]))
        self.assertEqual(f"--device {f}: a second device file of arm-linux-gnueabihf",
                         refusal({}, devices=[f, f]))

    def test_without_a_toml_reader(self):
        f = self.device('triple = "arm-linux-gnueabihf"\ndevice_library = "device"\n')
        with mock.patch.object(tomlfile, "MISSING", "device files need tomli"):
            self.assertEqual(f"--device {f}: device files need tomli", refusal({}, devices=[f]))
            self.assertIsNone(refusal({}))

    def test_the_examples_are_the_variables(self):
        """The device files in devices/: each the stand-in's, as a run with
        no variables."""
        examples = [os.path.join(support.TOP, "devices", f"nas-{abi}.toml")
                    for abi in ("armel", "armhf")]
        self.assertEqual(plan_of({}).targets, plan_of({}, devices=examples).targets)

    def test_relative_paths_are_the_files(self):
        f = self.device('triple = "arm-linux-gnueabihf"\ndevice_library = "lib/libdevice.so"\n'
                        'cgi_library = "cgic"\ntool_prefix = "bin/arm-"\n', "sdk/dev.toml")
        target = plan_of({}, devices=[f]).targets[0]
        self.assertEqual(self.path("sdk", "lib/libdevice.so"), target.device.value)
        self.assertEqual("cgic", target.cgi.value)
        self.assertEqual(self.path("sdk", "bin/arm-"), target.tool_prefix)

    def test_each_key_as_its_variable(self):
        """Every row of the table with a key and a variable: the device file
        and the variables give the same target, but for where a value was
        named."""
        values = {"device_library": "/sdk/{abi}/libdevice.so", "cgi_library": "cgic",
                  "sysroot": "/sdk/{abi}/sysroot", "tool_prefix": "/sdk/bin/{abi}-",
                  "debian_suite": "bullseye", "compiler_flags": "-mtune=cortex-a9"}
        rows = [row for row in INPUTS if row.key and row.variable]
        self.assertEqual(sorted(values), sorted(row.key for row in rows))
        for row in rows:
            for triple, abi in ((EL, "armel"), (HF, "armhf")):
                with self.subTest(key=row.key, triple=triple):
                    value = values[row.key].format(abi=abi)
                    text = f'triple = "{triple}"\ndevice_library = "device"\n'
                    if row.key != "device_library":
                        text += f'{row.key} = "{value}"\n'
                    else:
                        text = f'triple = "{triple}"\ndevice_library = "{value}"\n'
                    from_file = plan_of({}, devices=[self.device(text)]).targets[0]
                    env = {"DEVICE_LIBRARY": "device", row.variable: value}
                    if row.per_abi:
                        env = {"DEVICE_LIBRARY": "device", f"{row.variable}_{abi.upper()}":
                               value}
                        if row.key == "device_library":
                            env = {f"DEVICE_LIBRARY_{abi.upper()}": value}
                    from_vars = plan_of(env, triples=[triple]).targets[0]
                    for t in (from_file, from_vars):
                        for lib in (t.device, t.cgi):
                            if lib:
                                lib.label = ""
                        t.sysroot_label = ""
                    self.assertEqual(from_file, from_vars)


@unittest.skipUnless(tomlfile.MISSING, "a TOML reader is there")
class WithoutAReader(support.TempDir):
    def test_device_files_are_refused_and_the_rest_works(self):
        f = self.write("dev.toml", 'triple = "arm-linux-gnueabihf"\ndevice_library = "d"\n')
        self.assertEqual(f"--device {f}: device files need Python 3.11's tomllib or, before "
                         "3.11, Debian's python3-tomli (apt-get install python3-tomli); "
                         "everything else works without", refusal({}, devices=[f]))
        self.assertIsNone(refusal({"DEVICE_LIBRARY_ARMHF": "d", "DEVICE_LIBRARY_ARMEL": "d"}))


class Folders(unittest.TestCase):
    def test_as_given_for_the_walk(self):
        plan = plan_of({"RELEASE_DIST": "out/../dist", "RELEASE_WORK": "/w/./work"})
        self.assertEqual(os.path.join(os.getcwd(), "out/../dist"), plan.dist)
        self.assertEqual("/w/./work", plan.work)
        self.assertIsNone(refusal({"RELEASE_DIST": "/"}))
        for dist in ("/out/.", "/out/..", "/out/../"):
            with self.subTest(dist=dist):
                self.assertEqual(f"RELEASE_DIST={dist} names no folder of its own: name the "
                                 "folder itself", refusal({"RELEASE_DIST": dist}))


class Table(unittest.TestCase):
    def test_the_manual_has_the_table(self):
        with open(os.path.join(support.TOP, "docs", "release.md"), encoding="utf-8") as f:
            manual = f.read()
        self.assertTrue(markdown_table() in manual, "docs/release.md's table of the inputs is "
                        "not the table's own: python3 scripts/release --inputs-table writes it")

    def test_every_key_has_a_check_and_help(self):
        for row in INPUTS:
            with self.subTest(row=row.key or row.variable):
                self.assertTrue(row.help and row.takes)
                self.assertTrue(row.check("\n"))
        self.assertIn("device_library", INPUTS_BY_KEY)


if __name__ == "__main__":
    unittest.main()
