#include "boot/chid.h"

#include "boot/efi-format.h"
#include "boot/efi-string.h"
#include "boot/efi/edid-discovered.h"
#include "boot/sha1.h"
#include "boot/smbios.h"
#include "fundamental/assertion.h"
#include "fundamental/byte-reader.h"

namespace corvane {

chid_smbios_strings chid_smbios_cache;

namespace {

// In the order in which they are hashed. The BIOS fields and the enclosure type are never filled.
enum chid_field : uint8_t {
    MANUFACTURER,
    FAMILY,
    PRODUCT_NAME,
    SKU,
    BASEBOARD_MANUFACTURER,
    BASEBOARD_PRODUCT,
    BIOS_VENDOR,
    BIOS_VERSION,
    BIOS_MAJOR,
    BIOS_MINOR,
    ENCLOSURE_TYPE,
    EDID_PANEL,
    CHID_FIELD_COUNT,
};

template <typename... Fields>
constexpr uint16_t recipe(Fields... fields) {
    return static_cast<uint16_t>(((1U << fields) | ...));
}

// 0 to 14 are the published recipes; 15 to 17 add the panel.
constexpr uint16_t RECIPES[] = {
    /*  0 */ recipe(MANUFACTURER, FAMILY, PRODUCT_NAME, SKU, BIOS_VENDOR, BIOS_VERSION, BIOS_MAJOR, BIOS_MINOR),
    /*  1 */ recipe(MANUFACTURER, FAMILY, PRODUCT_NAME, BIOS_VENDOR, BIOS_VERSION, BIOS_MAJOR, BIOS_MINOR),
    /*  2 */ recipe(MANUFACTURER, PRODUCT_NAME, BIOS_VENDOR, BIOS_VERSION, BIOS_MAJOR, BIOS_MINOR),
    /*  3 */ recipe(MANUFACTURER, FAMILY, PRODUCT_NAME, SKU, BASEBOARD_MANUFACTURER, BASEBOARD_PRODUCT),
    /*  4 */ recipe(MANUFACTURER, FAMILY, PRODUCT_NAME, SKU),
    /*  5 */ recipe(MANUFACTURER, FAMILY, PRODUCT_NAME),
    /*  6 */ recipe(MANUFACTURER, SKU, BASEBOARD_MANUFACTURER, BASEBOARD_PRODUCT),
    /*  7 */ recipe(MANUFACTURER, SKU),
    /*  8 */ recipe(MANUFACTURER, PRODUCT_NAME, BASEBOARD_MANUFACTURER, BASEBOARD_PRODUCT),
    /*  9 */ recipe(MANUFACTURER, PRODUCT_NAME),
    /* 10 */ recipe(MANUFACTURER, FAMILY, BASEBOARD_MANUFACTURER, BASEBOARD_PRODUCT),
    /* 11 */ recipe(MANUFACTURER, FAMILY),
    /* 12 */ recipe(MANUFACTURER, ENCLOSURE_TYPE),
    /* 13 */ recipe(MANUFACTURER, BASEBOARD_MANUFACTURER, BASEBOARD_PRODUCT),
    /* 14 */ recipe(MANUFACTURER),
    /* 15 */ recipe(MANUFACTURER, FAMILY, PRODUCT_NAME, EDID_PANEL),
    /* 16 */ recipe(MANUFACTURER, FAMILY, EDID_PANEL),
    /* 17 */ recipe(MANUFACTURER, SKU, EDID_PANEL),
};
constexpr size_t CHID_COUNT = count_of(RECIPES);

constexpr uint8_t ORDER_OF_PREFERENCE[] = {17, 16, 15, 3, 6, 8, 10, 4, 5, 7, 9, 11};

// 70ffd812-4c7f-4c7d-0000-000000000000, in network byte order.
constexpr uint8_t CHID_NAMESPACE[16] = {0x70, 0xff, 0xd8, 0x12, 0x4c, 0x7f, 0x4c, 0x7d};

// The members other than the header are string numbers.
struct [[gnu::packed]] smbios_system_information {
    static constexpr uint8_t type = 1;

    smbios_header header;
    uint8_t manufacturer;
    uint8_t product_name;
    uint8_t unused[19];
    uint8_t sku;
    uint8_t family;
};
static_assert(sizeof(smbios_system_information) == 0x1b);

struct [[gnu::packed]] smbios_baseboard_information {
    static constexpr uint8_t type = 2;

    smbios_header header;
    uint8_t manufacturer;
    uint8_t product;
    uint8_t unused[2];
};
static_assert(sizeof(smbios_baseboard_information) == 8);

struct [[gnu::packed]] edid_base_block {
    uint8_t header[8];
    uint8_t manufacturer[2]; // big-endian: three letters of five bits each
    uint16_t product_code;
    uint8_t unused[116];
};
static_assert(sizeof(edid_base_block) == 128);

template <typename Structure>
const Structure *find_structure(size_t *ret_left) {
    return reinterpret_cast<const Structure *>(smbios_find_structure(Structure::type, sizeof(Structure), ret_left));
}

chid_smbios_strings read_smbios_strings() {
    chid_smbios_strings strings{.filled = true};
    size_t left = 0;

    if (const auto *system = find_structure<smbios_system_information>(&left)) {
        strings.manufacturer = smbios_get_string(&system->header, system->manufacturer, left);
        strings.product_name = smbios_get_string(&system->header, system->product_name, left);
        strings.sku = smbios_get_string(&system->header, system->sku, left);
        strings.family = smbios_get_string(&system->header, system->family, left);
    }
    if (const auto *board = find_structure<smbios_baseboard_information>(&left)) {
        strings.baseboard_manufacturer = smbios_get_string(&board->header, board->manufacturer, left);
        strings.baseboard_product = smbios_get_string(&board->header, board->product, left);
    }
    return strings;
}

// The string as the published scheme hashes it. A missing one is empty, not absent.
string16 chid_field_from_smbios(const char *s) {
    if (!s)
        s = "";

    while (*s == ' ')
        s++;
    while (*s == '0')
        s++;

    size_t length = string_length(s);
    while (length > 0 && s[length - 1] == ' ')
        length--;
    return xstrn8_to_16(s, length);
}

// For example "BOE1b0a", or null.
string16 edid_panel_id() {
    constexpr uint8_t EDID_HEADER[] = {0x00, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x00};

    EFI_EDID_DISCOVERED_PROTOCOL *discovered = nullptr;
    if (locate_protocol(&discovered) != EFI_SUCCESS || !discovered || !discovered->Edid)
        return {};

    const auto *edid = byte_reader{{discovered->Edid, discovered->SizeOfEdid}}.at<edid_base_block>(0);
    if (!edid || compare_memory(edid->header, EDID_HEADER, sizeof(EDID_HEADER)) != 0)
        return {};

    const int packed = edid->manufacturer[0] << 8 | edid->manufacturer[1];
    const int letters[] = {'@' + (packed >> 10 & 31), '@' + (packed >> 5 & 31), '@' + (packed & 31)};
    for (const int letter : letters)
        if (letter > 'Z')
            return {};
    return format_string16_new("%c%c%c%04x", letters[0], letters[1], letters[2], edid->product_code);
}

// The version 5 UUID (RFC 4122) of the recipe's fields joined by "&", or all zeros if one of them is absent.
EFI_GUID compute_chid(uint16_t wanted, const string16 fields[CHID_FIELD_COUNT]) {
    sha1_ctx hash;
    sha1_init(&hash);
    sha1_update(CHID_NAMESPACE, sizeof(CHID_NAMESPACE), &hash);

    for (size_t i = 0; i < CHID_FIELD_COUNT; i++) {
        if (!(wanted & 1U << i))
            continue;
        if (!fields[i])
            return {};
        if (i != MANUFACTURER)
            sha1_update(u"&", sizeof(char16_t), &hash);
        sha1_update(fields[i].get(), string_length(fields[i].get()) * sizeof(char16_t), &hash);
    }

    uint8_t digest[SHA1_DIGEST_SIZE];
    sha1_finish(&hash, digest);
    digest[6] = (digest[6] & 0x0f) | 0x50; // version
    digest[8] = (digest[8] & 0x3f) | 0x80; // variant

    EFI_GUID chid{};
    copy_memory(&chid, digest, sizeof(chid));
    chid.Data1 = __builtin_bswap32(chid.Data1);
    chid.Data2 = __builtin_bswap16(chid.Data2);
    chid.Data3 = __builtin_bswap16(chid.Data3);
    return chid;
}

void compute_chids(EFI_GUID ret[CHID_COUNT]) {
    if (!chid_smbios_cache.filled)
        chid_smbios_cache = read_smbios_strings();

    string16 fields[CHID_FIELD_COUNT];
    fields[MANUFACTURER] = chid_field_from_smbios(chid_smbios_cache.manufacturer);
    fields[FAMILY] = chid_field_from_smbios(chid_smbios_cache.family);
    fields[PRODUCT_NAME] = chid_field_from_smbios(chid_smbios_cache.product_name);
    fields[SKU] = chid_field_from_smbios(chid_smbios_cache.sku);
    fields[BASEBOARD_MANUFACTURER] = chid_field_from_smbios(chid_smbios_cache.baseboard_manufacturer);
    fields[BASEBOARD_PRODUCT] = chid_field_from_smbios(chid_smbios_cache.baseboard_product);
    fields[EDID_PANEL] = edid_panel_id();

    for (size_t i = 0; i < CHID_COUNT; i++)
        ret[i] = compute_chid(RECIPES[i], fields);
}

} // namespace

EFI_STATUS chid_match(iovec hwids, const hwids_device_entry **ret) {
    ASSERT(hwids.iov_base);

    EFI_GUID chids[CHID_COUNT];
    compute_chids(chids);

    // An entry counts only if at least one more byte follows it.
    const size_t max_entries = hwids.iov_len > 0 ? (hwids.iov_len - 1) / sizeof(hwids_device_entry) : 0;
    const auto *entries = byte_reader{hwids}.at<hwids_device_entry>(0, max_entries);

    size_t n_entries = 0;
    for (; n_entries < max_entries && entries[n_entries].descriptor != 0; n_entries++) {
        const uint32_t kind = hwids_entry_kind(&entries[n_entries]);
        if (kind != HWIDS_KIND_DEVICETREE && kind != HWIDS_KIND_FIRMWARE)
            return EFI_UNSUPPORTED;
    }

    for (const uint8_t number : ORDER_OF_PREFERENCE)
        for (size_t i = 0; i < n_entries; i++)
            if (hwids_entry_kind(&entries[i]) == HWIDS_KIND_DEVICETREE && entries[i].chid == chids[number]) {
                *ret = &entries[i];
                return EFI_SUCCESS;
            }
    return EFI_NOT_FOUND;
}

} // namespace corvane
