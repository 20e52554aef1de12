"""Predicts PCR values, the way a user who seals a key would, and reads the firmware's event log."""

import hashlib
import struct

from .images import PE

EV_EVENT_TAG, EV_IPL = 6, 13
MEASURED_SECTIONS = [".linux", ".osrel", ".cmdline", ".initrd", ".ucode", ".splash", ".dtb", ".uname", ".sbat",
                     ".pcrpkey", ".profile", ".dtbauto", ".hwids"]


def pcr(*events):
    value = bytes(32)
    for data in events:
        value = hashlib.sha256(value + hashlib.sha256(data).digest()).digest()
    return value


def predict_pcr11(image, profile=0, dtbauto=None):
    """From the image's bytes alone, but for `dtbauto`: the blob that is chosen on the machine, if any."""
    pe = PE(image)
    groups = [{}]
    for section in pe.sections():
        if section.name == ".profile":
            groups.append({})
        groups[-1].setdefault(section.name, pe.contents(section))

    base, *profiles = groups
    sections = base | (profiles[profile] if profile < len(profiles) else {}) | {".dtbauto": dtbauto}
    return pcr(*(event for name in MEASURED_SECTIONS if sections.get(name)
                 for event in (name.encode() + b"\0", sections[name])))


def logged_events(log, index):
    """(type, data) of one PCR's events in a TPM 2.0 event log."""
    digest_sizes = {0x04: 20, 0x0B: 32, 0x0C: 48, 0x0D: 64}
    events = []
    offset = 32 + struct.unpack_from("<I", log, 28)[0]  # the first record has the old format
    while offset < len(log):
        register, kind, n_digests = struct.unpack_from("<III", log, offset)
        offset += 12
        for _ in range(n_digests):
            offset += 2 + digest_sizes[struct.unpack_from("<H", log, offset)[0]]
        size = struct.unpack_from("<I", log, offset)[0]
        if register == index:
            events.append((kind, log[offset + 4:offset + 4 + size]))
        offset += 4 + size
    return events
