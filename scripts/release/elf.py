"""What a file is to the linker and to the device: ELF headers, archives
(thin ones too), GNU ld scripts, and the sections the release reads
(dynamic, version needs, symbols, ARM attributes). Nothing is run.

    what = library_file(path)      # LibraryFile: abi, words, files, defines
    elf = read_elf(data)           # Elf: soname, needed, glibc versions
"""
import os
import re
import struct
from dataclasses import dataclass, field
from typing import List, Optional

EM_ARM = 40
# Names as readelf prints them, for the machines a library may come from.
MACHINES = {3: "Intel 80386", 8: "MIPS R3000", 20: "PowerPC", 40: "ARM",
            62: "Advanced Micro Devices X86-64", 183: "AArch64",
            243: "RISC-V"}
ET_REL, ET_EXEC, ET_DYN = 1, 2, 3
EF_ARM_EABIMASK, EF_ARM_EABI_VER5 = 0xFF000000, 0x05000000
EF_ARM_ABI_FLOAT_SOFT, EF_ARM_ABI_FLOAT_HARD = 0x200, 0x400
SHT_SYMTAB, SHT_DYNAMIC, SHT_DYNSYM = 2, 6, 11
SHT_GNU_VERNEED, SHT_ARM_ATTRIBUTES = 0x6FFFFFFE, 0x70000003
DT_NEEDED, DT_RPATH, DT_SONAME, DT_RUNPATH, DT_FLAGS_1 = 1, 15, 14, 29, 0x6FFFFFFB
DF_1_PIE = 0x08000000
STB_GLOBAL, STB_WEAK, SHN_UNDEF = 1, 2, 0
# The float ABI of each Debian ARM ABI, as messages name it; "either":
# code the linker takes for both, as it uses no floating point.
FLOAT_ABI = {"armel": "soft-float", "armhf": "hard-float", "either": "float-free"}
# The AEABI attributes that say how floats are passed: whether the code
# uses floating point at all, and whether in VFP registers.
TAG_ABI_FP_NUMBER_MODEL, TAG_ABI_VFP_ARGS = 23, 28
VFP_ARGS_COMPATIBLE = 3
PT_INTERP = 3

ELF_MAGIC = b"\x7fELF"
AR_MAGIC = b"!<arch>\n"
THIN_MAGIC = b"!<thin>\n"


@dataclass
class Elf:
    bits: int
    little_endian: bool
    type: int
    machine: int
    flags: int
    pie: bool = False
    interpreter: str = ""
    soname: str = ""
    needed: List[str] = field(default_factory=list)
    versions: List[str] = field(default_factory=list)
    # Tag_ABI_FP_number_model and Tag_ABI_VFP_args, None where absent.
    fp_model: Optional[int] = None
    vfp_args: Optional[int] = None
    rpath: List[str] = field(default_factory=list)
    # The global and weak symbols it defines.
    defines: List[str] = field(default_factory=list)
    # The global symbols it takes from its libraries at run time (a weak
    # one may go without).
    takes: List[str] = field(default_factory=list)

    def c_library(self):
        """(glibc or musl, what shows it, as a message says it), by what it
        needs of the C library; ("", "") where it needs neither (an object,
        a library that takes nothing of libc)."""
        glibc = [n for n in self.needed if n == "libc.so.6" or n.startswith("ld-linux")]
        if glibc:
            return "glibc", f"it needs {glibc[0]}"
        versions = [v for v in self.versions if v.startswith("GLIBC_")]
        if versions:
            return "glibc", f"it takes {self.newest_glibc() or versions[0]} symbols"
        if "libc.so" in self.needed:
            return "musl", "it needs libc.so"
        if self.interpreter.startswith("/lib/ld-musl-"):
            return "musl", f"it asks for {self.interpreter}"
        return "", ""

    def float_abi(self):
        """armel, armhf, or either: from the header flags, or, where they
        are silent in an object, from its attributes as GNU ld merges them:
        code that uses no floating point, or says it suits both, is taken
        for either."""
        if self.flags & EF_ARM_ABI_FLOAT_HARD:
            return "armhf"
        if self.flags & EF_ARM_ABI_FLOAT_SOFT or self.type != ET_REL:
            return "armel"
        if self.vfp_args == 1:
            return "armhf"
        if self.vfp_args == VFP_ARGS_COMPATIBLE or not self.fp_model:
            return "either"
        return "armel"

    def abi(self):
        """armel, armhf or either for a 32-bit little-endian EABI5 ARM file,
        else None."""
        if (self.bits != 32 or not self.little_endian or self.machine != EM_ARM
                or self.flags & EF_ARM_EABIMASK != EF_ARM_EABI_VER5):
            return None
        return self.float_abi()

    def words(self):
        """What it is, as a message says it: "32-bit ARM EABI5 soft-float"."""
        machine = MACHINES.get(self.machine, f"machine {self.machine}")
        if self.machine != EM_ARM:
            return f"ELF{self.bits} {machine}"
        eabi = self.flags >> 24
        words = [f"{self.bits}-bit ARM", f"EABI{eabi}" if eabi else "old ABI"]
        if not self.little_endian:
            words.append("big-endian")
        words.append(FLOAT_ABI[self.float_abi()])
        return " ".join(words)

    def kind(self):
        if self.type == ET_DYN and not self.pie:
            return "shared object"
        return {ET_REL: "object", ET_EXEC: "executable",
                ET_DYN: "executable"}.get(self.type, "ELF file")

    def newest_glibc(self):
        """The newest GLIBC_ version it needs ("GLIBC_2.4"), or ""."""
        found = [v for v in self.versions if re.fullmatch(r"GLIBC_[0-9.]+", v)]
        key = lambda v: tuple(int(n) for n in v[6:].split(".") if n)
        return max(found, key=key) if found else ""


def read_elf(data):
    """The ELF file in `data`, or None when it is none (or cut short)."""
    try:
        return _read_elf(data)
    except struct.error:
        return None


def _read_elf(data):
    if data[:4] != ELF_MAGIC or len(data) < 52:
        return None
    bits = {1: 32, 2: 64}.get(data[4])
    little = data[5] == 1
    if bits is None or data[5] not in (1, 2):
        return None
    e = "<" if little else ">"
    if bits == 32:
        (etype, machine, _, _, phoff, shoff, flags, _, phentsize, phnum, shentsize, shnum,
         _) = struct.unpack_from(e + "HHIIIIIHHHHHH", data, 16)
        program = e + "IIIIIIII"
        section = e + "IIIIIIIIII"
        dyn = e + "iI"
        sym, sym_info, sym_shndx = e + "IIIBBH", 3, 5
    else:
        (etype, machine, _, _, phoff, shoff, flags, _, phentsize, phnum, shentsize, shnum,
         _) = struct.unpack_from(e + "HHIQQQIHHHHHH", data, 16)
        program = e + "IIQQQQQQ"
        section = e + "IIQQQQIIQQ"
        dyn = e + "qQ"
        sym, sym_info, sym_shndx = e + "IBBHQQ", 1, 3
    elf = Elf(bits, little, etype, machine, flags)
    for i in range(phnum):
        at = phoff + i * phentsize
        if at + struct.calcsize(program) > len(data):
            break
        fields = struct.unpack_from(program, data, at)
        ptype, offset, filesz = fields[0], fields[1], fields[4] if bits == 32 else fields[5]
        if ptype == PT_INTERP:
            elf.interpreter = data[offset:offset + filesz].split(b"\0")[0].decode(
                "utf-8", "replace")
    sections = []
    for i in range(shnum):
        at = shoff + i * shentsize
        if at + struct.calcsize(section) > len(data):
            break
        _, stype, _, _, offset, size, link, _, _, _ = struct.unpack_from(section, data, at)
        sections.append((stype, offset, size, link))

    def strings(index):
        if index >= len(sections):
            return lambda at: ""
        _, offset, size, _ = sections[index]
        table = data[offset:offset + size]
        return lambda at: table[at:table.find(b"\0", at)].decode("utf-8", "replace")

    for stype, offset, size, link in sections:
        body = data[offset:offset + size]
        if stype == SHT_DYNAMIC:
            name = strings(link)
            for at in range(0, len(body) - struct.calcsize(dyn) + 1, struct.calcsize(dyn)):
                tag, value = struct.unpack_from(dyn, body, at)
                if tag == DT_NEEDED:
                    elf.needed.append(name(value))
                elif tag == DT_SONAME:
                    elf.soname = name(value)
                elif tag == DT_FLAGS_1:
                    elf.pie = bool(value & DF_1_PIE)
                elif tag in (DT_RPATH, DT_RUNPATH):
                    elf.rpath.append(name(value))
        elif stype in (SHT_SYMTAB, SHT_DYNSYM):
            name = strings(link)
            step = struct.calcsize(sym)
            for at in range(step, len(body) - step + 1, step):
                entry = struct.unpack_from(sym, body, at)
                bind = entry[sym_info] >> 4
                if bind in (STB_GLOBAL, STB_WEAK) and entry[sym_shndx] != SHN_UNDEF:
                    elf.defines.append(name(entry[0]))
                elif bind == STB_GLOBAL and stype == SHT_DYNSYM:
                    elf.takes.append(name(entry[0]))
        elif stype == SHT_GNU_VERNEED:
            name = strings(link)
            at = 0
            while at + 16 <= len(body):
                _, count, _, aux, next_need = struct.unpack_from(e + "HHIII", body, at)
                entry = at + aux
                for _ in range(count):
                    if entry + 16 > len(body):
                        break
                    _, _, _, vname, next_aux = struct.unpack_from(e + "IHHII", body, entry)
                    elf.versions.append(name(vname))
                    if not next_aux:
                        break
                    entry += next_aux
                if not next_need:
                    break
                at += next_need
        elif stype == SHT_ARM_ATTRIBUTES:
            attributes = _aeabi_attributes(body, e)
            elf.fp_model = attributes.get(TAG_ABI_FP_NUMBER_MODEL)
            elf.vfp_args = attributes.get(TAG_ABI_VFP_ARGS)
    return elf


def _uleb(data, at):
    value = shift = 0
    while at < len(data):
        byte = data[at]
        at += 1
        value |= (byte & 0x7F) << shift
        shift += 7
        if not byte & 0x80:
            break
    return value, at


def _aeabi_attributes(body, e):
    """The integer attributes of the whole file (the "aeabi" vendor's
    Tag_File subsection), by tag."""
    found = {}
    if body[:1] != b"A":
        return found
    at = 1
    while at + 4 <= len(body):
        (length,) = struct.unpack_from(e + "I", body, at)
        end = min(at + length, len(body))
        vendor_end = body.find(b"\0", at + 4)
        if length < 5 or vendor_end < 0:
            return found
        if body[at + 4:vendor_end] == b"aeabi":
            sub = vendor_end + 1
            while sub + 5 <= end:
                tag, size_at = body[sub], sub + 1
                (size,) = struct.unpack_from(e + "I", body, size_at)
                sub_end = min(sub + size, end)
                pos = size_at + 4
                # Attributes of the whole file (tag 1); sections and
                # symbols (2, 3) start with their numbers.
                while tag == 1 and pos < sub_end:
                    attr, pos = _uleb(body, pos)
                    if attr in (4, 5, 67) or (attr > 32 and attr % 2):
                        pos = body.find(b"\0", pos) + 1 or sub_end
                    elif attr == 32:
                        _, pos = _uleb(body, pos)
                        pos = body.find(b"\0", pos) + 1 or sub_end
                    else:
                        found[attr], pos = _uleb(body, pos)
                if size < 5:
                    break
                sub = sub_end
        at = end
    return found


def archive_members(data):
    """The members of an ar archive: (name, bytes) each, bytes None for a
    thin archive's, whose members are files of their own (named relative
    to the archive's folder)."""
    thin = data[:8] == THIN_MAGIC
    members, long_names, at = [], b"", 8
    while at + 60 <= len(data):
        header = data[at:at + 60]
        name = header[:16].rstrip(b" ")
        try:
            size = int(header[48:58].strip() or b"0")
        except ValueError:
            break
        at += 60
        stored = True
        if name in (b"/", b"/SYM64/"):
            pass
        elif name == b"//":
            long_names = data[at:at + size]
        else:
            if name.startswith(b"/") and name[1:].isdigit():
                start = int(name[1:])
                end = long_names.find(b"\n", start)
                name = long_names[start:end if end >= 0 else None]
            name = name.rstrip(b"/").decode("utf-8", "replace")
            stored = not thin
            members.append((name, data[at:at + size] if stored else None))
        if stored:
            at += size + (size & 1)
    return members


@dataclass
class LibraryFile:
    """A file given as a library. abi: armel, armhf or None; words: what it
    is ("a 32-bit ARM EABI5 soft-float shared object"); files: the files
    the linker takes from it (itself, or a thin archive's members);
    defines: the symbols it defines."""
    abi: Optional[str]
    words: str
    files: List[str]
    script: bool = False
    defines: List[str] = field(default_factory=list)
    # The ELF file itself, for a shared object.
    elf: Optional[Elf] = None


def _article(words):
    return ("an " if words[:1] in "aeiouAEIOU" or words.startswith(("ELF", "8")) else "a ") + words


def library_file(path):
    """What the file at `path` is as a library to link."""
    with open(path, "rb") as f:
        data = f.read()
    return library_data(path, data)


def _read_path(path):
    with open(path, "rb") as f:
        return f.read()


def library_data(path, data, read=_read_path):
    """What DATA, the file at `path`, is as a library to link; READ(path)
    gives the bytes of a thin archive's members."""
    if data[:4] == ELF_MAGIC:
        elf = read_elf(data)
        if elf is None:
            return LibraryFile(None, "a damaged ELF file", [path])
        abi = elf.abi() if elf.kind() == "shared object" else None
        return LibraryFile(abi, _article(f"{elf.words()} {elf.kind()}"), [path],
                           defines=elf.defines, elf=elf)
    if data[:8] in (AR_MAGIC, THIN_MAGIC):
        thin = data[:8] == THIN_MAGIC
        members = archive_members(data)
        files, kinds = [], []
        for name, body in members:
            if thin:
                member = os.path.join(os.path.dirname(path), name)
                files.append(member)
                try:
                    body = read(member)
                except OSError as error:
                    return LibraryFile(None, f"a thin archive whose member {name} "
                                       f"cannot be read ({error.strerror})", files)
            elf = read_elf(body)
            if elf is None:
                return LibraryFile(None, f"an archive whose member {name} is no ELF object", files)
            kinds.append((name, elf))
        if not kinds:
            return LibraryFile(None, "an archive of no ELF objects", [path])
        for name, elf in kinds:
            if elf.abi() is None:
                return LibraryFile(None, f"an archive whose member {name} is "
                                   f"{_article(elf.words() + ' ' + elf.kind())}", files)
        # Members that use no floating point suit either ABI.
        decided = [(name, elf) for name, elf in kinds if elf.abi() != "either"]
        first = (decided or kinds)[0][1]
        for name, elf in decided:
            if elf.abi() != first.abi():
                return LibraryFile(None, f"an archive whose member {name} is "
                                   f"{_article(elf.words() + ' ' + elf.kind())}", files)
        what = "a thin archive" if thin else "an archive"
        return LibraryFile(first.abi(), f"{what} of {first.words()} objects",
                           files if thin else [path],
                           defines=[d for _, elf in kinds for d in elf.defines])
    if re.match(rb"\s*(/\*.*?\*/\s*)*(INPUT|GROUP|OUTPUT_FORMAT|SEARCH_DIR)\s*\(",
                data[:4096], re.S):
        return LibraryFile(None, "a GNU ld script", [path], script=True)
    return LibraryFile(None, "neither an ELF file, an archive nor a GNU ld script", [path])
