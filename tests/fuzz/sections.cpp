// Section tables with .hwids and devicetrees. The input is an image as it lies in memory; its length says whether
// the firmware has a devicetree.
#include "fuzz/harness.h"

#include "boot/pe-sections.h"

namespace corvane::fake {

std::vector<bytes> fuzz_seeds() {
    const sections list{{".dtbauto", fdt("other")},
                        {".dtbauto", fdt("board")},
                        {".hwids", hwids_section({{chid_of("&"), "firmware", 2}, {chid_of("&"), "board"}})},
                        {".profile", "0"},
                        {".efifw", "fw"},
                        {".profile", "1"},
                        {".cmdline", "c"}};

    // Packed tightly, so that few mutations are wasted on padding.
    bytes image = pe_file(list).substr(0, section_header(list.size(), 0));
    for (size_t i = 0; i < list.size(); i++)
        image = patched(image, {{section_header(i, VIRTUAL_ADDRESS), le<uint32_t>(image.size())}}) +
                padded(list[i].contents, 4);
    return {image, image + "x"};
}

void fuzz_one(machine &m, const bytes &input) {
    if (input.size() % 2)
        m.set_table(DEVICETREE_TABLE, m.hold(fdt("board")).iov_base);

    const iovec image = m.hold(input);
    pe_section_range found[UKI_SECTION_COUNT]{};
    if (pe_memory_locate_sections(image, uki_section_names, found) != EFI_SUCCESS)
        return;

    const pe_section_header *table = nullptr;
    size_t n_table = 0;
    pe_section_table_from_base(image, &table, &n_table);
    for (const uint32_t profile : {PROFILE_BASE, 0U, 1U, 2U})
        pe_locate_profile_sections(table, n_table, profile, address_of(image.iov_base), found);

    for (const pe_section_range &range : found)
        require(range.memory_size == 0 || range.memory_offset + range.memory_size <= input.size(),
                "a section lies outside");
    require(found[UKI_SECTION_EFIFW].memory_size == 0, ".efifw was selected");
}

} // namespace corvane::fake
