"""GPT disks with FAT partitions."""

import struct
import uuid
import zlib
from pathlib import PurePosixPath

from .images import run

ESP = "c12a7328-f81f-11d2-ba4b-00a0c93ec93b"
BASIC_DATA = "ebd0a0a2-b9e5-4433-87c0-68b6b72699c7"

MIB = 1 << 20
PARTITION_SIZE = 128 * MIB


def partition_uuid(index):
    return uuid.UUID(f"0123abcd-4567-89ef-fedc-ba987654321{index}")


class Disk:
    def __init__(self, path, partitions, sector_size=512):
        """Each partition is (type, {path: contents}). Directory entries are made in the order given."""
        self.path, self.sector_size = path, sector_size
        self._write_partition_table([kind for kind, _ in partitions])

        for index, (_, files) in enumerate(partitions):
            run("mkfs.vfat", "-F", 16, "-S", sector_size, "--offset", self._offset(index) // sector_size, path,
                PARTITION_SIZE // 1024)
            folders = sorted({folder for name in files for folder in PurePosixPath(name).parents if folder.name})
            run("mmd", "-i", self._volume(index), *(f"::{folder}" for folder in folders))
            for name, contents in files.items():
                run("mcopy", "-i", self._volume(index), "-", f"::{name}", input=contents)

    def read(self, name, partition=0):
        return run("mcopy", "-i", self._volume(partition), f"::{name}", "-")

    @staticmethod
    def _offset(index):
        return MIB + index * PARTITION_SIZE

    def _volume(self, index):
        return f"{self.path}@@{self._offset(index)}"

    def _write_partition_table(self, kinds):
        """The usual tools cannot be told the sector size of a plain file."""
        sector = self.sector_size
        last = (self._offset(len(kinds)) + MIB) // sector - 1
        entries = b"".join(struct.pack("<16s16sQQ80x", uuid.UUID(kind).bytes_le, partition_uuid(i).bytes_le,
                                       self._offset(i) // sector, self._offset(i + 1) // sector - 1)
                           for i, kind in enumerate(kinds)).ljust(128 * 128, b"\0")
        n_sectors = len(entries) // sector

        with open(self.path, "wb") as file:
            file.truncate((last + 1) * sector)
            file.write(struct.pack("<446xBBBBBBBBII48xH", 0, 0, 2, 0, 0xEE, 255, 255, 255, 1, last, 0xAA55))
            for own, other, array in (1, last, 2), (last, 1, last - n_sectors):
                header = bytearray(struct.pack("<8sII8xQQQQ16sQIII", b"EFI PART", 0x10000, 92, own, other, 2 + n_sectors,
                                               last - n_sectors - 1, b"corvane test dsk", array, 128, 128,
                                               zlib.crc32(entries)))
                struct.pack_into("<I", header, 16, zlib.crc32(header))
                for lba, data in (own, header), (array, entries):
                    file.seek(lba * sector)
                    file.write(data)
