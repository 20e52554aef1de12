"""What depends on the machine itself: devicetrees, the random seed and the screen."""

import hashlib
import struct
import uuid

import pytest
from support.disk import BASIC_DATA, ESP, Disk
from support.images import devicetree, image, probe, round_up
from support.machine import DEFAULT_PATH, boot
from support.measurements import pcr, predict_pcr11

SEED_FILE = "loader/random-seed"


def hardware_id(*fields):
    namespace = uuid.UUID("70ffd812-4c7f-4c7d-0000-000000000000")
    return uuid.UUID(bytes=hashlib.sha1(namespace.bytes + "&".join(fields).encode("utf-16-le")).digest()[:16], version=5)


def hwids(*entries):
    table, strings = b"", b""
    for chid, compatible in entries:
        table += struct.pack("<I16sII", 1 << 28 | 28, chid.bytes_le, 0, 28 * (len(entries) + 1) + len(strings))
        strings += compatible.encode() + b"\0"
    return table + bytes(28) + strings


@pytest.mark.parametrize("system, with_addon, dtbauto, seen", [
    ("manufacturer=Other,family=Books,product=One", False, None, "plain"),
    ("manufacturer=Acme,family=Books,product=Two", False, "acme,family", "acme,family"),
    ("manufacturer= Acme ,family=Books,product=One,sku=007", False, "acme,board", "acme,board"),
    ("manufacturer=Acme,family=Books,product=Two", True, "acme,family", "addon"),
])
def test_devicetree_that_the_kernel_finds(tmp_path, system, with_addon, dtbauto, seen):
    blobs = {name: devicetree(name) for name in ("plain", "acme,family", "acme,board", "addon")}
    table = hwids((hardware_id("Acme", "Books"), "acme,family"),
                  (hardware_id("Acme", "Books", "One", "7", "Boards", "B1"), "acme,board"))
    unified = image((".linux", probe()), (".dtb", blobs["plain"]), (".dtbauto", blobs["acme,board"]),
                    (".dtbauto", blobs["acme,family"]), (".hwids", table), (".efifw", "never chosen"))
    addons = {"loader/addons/dt.addon.efi": image((".dtb", blobs["addon"]))} if with_addon else {}

    outcome = boot(tmp_path, {DEFAULT_PATH: unified} | addons,
                   smbios=[f"type=1,{system}", "type=2,manufacturer=Boards,product=B1"])

    assert outcome["devicetree"] == blobs[seen]
    assert outcome["pcr11"] == predict_pcr11(unified, dtbauto=blobs.get(dtbauto))
    assert outcome["pcr12"] == (pcr(blobs["addon"]) if with_addon else pcr())
    assert outcome.messages == []


@pytest.mark.parametrize("sector_size, image_on_esp", [(512, True), (512, False), (4096, True)])
def test_seed_is_renewed_at_each_boot(tmp_path, sector_size, image_on_esp):
    original = bytes(range(1, 201))
    stub_files, seed_files = {DEFAULT_PATH: image((".linux", probe()))}, {SEED_FILE: original}
    partitions = [(ESP, stub_files | seed_files)] if image_on_esp else [(BASIC_DATA, stub_files | seed_files), (ESP, seed_files)]
    disk = Disk(tmp_path / "disk.img", partitions, sector_size)

    seeds = [original[:32], bytes(32)]
    for _ in range(2):
        outcome = boot(tmp_path, disk, tpm=False)
        file = disk.read(SEED_FILE, len(partitions) - 1)
        assert file[32:] == bytes(len(original) - 32) and len(outcome["seed"]) == 32
        seeds += [file[:32], outcome["seed"]]

    assert len(set(seeds)) == len(seeds)
    assert image_on_esp or disk.read(SEED_FILE, 0) == original


def test_splash_is_centred_pixel_for_pixel(tmp_path):
    width, height = 301, 200

    def colour(x, y):  # the white mark at the top left shows a picture that is mirrored
        return bytes((255, 255, 255) if x < 40 and y < 20 else (x * 255 // width, y * 255 // height, (x ^ y) & 255))

    rows = b"".join(b"".join(colour(x, y)[::-1] for x in range(width)).ljust(round_up(3 * width, 4), b"\xee")
                    for y in reversed(range(height)))
    bmp = struct.pack("<2sI4xIIiiHH24x", b"BM", 54 + len(rows), 54, 40, width, height, 1, 24) + rows

    boot(tmp_path, {DEFAULT_PATH: image((".linux", probe()), (".splash", bmp), (".cmdline", "probe.wait"))}, tpm=False,
         qemu=["-vga", "std"], until=lambda outcome: "done" in outcome.report, screenshot="screen.ppm")

    _, size, _, pixels = (tmp_path / "screen.ppm").read_bytes().split(b"\n", 3)
    screen_width, screen_height = map(int, size.split())
    expected = bytearray(3 * screen_width * screen_height)
    for y in range(height):
        start = 3 * (((screen_height - height) // 2 + y) * screen_width + (screen_width - width) // 2)
        expected[start:start + 3 * width] = b"".join(colour(x, y) for x in range(width))
    assert sum(a != b for a, b in zip(pixels, expected, strict=True)) == 0
