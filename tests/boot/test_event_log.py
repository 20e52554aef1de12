"""A boot with every kind of event that PCR 12 can get: their order, and what happens when the log has no room."""

import struct

from support.images import busybox_initrd, cpio, devicetree, image, linux, probe, side_car_archive, signed, utf16
from support.machine import LINUX_CMDLINE, boot, launched
from support.measurements import EV_EVENT_TAG, EV_IPL, logged_events, pcr

DROP_IN = "EFI/Linux/test.efi.extra.d"


def blobs(name):
    return {".dtb": devicetree(name), ".ucode": cpio((f"ucode-{name}", 0o644, b"")),
            ".initrd": cpio((f"initrd-{name}", 0o644, b""))}


def boot_with_everything(folder, unified, more_files=()):
    files = launched(unified, f"@1 {LINUX_CMDLINE}", sign_launcher=True)
    for place, name in ("loader/addons", "a"), (DROP_IN, "b"):
        files[f"{place}/{name}.addon.efi"] = signed(image((".cmdline", f"{name}=1"), *blobs(name).items()))
    for name, place in ("x.cred", "loader/credentials"), ("x.raw", "loader/extensions"), ("x.confext.raw", "loader/extensions"):
        files |= {f"{DROP_IN}/{name}": b"own", f"{place}/{name}": b"global"}
    return boot(folder, files | dict(more_files), secure_boot=True,
                smbios=["type=11,value=io.corvane.stub.kernel-cmdline-extra=smbios=1"])


def with_two_profiles(kernel, initrd):
    return signed(image((".linux", kernel), (".initrd", initrd), (".profile", "ID=0"), (".profile", "ID=1")))


def test_order_of_pcr12(tmp_path):
    def ipl(data, description):
        return data, (EV_IPL, utf16(description))

    def tagged(tag, data, description):
        return data, (EV_EVENT_TAG, struct.pack("<II", tag, len(utf16(description))) + utf16(description))

    def addons(tag, section, names):
        return [tagged(tag, blobs(name)[section], f"{name}.addon.efi") for name in names]

    expected = [
        tagged(0x13AED6DB, utf16("1"), "1"),
        *(ipl(utf16(text), text) for text in (LINUX_CMDLINE, "a=1 b=1", "smbios=1")),
        *addons(0x6C46F751, ".dtb", "ab"),
        ipl(side_car_archive("credentials", 0o500, 0o400, {"x.cred": b"own"}), "Credentials initrd"),
        ipl(side_car_archive("global_credentials", 0o500, 0o400, {"x.cred": b"global"}), "Global credentials initrd"),
        ipl(side_car_archive("confext", 0o555, 0o444, {"x.confext.raw": b"own"}), "Configuration extension initrd"),
        ipl(side_car_archive("global_confext", 0o555, 0o444, {"x.confext.raw": b"global"}),
            "Global configuration extension initrd"),
        *addons(0xDAC08E1A, ".ucode", "ba"),
        *addons(0x49DFFE0F, ".initrd", "ab"),
    ]

    outcome = boot_with_everything(tmp_path, with_two_profiles(linux(), busybox_initrd()))

    assert logged_events(outcome["event-log"], 12) == [record for _, record in expected]
    assert outcome["pcr12"] == pcr(*(data for data, _ in expected))


def test_a_full_log_takes_nothing_away_from_the_kernel(tmp_path):
    unified = with_two_profiles(probe(), "initrd")

    # The firmware logs each image that it loads, with its path. These are then passed over, as they hold a kernel.
    filler = {f"loader/addons/{number:0190}.addon.efi": unified for number in range(130)}

    honest = boot_with_everything(tmp_path / "honest", unified)
    filled = boot_with_everything(tmp_path / "filled", unified, filler)

    for key in "pcr7", "pcr11", "pcr12", "pcr13", "load-options", "devicetree", "initrd":
        assert filled[key] == honest[key], key
    assert honest.variables.keys() - filled.variables.keys() == {
        "StubPcrKernelParameters", "StubPcrInitRDSysExts", "StubPcrInitRDConfExts"}

    assert honest.messages == []
    assert [message.split(":")[0] for message in filled.messages if message.endswith("Volume full")] == (
        2 * ["tpm_log_load_options"] + 2 * ["install_addon_devicetrees"] + 6 * ["pack_cpio"] +
        2 * ["measure_and_append_ucode_addons"] + 2 * ["measure_and_append_initrd_addons"])
