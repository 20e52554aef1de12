"""Measures what the stub costs, in instructions as QEMU counts them, on a machine without a TPM."""

import random
import struct
import sys
from concurrent.futures import ThreadPoolExecutor

from support.images import BUILD, PROGRAMS, STUB, cpio, image, linux, probe, run
from support.machine import LINUX_CMDLINE, boot, launched

FOLDER = BUILD / "bench"
KERNEL_SIZE = 12 << 20
INITRD_SIZE = 32 << 20

# With an os-release the initrd has two pieces, so that the stub has to copy it: the costlier case.
OSREL = (".osrel", "ID=bench\n")


def count(name, files):
    return boot(FOLDER / name, files, tpm=False, qemu=["-icount", "shift=0,sleep=off"], seconds=280)


def since_hand_over(outcome, key):
    return outcome.number(key) - outcome.number("hand-over-ticks")


def main():
    FOLDER.mkdir(parents=True, exist_ok=True)
    run("clang", "-O1", "-static", "-nostdlib", "-fuse-ld=lld", PROGRAMS / "bench-init.c", "-o", FOLDER / "init")
    initrd = cpio(("init", 0o755, (FOLDER / "init").read_bytes()),
                  ("filler", 0o644, random.Random(0).randbytes(INITRD_SIZE)))

    boots = {
        "small": launched(image((".linux", probe()), (".initrd", bytes(4)), OSREL)),
        "large": launched(image((".linux", probe(KERNEL_SIZE)), (".initrd", bytes(4 + INITRD_SIZE)), OSREL),
                          copy=struct.pack("<Q", KERNEL_SIZE + INITRD_SIZE)),
        "unified": launched(image((".linux", linux()), (".initrd", initrd), (".cmdline", LINUX_CMDLINE), OSREL)),
        # The initrd is in memory before the hand-over here too, so that neither side is charged for the disk.
        "bare": launched(linux(), LINUX_CMDLINE, initrd=initrd),
    }
    with ThreadPoolExecutor() as pool:
        small, large, unified, bare = pool.map(count, boots, boots.values())

    added = since_hand_over(large, "kernel-entry-ticks") - since_hand_over(small, "kernel-entry-ticks")
    figures = [
        ("work added by 12 + 32 MiB of payload, over one CopyMem of it", added, large.number("copy-ticks"), 1.05),
        ("hand-over to /init, over the same kernel without the stub", since_hand_over(unified, "init-ticks"),
         since_hand_over(bare, "init-ticks"), 1.10),
        ("bytes of corvane-stub.efi, over 96 KiB", STUB.stat().st_size, 96 << 10, 1.0),
    ]
    for title, value, yardstick, limit in figures:
        print(f"{title}\n  {value:,} / {yardstick:,} = {value / yardstick:.3f}  (at most {limit:.2f})")
    if any(value / yardstick > limit for _, value, yardstick, limit in figures):
        sys.exit("A figure is above its limit.")


main()
