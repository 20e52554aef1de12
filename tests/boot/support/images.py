"""Assembles unified images, add-ons and initrds."""

import struct
import subprocess
import tempfile
from collections import namedtuple
from pathlib import Path

ROOT = Path(__file__).resolve().parents[3]
BUILD = ROOT / "build"
GUEST = BUILD / "guest"
PROGRAMS = ROOT / "tests/boot/programs"
STUB = BUILD / "corvane-stub.efi"

Section = namedtuple("Section", "name size address raw_size raw_offset relocations flags")
SECTION_FORMAT = "<8sIIIII8xI"


def round_up(value, unit):
    return -(-value // unit) * unit


def utf16(text):
    return (text + "\0").encode("utf-16-le")


def run(*command, **options):
    result = subprocess.run([str(word) for word in command], capture_output=True, **options)
    if result.returncode != 0:
        raise RuntimeError(f"{command[0]} failed:\n{(result.stdout + result.stderr).decode(errors='replace')}")
    return result.stdout


class PE:
    """A PE32+ file whose header fields can be read and changed by name."""

    FIELDS = {  # offset from the PE signature, and format
        "Machine": (4, "<H"), "NumberOfSections": (6, "<H"), "SizeOfOptionalHeader": (20, "<H"), "Magic": (24, "<H"),
        "ImageBase": (48, "<Q"), "SectionAlignment": (56, "<I"), "FileAlignment": (60, "<I"),
        "MajorImageVersion": (68, "<H"), "SizeOfImage": (80, "<I"), "SizeOfHeaders": (84, "<I"),
        "Subsystem": (92, "<H"), "DllCharacteristics": (94, "<H"), "ImportSize": (148, "<I"),
        "BaseRelocationSize": (180, "<I"),
    }

    def __init__(self, data):
        self.data = bytearray(data)
        self.header = struct.unpack_from("<I", data, 0x3C)[0]

    def __bytes__(self):
        return bytes(self.data)

    def __getitem__(self, field):
        offset, form = self.FIELDS[field]
        return struct.unpack_from(form, self.data, self.header + offset)[0]

    def __setitem__(self, field, value):
        offset, form = self.FIELDS[field]
        struct.pack_into(form, self.data, self.header + offset, value)

    def section_header_offset(self, index):
        return self.header + 24 + self["SizeOfOptionalHeader"] + 40 * index

    def sections(self):
        rows = (struct.unpack_from(SECTION_FORMAT, self.data, self.section_header_offset(i))
                for i in range(self["NumberOfSections"]))
        return [Section(name.rstrip(b"\0").decode(), *rest) for name, *rest in rows]

    def section(self, name):
        return next(section for section in self.sections() if section.name == name)

    def set_section(self, index, section):
        struct.pack_into(SECTION_FORMAT, self.data, self.section_header_offset(index), section.name.encode(), *section[1:])

    def contents(self, section):
        """The section as it is in memory."""
        stored = self.data[section.raw_offset:section.raw_offset + min(section.size, section.raw_size)]
        return bytes(stored).ljust(section.size, b"\0")

    def append(self, name, contents, size=None):
        contents = contents.encode() if isinstance(contents, str) else contents
        index = self["NumberOfSections"]
        assert self.section_header_offset(index + 1) <= self["SizeOfHeaders"], "no room for another section header"

        raw = contents.ljust(round_up(len(contents), self["FileAlignment"]), b"\0")
        section = Section(name, size or len(contents), self["SizeOfImage"], len(raw), len(self.data), 0, 0x40000040)
        self.set_section(index, section)
        self.data += raw
        self["NumberOfSections"] += 1
        self["SizeOfImage"] += round_up(section.size, self["SectionAlignment"])


def image(*sections):
    """The stub with sections appended, each (name, contents) or (name, contents, size in memory).

    Without a kernel this also serves as an add-on, whose code never runs."""
    pe = PE(STUB.read_bytes())
    for section in sections:
        pe.append(*section)
    return bytes(pe)


def program(name):
    return (BUILD / f"tests/boot/programs/{name}.efi").read_bytes()


def probe(padding=0):
    """The small program that plays the kernel.

    Like a real one's, its sections are whole pages in memory: only those can be given memory attributes."""
    pe = PE(program("probe"))
    for index, section in enumerate(pe.sections()):
        pe.set_section(index, section._replace(size=round_up(section.size, 4096)))
    if padding:
        pe.append(".pad", b"\x55" * padding)
    return bytes(pe)


def linux():
    return (GUEST / "vmlinuz").read_bytes()


def cpio(*entries):
    """A newc archive of (path, mode, contents), where contents of None make a directory."""
    def record(inode, path, mode, contents):
        fields = [inode, mode, 0, 0, 1, 0, len(contents), 0, 0, 0, 0, len(path) + 1, 0]
        head = b"070701" + b"".join(b"%08x" % field for field in fields) + path.encode() + b"\0"
        return b"".join(part.ljust(round_up(len(part), 4), b"\0") for part in (head, contents))

    records = [record(inode, path, mode | (0o040000 if contents is None else 0o100000), contents or b"")
               for inode, (path, mode, contents) in enumerate(entries, 1)]
    return b"".join(records) + record(0, "TRAILER!!!", 0, b"").upper()


def side_car_archive(folder, dir_mode, file_mode, files):
    """What the stub makes of the files of one side-car directory."""
    return cpio((".extra", 0o555, None), (f".extra/{folder}", dir_mode, None),
                *((f".extra/{folder}/{name}", file_mode, contents) for name, contents in sorted(files.items())))


def busybox_initrd(*more_entries):
    return cpio(("bin", 0o755, None), ("bin/busybox", 0o755, (GUEST / "busybox").read_bytes()),
                ("efivarfs.ko", 0o644, (GUEST / "efivarfs.ko").read_bytes()),
                ("init", 0o755, (PROGRAMS / "init.sh").read_bytes()), *more_entries)


def devicetree(compatible, model="test"):
    source = f'/dts-v1/; / {{ model = "{model}"; compatible = "{compatible}", "generic"; chosen {{ }}; }};'
    return run("dtc", "-I", "dts", "-O", "dtb", input=source.encode())


def signed(data):
    """Signed with the public test key of the ovmf package, which the Secure Boot machine trusts."""
    key = "/usr/share/ovmf/PkKek-1-snakeoil"
    with tempfile.TemporaryDirectory() as folder:
        Path(folder, "in").write_bytes(data)
        run("openssl", "pkey", "-in", f"{key}.key", "-passin", "pass:snakeoil", "-out", "key", cwd=folder)
        run("sbsign", "--key", "key", "--cert", f"{key}.pem", "--output", "out", "in", cwd=folder)
        return Path(folder, "out").read_bytes()
