"""What the release's unit tests share: the package on the path (the
working tree's, edits included), a temporary folder of each test's own,
small ELF files made here, real cross-built ones where the compiler is
there, and a runner that answers from a table."""
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest

sys.dont_write_bytecode = True
TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(
    os.path.abspath(__file__)))))
sys.path.insert(0, os.path.join(TOP, "scripts"))

from release import tomlfile  # noqa: E402
from release.runner import Result  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
GOLDEN = os.path.join(HERE, "golden")
ARMHF_GCC = shutil.which("arm-linux-gnueabihf-gcc")
ARMEL_GCC = shutil.which("arm-linux-gnueabi-gcc")
needs_cross = unittest.skipUnless(ARMHF_GCC and ARMEL_GCC,
                                  "no ARM cross compilers (g++-arm-linux-gnueabi[hf])")
needs_toml = unittest.skipIf(tomlfile.MISSING, "no TOML reader: neither tomllib nor tomli")
needs_root = unittest.skipUnless(os.geteuid() == 0, "needs root, to act as another user")
# A user the tests are not: the files they make are another user's to the
# code told it runs as this one.
OTHER_UID = 4242 if os.geteuid() != 4242 else 4243


class TempDir(unittest.TestCase):
    """A test with a folder of its own, removed after it."""

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="release-unit-")
        self.addCleanup(shutil.rmtree, self.tmp, True)

    def path(self, *names):
        return os.path.join(self.tmp, *names)

    def write(self, name, data, mode=0o644):
        path = self.path(name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb" if isinstance(data, bytes) else "w") as f:
            f.write(data)
        os.chmod(path, mode)
        return path


def elf_header(bits=32, little=True, etype=3, machine=40, flags=0x05000400):
    """An ELF file header and nothing else: no sections (a shared object
    by default: ARM, EABI5, hard float)."""
    e = "<" if little else ">"
    ident = b"\x7fELF" + bytes([1 if bits == 32 else 2, 1 if little else 2, 1]) + bytes(9)
    if bits == 32:
        rest = struct.pack(e + "HHIIIIIHHHHHH", etype, machine, 1, 0, 0, 0, flags, 52, 0, 0,
                           40, 0, 0)
    else:
        rest = struct.pack(e + "HHIQQQIHHHHHH", etype, machine, 1, 0, 0, 0, flags, 64, 0, 0,
                           64, 0, 0)
    return ident + rest


def _uleb(value):
    out = bytearray()
    while True:
        byte, value = value & 0x7F, value >> 7
        out.append(byte | (0x80 if value else 0))
        if not value:
            return bytes(out)


def arm_object(attributes, flags=0x05000000):
    """A 32-bit ARM EABI5 object (ET_REL) whose only section is its
    .ARM.attributes: the "aeabi" file attributes ATTRIBUTES, {tag: value}."""
    body = b"".join(_uleb(tag) + _uleb(value) for tag, value in attributes.items())
    file_part = b"\x01" + struct.pack("<I", 5 + len(body)) + body
    vendor = b"aeabi\0" + file_part
    section = b"A" + struct.pack("<I", 4 + len(vendor)) + vendor
    names = b"\0.ARM.attributes\0.shstrtab\0"
    data_at = 52
    names_at = data_at + len(section)
    table_at = (names_at + len(names) + 3) & ~3
    header = elf_header(etype=1, flags=flags)
    header = header[:32] + struct.pack("<I", table_at) + header[36:46] + \
        struct.pack("<HHH", 40, 3, 2)
    table = bytes(40)
    table += struct.pack("<IIIIIIIIII", 1, 0x70000003, 0, 0, data_at, len(section), 0, 0, 1, 0)
    table += struct.pack("<IIIIIIIIII", 17, 3, 0, 0, names_at, len(names), 0, 0, 1, 0)
    blob = header + section + names
    return blob + bytes(table_at - len(blob)) + table


def cross_build(gcc, source, out, *flags):
    """OUT, built by GCC from the C text SOURCE with FLAGS."""
    src = out + ".c"
    with open(src, "w") as f:
        f.write(source)
    subprocess.run([gcc, "-fPIC", "-nostdlib", *flags, "-o", out, src], check=True,
                   capture_output=True)
    return out


class FakeRunner:
    """A runner whose commands answer from ANSWERS (a function of the
    command line: a Result, or None for success with no output); it keeps
    what it was asked."""

    def __init__(self, answers=None, log_path="/work/logs/run.log"):
        self.answers = answers or (lambda command: None)
        self.log_path = log_path
        self.commands = []

    env = {}

    def run(self, command, failure="", env=None, cwd=None, apart=False, quiet=False,
            pass_fds=()):
        self.commands.append((list(command), cwd))
        result = self.answers(list(command)) or Result(True, "", "")
        if not result.ok and failure:
            from release.errors import Failed
            raise Failed(f"{failure}; its messages are in {self.log_path}")
        return result

    def output(self, command, failure, **kw):
        return self.run(command, failure, **kw).stdout

    def bytes(self, command):
        """apt-helper cat-file of a list kept as it is: its bytes."""
        self.commands.append((list(command), None))
        try:
            with open(command[-1], "rb") as f:
                return f.read()
        except OSError:
            return None
