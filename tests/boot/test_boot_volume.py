"""What the stub picks up from the volume that it was loaded from: side-car files and add-ons."""

from support.images import busybox_initrd, image, linux, probe, side_car_archive, utf16
from support.machine import DEFAULT_PATH, LINUX_CMDLINE, boot, launched
from support.measurements import logged_events, pcr

DROP_IN = f"{DEFAULT_PATH}.extra.d"


def pcr_variables(outcome):
    return {name: value for name, value in outcome.variables.items() if name.startswith("StubPcr")}


def test_side_car_files_reach_linux_measured(tmp_path):
    own = "EFI/Linux/test.efi.extra.d"
    kinds = {  # folder below /.extra: where the files lie, modes, files
        "credentials": (own, 0o500, 0o400, {"b.cred": b"bee", "a.CRED": b"", "Z.cred": b"\0\xff"}),
        "global_credentials": ("loader/credentials", 0o500, 0o400, {"g.cred": b"global"}),
        "sysext": (own, 0o555, 0o444, {"s.raw": b"s" * 1025}),
        "global_sysext": ("loader/extensions", 0o555, 0o444, {"y.sysext.raw": b"yy", "x.raw": b"x"}),
        "confext": (own, 0o555, 0o444, {"c.confext.raw": b"conf"}),
        "global_confext": ("loader/extensions", 0o555, 0o444, {"w.CONFEXT.RAW": b"w"}),
    }
    volume = {f"{place}/{name}": contents for place, _, _, files in kinds.values() for name, contents in files.items()}
    ignored = {f"{own}/{name}": b"no" for name in (".hidden.cred", "folder.cred/inner.cred", "x.cred.bak")}
    unified = image((".linux", linux()), (".initrd", busybox_initrd()), (".cmdline", LINUX_CMDLINE))

    outcome = boot(tmp_path, launched(unified, path="EFI/Linux/test+3-1.efi") | volume | ignored)

    expected_files, expected_modes = {}, {"/.extra": 0o555}
    for folder, (_, dir_mode, file_mode, files) in kinds.items():
        expected_files |= {f"/.extra/{folder}/{name}": contents for name, contents in files.items()}
        expected_modes |= {f"/.extra/{folder}": dir_mode} | {f"/.extra/{folder}/{name}": file_mode for name in files}
    assert outcome.group("file:") == expected_files
    assert outcome.modes == expected_modes

    packed = {folder: side_car_archive(folder, *kind[1:]) for folder, kind in kinds.items()}
    assert outcome["pcr12"] == pcr(packed["credentials"], packed["global_credentials"], packed["confext"],
                                   packed["global_confext"])
    assert outcome["pcr13"] == pcr(packed["sysext"], packed["global_sysext"])
    assert [data for index in (12, 13) for _, data in logged_events(outcome["event-log"], index)] == [
        utf16(f"{what} initrd") for what in ("Credentials", "Global credentials", "Configuration extension",
                                             "Global configuration extension", "System extension", "Global system extension")]
    assert pcr_variables(outcome) == {"StubPcrKernelImage": "11", "StubPcrKernelParameters": "12",
                                      "StubPcrInitRDSysExts": "13", "StubPcrInitRDConfExts": "12"}


def test_a_missing_directory_lowers_its_flag(tmp_path):
    outcome = boot(tmp_path, {DEFAULT_PATH: image((".linux", probe())), f"{DROP_IN}/a.cred": b"a", f"{DROP_IN}/s.raw": b"s",
                              "loader/extensions/g.raw": b"g"})

    assert outcome["pcr12"] == pcr(side_car_archive("credentials", 0o500, 0o400, {"a.cred": b"a"}))
    assert pcr_variables(outcome) == {"StubPcrKernelImage": "11", "StubPcrInitRDSysExts": "13"}


def test_addons_contribute_in_order_and_bad_ones_are_passed_over(tmp_path):
    def addon(name, *more):
        return image((".cmdline", f"{name}\n"), (".initrd", f"I{name}"), (".ucode", f"U{name}"), *more)

    outcome = boot(tmp_path, {
        DEFAULT_PATH: image((".linux", probe()), (".cmdline", "base"), (".initrd", "INITRD"), (".ucode", "UCODE"),
                            (".uname", "6.1.0-1")),
        f"{DROP_IN}/0.addon.efi": addon("own"),
        "loader/addons/a.addon.efi": addon("a", (".uname", "6.1")),
        "loader/addons/broken.addon.efi": b"MZ, but no more than that",
        "loader/addons/other.addon.efi": addon("other", (".uname", "6.2")),
        "loader/addons/uki.addon.efi": addon("uki", (".linux", probe())),
        "loader/addons/Z.ADDON.EFI": addon("Z"),
        "loader/addons/plain.efi": addon("plain"),
    })

    assert outcome.messages == [
        r"load_addons: Failed to read 'broken.addon.efi' from '\loader\addons\broken.addon.efi', ignoring: Unsupported",
        "load_addons: .uname mismatch between other.addon.efi and UKI, ignoring",
        "load_addons: uki.addon.efi is a UKI, not an addon, ignoring.",
    ]
    assert outcome.cmdline == "base Z a own"
    assert outcome["initrd"] == b"Uown" b"Ua\0\0" b"UZ\0\0" b"UCODE\0\0\0" b"INITRD\0\0" b"IZ\0\0" b"Ia\0\0" b"Iown"
    assert outcome["pcr12"] == pcr(utf16("Z a own"), b"Uown", b"Ua", b"UZ", b"IZ", b"Ia", b"Iown")
