"""An image boots its kernel, measured, with the right profile and command line; or it fails cleanly."""

import struct

import pytest
from support.disk import partition_uuid
from support.images import PE, STUB, busybox_initrd, cpio, devicetree, image, linux, probe, run, utf16
from support.machine import DEFAULT_PATH, LINUX_CMDLINE, boot, launched
from support.measurements import EV_EVENT_TAG, EV_IPL, logged_events, pcr, predict_pcr11

ERROR = 1 << 63


def test_linux_receives_everything_and_the_tpm_has_it(tmp_path):
    # Of two files with one name Linux keeps the later, which shows the order.
    ucode = cpio(("order", 0o755, None), ("order/ucode", 0o644, b"ucode"), ("order/both", 0o644, b"ucode"))
    files = {"os-release": b"ID=test\n", "profile": b"ID=second", "tpm2-pcr-signature.json": b"{}",
             "tpm2-pcr-public-key.pem": b"key"}
    unified = image((".pcrsig", files["tpm2-pcr-signature.json"]), (".uname", "6.1"), (".linux", linux()),
                    (".initrd", busybox_initrd(("order/both", 0o644, b"initrd"))), (".ucode", ucode + b"\0"),
                    (".osrel", files["os-release"]), (".pcrpkey", files["tpm2-pcr-public-key.pem"]), (".cmdline", "unused"),
                    (".profile", "ID=first"), (".profile", files["profile"]))
    cmdline = f"{LINUX_CMDLINE} name=\u00e9"

    outcome = boot(tmp_path, launched(unified, f"@1  {cmdline} ", preset=b""),
                   smbios=["type=11,value=other,value=io.corvane.stub.kernel-cmdline-extra=from=smbios"])

    assert outcome.cmdline == f"{cmdline} from=smbios"
    assert outcome.group("file:") == {"/order/ucode": b"ucode", "/order/both": b"initrd"} | {
        f"/.extra/{name}": contents for name, contents in files.items()}
    assert outcome.modes["/.extra"] == 0o555 and {outcome.modes[f"/.extra/{name}"] for name in files} == {0o444}
    assert outcome.messages == []

    assert outcome["pcr11"] == predict_pcr11(unified, profile=1)
    assert outcome["pcr12"] == pcr(utf16("1"), utf16(cmdline), utf16("from=smbios"))
    assert outcome["pcr13"] == pcr()
    measured = [".linux", ".osrel", ".cmdline", ".initrd", ".ucode", ".uname", ".sbat", ".pcrpkey", ".profile"]
    assert logged_events(outcome["event-log"], 11) == [(EV_IPL, utf16(name)) for name in measured for _ in range(2)]
    assert logged_events(outcome["event-log"], 12) == [(EV_EVENT_TAG, struct.pack("<II", 0x13AED6DB, 4) + utf16("1")),
                                                       (EV_IPL, utf16(cmdline)), (EV_IPL, utf16("from=smbios"))]

    pe = PE(unified)
    assert outcome.variables == {
        "LoaderDevicePartUUID": "preset", "LoaderImageIdentifier": "preset", "LoaderFirmwareInfo": "preset",
        "LoaderFirmwareType": "UEFI 2.70", "LoaderTpm2ActivePcrBanks": "0x0000000f",
        "StubInfo": pe.contents(pe.section(".cvmagic")).decode().removeprefix("#### LoaderInfo: ").removesuffix(" ####"),
        "StubFeatures": "0x0000000000000fff", "StubProfile": "1", "StubDevicePartUUID": str(partition_uuid(0)).upper(),
        "StubImageIdentifier": r"\EFI\Linux\test.efi", "StubPcrKernelImage": "11",
    }


def test_image_made_with_objcopy_boots_without_a_tpm(tmp_path):
    pe = PE(STUB.read_bytes())
    arguments = []
    for index, (name, contents) in enumerate({".cmdline": b" a\tb\n", ".initrd": b"12345", ".linux": probe()}.items()):
        (tmp_path / name).write_bytes(contents)
        address = pe["ImageBase"] + pe["SizeOfImage"] + 4096 * index
        arguments += ["--add-section", f"{name}={name}", "--change-section-vma", f"{name}={address}"]
    run("objcopy", *arguments, STUB, "unified.efi", cwd=tmp_path)

    outcome = boot(tmp_path, {DEFAULT_PATH: (tmp_path / "unified.efi").read_bytes()}, tpm=False)

    assert outcome["load-options"] == utf16("a b")
    assert outcome["initrd"] == b"12345"
    assert outcome.variables["LoaderTpm2ActivePcrBanks"] == "0x00000000"
    assert outcome.variables["LoaderImageIdentifier"] == r"\EFI\BOOT\BOOTX64.EFI"
    assert not [name for name in outcome.variables if name.startswith("StubPcr")]


@pytest.mark.parametrize("way, arguments, profile, cmdline, in_pcr12", [
    ("options", None, 0, "zero", []),
    ("options", "@1", 1, "base", ["1"]),
    ("options", "@2 typed", 2, "typed", ["2", "typed"]),
    ("options", "@4294967295", 4294967295, "base", ["4294967295"]),
    ("shell", "@2", 2, "two", ["2"]),
    ("shell", '@1 a "b  c"', 1, "a b  c", ["1", "a b  c"]),
])
def test_profile_selector(tmp_path, way, arguments, profile, cmdline, in_pcr12):
    unified = image((".linux", probe()), (".cmdline", "base"), (".profile", "ID=0"), (".cmdline", "zero"),
                    (".profile", "ID=1"), (".profile", "ID=2"), (".cmdline", "two"))
    if way == "options":
        outcome = boot(tmp_path, launched(unified, arguments))
    else:
        files = {"EFI/Linux/test.efi": unified, "startup.nsh": f"fs0:\\EFI\\Linux\\test.efi {arguments}\r\n".encode()}
        outcome = boot(tmp_path, files, until=lambda outcome: "done" in outcome.report)

    assert outcome.cmdline == cmdline
    assert outcome.variables["StubProfile"] == str(profile)
    assert outcome["pcr11"] == predict_pcr11(unified, profile)
    assert outcome["pcr12"] == pcr(*map(utf16, in_pcr12))


@pytest.mark.parametrize("kernel, options, message, status", [
    (None, "quiet", "find_sections: Image lacks .linux section.", ERROR | 14),
    ("probe", "@1 quiet", "find_sections: Unable to locate embedded per-profile PE sections: Not found", ERROR | 14),
    ("truncated", "quiet", "linux_exec: Bad kernel image: Load error", ERROR | 1),
    ("probe", f"probe.return={ERROR | 21}", "linux_exec: Error starting kernel image: Aborted", ERROR | 21),
    ("probe", "probe.return=0", "linux_exec: Error starting kernel image: Success", 0),
])
def test_failed_boot_leaves_nothing_behind(tmp_path, kernel, options, message, status):
    kernels = {None: [], "probe": [(".linux", probe())], "truncated": [(".linux", probe()[:0x190])]}
    unified = image(*kernels[kernel], (".initrd", "initrd"), (".osrel", "ID=test"), (".dtb", devicetree("test")))

    outcome = boot(tmp_path, launched(unified, options) | {"loader/addons/a.addon.efi": image((".initrd", "more"))})

    assert outcome.messages == [message]
    assert outcome.number("status") == status
    assert outcome.leftovers() == []


def test_stack_guard_is_reseeded_and_checked(tmp_path):
    built_in = struct.pack("<Q", 0x9C3D61F2A84E5B07)
    unified = PE(image((".linux", probe())))
    data = unified.section(".data")
    distance = unified.section(".linux").address - data.address - unified.contents(data).index(built_in)

    outcome = boot(tmp_path, launched(bytes(unified), f"probe.guard={distance}"),
                   until=lambda outcome: "halting." in outcome.console)

    assert outcome["guard"] != built_in
    assert "corvane-boot: Stack check failed, halting." in outcome.console and "status" not in outcome.report
