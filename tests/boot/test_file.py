"""The stub's file is fit to be signed and to have sections appended."""

import re
import shutil
import subprocess

from support.images import PE, ROOT, STUB, image, run

VERSION = re.search(r"project\(corvane-stub VERSION (\S+)", (ROOT / "CMakeLists.txt").read_text())[1]
EXECUTABLE, WRITABLE = 0x20000000, 0x80000000


def test_headers_and_sections():
    pe = PE(STUB.read_bytes())
    assert (pe["Machine"], pe["Magic"], pe["Subsystem"]) == (0x8664, 0x20B, 10)
    assert pe["DllCharacteristics"] & 0x100, "NX_COMPAT"
    assert pe["BaseRelocationSize"] > 0 and pe["ImportSize"] == 0
    assert pe["SectionAlignment"] == 4096

    for section in pe.sections():
        assert section.address % 4096 == 0 and section.raw_size > 0, section
        assert not (section.flags & EXECUTABLE and section.flags & WRITABLE), section

    assert pe.contents(pe.section(".cvmagic")) == f"#### LoaderInfo: corvane-stub {VERSION} ####".encode()
    sbat = [line.split(",") for line in pe.contents(pe.section(".sbat")).decode().splitlines()]
    assert [(row[0], row[1], row[4], len(row)) for row in sbat] == [("sbat", "1", "1", 6), ("corvane-stub", "1", VERSION, 6)]

    assert len(PE(image(*[(".more", "x")] * 64)).sections()) == len(pe.sections()) + 64


def test_uses_general_registers_only():
    code = run("objdump", "-d", "--no-show-raw-insn", STUB).decode()
    assert "cpuid" in code and not re.search(r"%([xyz]?mm\d|st\b)", code)


def test_build_elsewhere_is_identical_and_installs(tmp_path):
    source = tmp_path / "another place"
    shutil.copytree(ROOT, source, ignore=shutil.ignore_patterns("build", ".git"))
    run("cmake", "-S", source, "-B", tmp_path / "out", "-G", "Ninja")
    run("cmake", "--build", tmp_path / "out")
    run("cmake", "--install", tmp_path / "out", "--prefix", tmp_path / "prefix")
    assert (tmp_path / "prefix/lib/corvane/corvane-stub.efi").read_bytes() == STUB.read_bytes()

    line = "corvane-stub.example,2,Example Linux,corvane-stub,1.0-3,https://example.org/"
    run("cmake", tmp_path / "out", f"-DCORVANE_SBAT_DISTRIBUTOR={line}")
    run("cmake", "--build", tmp_path / "out")
    ours, theirs = PE(STUB.read_bytes()), PE((tmp_path / "out/corvane-stub.efi").read_bytes())
    assert theirs.contents(theirs.section(".sbat")) == ours.contents(ours.section(".sbat")) + f"{line}\n".encode()

    malformed = subprocess.run(["cmake", tmp_path / "out", "-DCORVANE_SBAT_DISTRIBUTOR=a,b"], capture_output=True)
    assert malformed.returncode != 0 and b"must be one line" in malformed.stderr
