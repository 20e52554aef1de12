"""Secure Boot as the firmware enforces it, shim, and the three ways of starting the kernel."""

from pathlib import Path

import pytest
from support.images import PE, busybox_initrd, devicetree, image, linux, probe, signed, utf16
from support.machine import DEFAULT_PATH, LINUX_CMDLINE, STRICT_NX_FIRMWARE, boot, efi_path, launched
from support.measurements import pcr, predict_pcr11

LOAD_ERROR, ACCESS_DENIED = 1 << 63 | 1, 1 << 63 | 15
READ_ONLY = 0x20000
VOUCHED = (".note", "the lock vouches for this")


def evil_addon():
    return image((".cmdline", "evil"), (".initrd", "evil"), (".ucode", "evil"), (".dtb", devicetree("evil")))


def image_for(way, kernel, *sections):
    """A signed image whose kernel is changed so that it can be started in that way only."""
    kernel = PE(kernel)
    if way in ("shim", "lock"):  # the own loader refuses such a section, while the others do not mind
        kernel.set_section(0, kernel.sections()[0]._replace(relocations=1))
    if way != "handover":
        return signed(image((".linux", bytes(kernel)), *sections))

    # Through the handover entry the kernel runs where it lies, and needs its full size there.
    kernel["MajorImageVersion"] = 0
    return signed(image((".linux", bytes(kernel), max(kernel["SizeOfImage"], len(kernel.data))), *sections))


def behind_shim(files):
    """shim takes the place of the first program, and starts that under the name that it expects."""
    shim = signed(Path("/usr/lib/shim/shimx64.efi").read_bytes())
    return files | {DEFAULT_PATH: shim, "EFI/BOOT/grubx64.efi": files[DEFAULT_PATH]}


def refusal(name, status="Access denied"):
    return rf"load_addons: Failed to read '{name}' from '\loader\addons\{name}', ignoring: {status}"


def test_nothing_unsigned_gets_in(tmp_path):
    unified = signed(image((".linux", probe()), (".cmdline", "signed"), (".initrd", "base")))
    altered = signed(image((".cmdline", "harmless"))).replace(b"harmless", b"evilevil")

    outcome = boot(tmp_path, launched(unified, "typed", sign_launcher=True) | {
        "loader/addons/altered.addon.efi": altered,
        "loader/addons/good.addon.efi": signed(image((".cmdline", "good"))),
        "loader/addons/unsigned.addon.efi": evil_addon(),
    }, secure_boot=True)

    assert outcome.messages == [refusal("altered.addon.efi"), refusal("unsigned.addon.efi")]
    assert outcome.cmdline == "signed good"
    assert outcome["initrd"] == b"base" and "devicetree" not in outcome.report
    assert outcome["pcr11"] == predict_pcr11(unified)
    assert outcome["pcr12"] == pcr(utf16("good"))
    assert not outcome.number("has-own-handle")


def test_own_loader_protects_the_kernel_where_the_firmware_can(tmp_path):
    unified = signed(image((".linux", probe()), (".cmdline", "probe.return=0")))

    outcome = boot(tmp_path, launched(unified, sign_launcher=True), secure_boot=True,
                   smbios=["type=11,value=io.corvane.boot.loglevel=debug"])

    read_only = {key: bool(outcome.number(f"attributes:{key}") & READ_ONLY) for key in outcome.group("attributes:")}
    if STRICT_NX_FIRMWARE.exists():
        assert read_only == {"code": True, "data": False}
    else:
        assert outcome.messages[0].endswith("skipping NX_COMPAT support.")
    assert outcome.messages[-1] == "linux_exec: Error starting kernel image: Success"
    assert outcome.leftovers() == []


def test_lock_protocol_alone(tmp_path):
    unified = signed(image((".linux", probe()), (".cmdline", "probe.load-again probe.return=0")))

    outcome = boot(tmp_path, launched(unified, sign_launcher=True, lock=b"") | {
        "loader/addons/signed.addon.efi": signed(image((".cmdline", "by-firmware"))),
        "loader/addons/unsigned.addon.efi": evil_addon(),
        "loader/addons/vouched.addon.efi": image((".cmdline", "by-lock"), (".initrd", "more"), VOUCHED),
    }, secure_boot=True)

    assert outcome.messages == [refusal("unsigned.addon.efi"),
                                "load_via_boot_services: Error starting kernel image with shim: Success"]
    assert outcome.number("has-own-handle")
    assert outcome.cmdline == "probe.load-again probe.return=0 by-firmware by-lock"
    assert outcome["initrd"] == b"more"
    assert outcome.number("second-load") == ACCESS_DENIED
    assert outcome["security-in-kernel"] == outcome["security-before"]
    assert outcome.leftovers() == []


@pytest.mark.parametrize("way", ["own loader", "shim", "handover"])
def test_linux_boots_each_way(tmp_path, way):
    unified = image_for(way, linux(), (".initrd", busybox_initrd()), (".cmdline", LINUX_CMDLINE), (".osrel", "ID=test"))
    files = {DEFAULT_PATH: unified, "loader/addons/good.addon.efi": signed(image((".cmdline", "good=1"))),
             "loader/addons/unsigned.addon.efi": evil_addon()}

    outcome = boot(tmp_path, behind_shim(files) if way == "shim" else files, secure_boot=True)

    assert outcome.cmdline == f"{LINUX_CMDLINE} good=1"
    assert outcome.group("file:") == {"/.extra/os-release": b"ID=test"}
    assert outcome["pcr11"] == predict_pcr11(unified)

    # Only on the handover way is it the stub that names the loader.
    assert (int(outcome["loader-type"]) == 0xFF) == (way == "handover")


@pytest.mark.parametrize("way, messages", [
    ("own loader", ["linux_exec: Error starting kernel image: Load error"]),
    ("handover", []),
    ("lock", ["load_via_boot_services: Error starting kernel image with shim: Load error"]),
    ("shim", ["load_via_boot_services: Error starting kernel image with shim: Load error"]),
], ids=lambda value: value if isinstance(value, str) else "")
def test_linux_that_exits_leaves_the_way_free_for_another_image(tmp_path, way, messages):
    kernel = bytearray(linux())  # that cannot decompress itself
    kernel[len(kernel) // 2:len(kernel) // 2 + 4096] = b"\xff" * 4096
    damaged = image_for(way, kernel, (".initrd", "first"), (".osrel", "ID=test"), (".dtb", devicetree("first")))

    settings = {"lock": b""} if way == "lock" else {}
    files = launched(damaged, sign_launcher=True, then=efi_path("second.efi"), **settings)
    files["second.efi"] = signed(image((".linux", probe()), (".initrd", "second")))

    outcome = boot(tmp_path, behind_shim(files) if way == "shim" else files, secure_boot=True)

    assert "Failed to decompress kernel" in outcome.console
    assert outcome.leftovers(unloaded=True) == []
    assert outcome.number("status") == LOAD_ERROR
    assert outcome.messages == messages
    assert outcome["initrd"] == b"second" and "devicetree" not in outcome.report
