// Load options and UTF-8: the input is both the load options and the .cmdline section of a whole boot.
#include "fuzz/harness.h"

#include <algorithm>

namespace corvane::fake {

std::vector<bytes> fuzz_seeds() {
    return {utf16("@1 quiet  root=/dev/vda "), utf16("@4294967295"),
            "\ta\xc3\xa9 \xe2\x98\xba \xf0\x9f\x98\x80\xed\xa0\x80 \xc0\x80 \xfc\x80\x80\x80\x81\x81\n"};
}

void fuzz_one(machine &m, const bytes &input) {
    static const bytes kernel = kernel_file();

    m.add_tpm();
    m.load_stub(pe_file({{".linux", kernel}, {".cmdline", input}, {".profile", "0"}, {".profile", "1"}})).DeviceHandle =
        nullptr;
    m.set_load_options(input);
    m.start();
    if (!m.kernel || !m.kernel->cmdline)
        return;

    const std::string &line = *m.kernel->cmdline;
    require(!line.empty() && line.front() != ' ' && line.back() != ' ', "the command line is not trimmed");
    require(std::none_of(line.begin(), line.end(), [](char c) { return c < ' ' || c == 0x7f; }),
            "a control character reached the kernel");
}

} // namespace corvane::fake
