"""Boots a disk under QEMU and OVMF, and collects what the guest reports."""

import re
import shutil
import subprocess
import time
from contextlib import ExitStack, contextmanager
from pathlib import Path

from .disk import ESP, Disk
from .images import program, signed, utf16

DEFAULT_PATH = "EFI/BOOT/BOOTX64.EFI"
LINUX_CMDLINE = "console=ttyS0 panic=-1 quiet"
OVMF = Path("/usr/share/OVMF")

# Only the images with SMM are sure to enforce Secure Boot. The newer one also has the memory-attribute protocol.
STRICT_NX_FIRMWARE = OVMF / "OVMF_CODE_4M.secboot.strictnx.fd"
SECURE_BOOT_FIRMWARE = STRICT_NX_FIRMWARE if STRICT_NX_FIRMWARE.exists() else OVMF / "OVMF_CODE_4M.secboot.fd"


class BootFailure(Exception):
    pass


def efi_path(path):
    return utf16("\\" + path.replace("/", "\\"))


def launched(image, options=None, path="EFI/Linux/test.efi", sign_launcher=False, **settings):
    """The files with which the launcher starts `image`. programs/launcher.cpp lists the settings."""
    settings["image"] = efi_path(path)
    if options is not None:
        settings["options"] = utf16(options)
    launcher = signed(program("launcher")) if sign_launcher else program("launcher")
    return {DEFAULT_PATH: launcher, path: image} | {f"launcher/{name}": value for name, value in settings.items()}


class Outcome:
    """One boot: its console, and the bytes that the launcher, the probe or Linux reported under each key."""

    def __init__(self, folder):
        def text(name):
            return (folder / name).read_text(errors="replace") if (folder / name).exists() else ""

        self.console = re.sub(r"\x1b\[[0-9;=?]*[A-Za-z]", "", text("console.log"))
        lines = re.findall(r"^(.+) ([0-9a-fA-F]*)\n", text("efi-report.log") + text("linux-report.log"), re.M)
        self.report = {key: bytes.fromhex(value) for key, value in lines}

    def __getitem__(self, key):
        if key not in self.report:
            raise BootFailure(f"the guest did not report '{key}'; its console:\n{self.console}")
        return self.report[key]

    def number(self, key):
        return int.from_bytes(self[key], "little")

    def group(self, prefix):
        return {key.removeprefix(prefix): value for key, value in self.report.items() if key.startswith(prefix)}

    def leftovers(self, unloaded=False):
        """What the launcher found after the image had come back. Of one that was unloaded, it can see less."""
        keys = ["services", "devicetree", "initrd"] + ([] if unloaded else ["pages", "patched"])
        found = [key for key in keys if self.number(f"left:{key}")]
        return found + ["security hooks"] * (self["security-after"] != self["security-before"])

    @property
    def cmdline(self):
        if "cmdline" in self.report:
            return self["cmdline"].decode()
        return self["load-options"].decode("utf-16-le").removesuffix("\0")

    @property
    def messages(self):
        """The stub's messages, as "function: text"."""
        return re.findall(r"^src/boot/[-_/\w]+\.cpp:\d+@(\w+: .*)$", self.console, re.M)

    @property
    def variables(self):
        """Strings must end in their NUL, and every variable must be volatile and visible to the system."""
        values = {}
        for name, value in self.group("variable:").items():
            assert value[:4] == b"\6\0\0\0", f"attributes of {name}"
            if name == "StubFeatures":
                values[name] = "0x" + value[4:][::-1].hex()
            else:
                assert value.endswith(b"\0\0"), f"end of {name}"
                values[name] = value[4:-2].decode("utf-16-le")
        return values

    @property
    def modes(self):
        return {path: int(mode, 8) for path, mode in self.group("mode:").items()}


@contextmanager
def background(command, **options):
    with subprocess.Popen(command, **options) as process:
        try:
            yield process
        finally:
            process.kill()


def wait_for(condition, seconds):
    deadline = time.monotonic() + seconds
    while not condition():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.1)
    return True


def firmware_gave_up(outcome):
    return re.search(r"BdsDxe: failed to start|Shell> $", outcome.console)


def attach(disk, name, boot_index):
    sectors = f"logical_block_size={disk.sector_size},physical_block_size={disk.sector_size}"
    return ["-drive", f"if=none,id={name},format=raw,file={disk.path}",
            "-device", f"virtio-blk-pci,drive={name},bootindex={boot_index},{sectors}"]


def firmware(folder, secure_boot):
    code, variables, more = OVMF / "OVMF_CODE_4M.fd", "OVMF_VARS_4M.fd", []
    if secure_boot:
        code, variables = SECURE_BOOT_FIRMWARE, "OVMF_VARS_4M.snakeoil.fd"
        more = ["-machine", "smm=on", "-global", "driver=cfi.pflash01,property=secure,value=on"]
        # First in the boot order comes an unsigned program. That it is refused shows that Secure Boot is in force.
        more += attach(Disk(folder / "unsigned.img", [(ESP, {DEFAULT_PATH: program("launcher")})]), "unsigned", 0)

    shutil.copyfile(OVMF / variables, folder / "vars.fd")
    return ["-drive", f"if=pflash,format=raw,readonly=on,file={code}", "-drive", "if=pflash,format=raw,file=vars.fd", *more]


def boot(folder, disk, tpm=True, secure_boot=False, smbios=(), qemu=(), until=None, screenshot=None, seconds=150):
    """Runs until the guest powers off, or until `until(outcome)` holds. The logs stay in `folder`.

    `disk` is a Disk, or the files of an EFI system partition. `screenshot` names a PPM file to make at the end."""
    folder.mkdir(parents=True, exist_ok=True)
    for log in folder.glob("*.log"):
        log.unlink()
    if isinstance(disk, dict):
        disk = Disk(folder / "disk.img", [(ESP, disk)])

    command = [
        "qemu-system-x86_64", "-machine", "q35", "-m", "1024", "-nodefaults", "-display", "none", "-no-reboot",
        *firmware(folder, secure_boot), *attach(disk, "disk", 1), "-device", "virtio-rng-pci",
        "-serial", "file:console.log", "-serial", "file:linux-report.log", "-debugcon", "file:efi-report.log",
        "-device", "isa-debug-exit,iobase=0xf4", "-monitor", "stdio", *qemu,
    ]
    for table in smbios:
        command += ["-smbios", table]

    with ExitStack() as stack:
        errors = stack.enter_context(open(folder / "qemu.log", "w"))
        if tpm:
            (folder / "tpm").unlink(missing_ok=True)
            stack.enter_context(background("swtpm socket --tpm2 --tpmstate dir=. --ctrl type=unixio,path=tpm".split(),
                                           cwd=folder, stderr=errors))
            wait_for((folder / "tpm").exists, 30)
            command += "-chardev socket,id=c,path=tpm -tpmdev emulator,id=t,chardev=c -device tpm-tis,tpmdev=t".split()

        process = stack.enter_context(background(command, cwd=folder, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                                 stderr=errors))
        ended = wait_for(lambda: process.poll() is not None or (until or firmware_gave_up)(Outcome(folder)), seconds)
        if ended and screenshot:
            process.communicate(f"screendump {screenshot}\nquit\n".encode(), timeout=30)

    outcome = Outcome(folder)
    if not ended:
        raise BootFailure(f"the guest was still running after {seconds} s; its console:\n{outcome.console}")
    if not outcome.console:
        raise BootFailure(f"QEMU did not start:\n{(folder / 'qemu.log').read_text()}")
    if secure_boot and not re.search(r"BdsDxe: failed to load .*Access Denied", outcome.console):
        raise BootFailure(f"Secure Boot is not in force: an unsigned program was not refused; the console:\n{outcome.console}")
    return outcome
