"""Secure Boot as the firmware enforces it, shim, and the three ways of starting the kernel."""

from pathlib import Path

import pytest
from support.images import PE, busybox_initrd, devicetree, image, linux, probe, signed, utf16
from support.machine import DEFAULT_PATH, LINUX_CMDLINE, boot, launched
from support.measurements import pcr, predict_pcr11

ACCESS_DENIED = 1 << 63 | 15
VOUCHED = (".note", "the lock vouches for this")


def evil_addon():
    return image((".cmdline", "evil"), (".initrd", "evil"), (".ucode", "evil"), (".dtb", devicetree("evil")))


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
    assert outcome["security-before"] == outcome["security-in-kernel"] == outcome["security-after"]
    assert outcome.number("left:pages") == outcome.number("left:initrd") == 0


@pytest.mark.parametrize("way", ["own loader", "shim", "handover"])
def test_linux_boots_each_way(tmp_path, way):
    kernel = PE(linux())
    if way == "shim":  # the own loader refuses such a section, while shim does not mind
        kernel.set_section(0, kernel.sections()[0]._replace(relocations=1))
    if way == "handover":
        kernel["MajorImageVersion"] = 0

    # Through the handover entry the kernel runs where it lies, and needs its full size there.
    size = max(kernel["SizeOfImage"], len(kernel.data)) if way == "handover" else None
    unified = signed(image((".linux", bytes(kernel), size), (".initrd", busybox_initrd()), (".cmdline", LINUX_CMDLINE),
                           (".osrel", "ID=test")))
    files = {DEFAULT_PATH: unified}
    if way == "shim":
        files = {DEFAULT_PATH: signed(Path("/usr/lib/shim/shimx64.efi").read_bytes()), "EFI/BOOT/grubx64.efi": unified}
    files |= {"loader/addons/good.addon.efi": signed(image((".cmdline", "good=1"))),
              "loader/addons/unsigned.addon.efi": evil_addon()}

    outcome = boot(tmp_path, files, secure_boot=True, smbios=["type=11,value=io.corvane.boot.loglevel=debug"])

    assert outcome.cmdline == f"{LINUX_CMDLINE} good=1"
    assert outcome.group("file:") == {"/.extra/os-release": b"ID=test"}
    assert outcome["pcr11"] == predict_pcr11(unified)

    # Only the own loader asks for memory attributes, and only on the handover way is it the stub that names the loader.
    asked_for_attributes = any("skipping NX_COMPAT support" in message for message in outcome.messages)
    named_the_loader = int(outcome["loader-type"]) == 0xFF
    assert (asked_for_attributes, named_the_loader) == (way == "own loader", way == "handover")
