"""Boots Debian's kernel from a unified image, and shows what Linux received."""

import sys

from support.images import BUILD, ROOT, busybox_initrd, image, linux
from support.machine import DEFAULT_PATH, LINUX_CMDLINE, BootFailure, boot
from support.measurements import predict_pcr11

FOLDER = BUILD / "demo"


def main():
    unified = image((".linux", linux()), (".initrd", busybox_initrd()), (".cmdline", LINUX_CMDLINE),
                    (".osrel", 'ID=corvane-demo\nPRETTY_NAME="corvane-stub demo"\n'))
    print(f"Booting a unified image of {len(unified) >> 20} MiB under QEMU, OVMF and swtpm ...", flush=True)
    outcome = boot(FOLDER, {
        DEFAULT_PATH: unified,
        f"{DEFAULT_PATH}.extra.d/greeting.cred": b"hello\n",
        "loader/credentials/motd.cred": b"welcome\n",
    })
    outcome["done"]

    print(f"\nCommand line\n  {outcome.cmdline}\n\nEFI variables")
    for name, value in sorted(outcome.variables.items()):
        print(f"  {name:<26}{value}")

    print("\nFiles under /.extra")
    for path, contents in sorted(outcome.group("file:").items()):
        print(f"  {outcome.modes[path]:04o} {len(contents):>4} bytes  {path}")

    predicted = predict_pcr11(unified)
    print("\nPCRs (SHA-256)")
    print(f"  11            {outcome['pcr11'].hex()}\n  11 predicted  {predicted.hex()}")
    print(f"  12            {outcome['pcr12'].hex()}\n  13            {outcome['pcr13'].hex()}")
    if outcome["pcr11"] != predicted:
        raise BootFailure(f"PCR 11 is not what the image's bytes predict; the console:\n{outcome.console}")


try:
    main()
except BootFailure as failure:
    sys.exit(f"\nThe boot failed: {failure}\nThe logs are in {FOLDER.relative_to(ROOT)}.")
