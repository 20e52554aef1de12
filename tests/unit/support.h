#pragma once

#include "fake/scenarios.h"

#include "boot/efi-log.h"
#include "boot/pool-ptr.h"

#include <gmock/gmock.h>

namespace corvane {

using namespace fake;
using namespace std::string_literals;
using testing::Contains;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::StartsWith;

using strings = std::vector<std::string>;

constexpr std::optional<EFI_STATUS> KERNEL_RUNS;
constexpr EFI_STATUS EFI_ABORTED = EFI_ERROR_BIT | 21;

// Fails the test if the stub is done and has left something behind.
struct test_machine : machine {
    strings expected_leftovers;

    ~test_machine() {
        if (!stopped)
            EXPECT_EQ(leftovers(), expected_leftovers);
    }

    // With a kernel in front of the sections.
    std::optional<EFI_STATUS> boot_with(sections more) {
        more.insert(more.begin(), {".linux", kernel_file()});
        return boot(more);
    }

    std::optional<std::string> variable(const std::string &name) const {
        if (!variables.contains(name))
            return {};
        return narrow(reinterpret_cast<const char16_t *>(variables.at(name).c_str()));
    }

    std::vector<bytes> hashed_into(uint32_t pcr) const {
        std::vector<bytes> hashed;
        for (const event &e : tpm_events)
            if (e.index == pcr)
                hashed.push_back(e.hashed);
        return hashed;
    }

    // Runs something that has to halt, and returns what the console shows.
    template <typename Action>
    std::string halt_of(Action action) {
        EXPECT_THROW(action(), halted);
        return console;
    }
};

inline std::string text(const string16 &s) {
    return s ? narrow(s.get()) : "<null>";
}

// No message for an empty text, else that one.
inline strings only(const std::string &message) {
    return message.empty() ? strings{} : strings{message};
}

inline bytes le32(uint32_t value) {
    return le(value);
}

inline bytes le16(uint16_t value) {
    return le(value);
}

} // namespace corvane

// Names the row of a table when it fails.
#define FOR_EACH_ROW(row, ...)                                                                                         \
    for (size_t row##_number = 0; const auto &row : __VA_ARGS__)                                                       \
        if (const testing::ScopedTrace trace(__FILE__, __LINE__, #row " " + std::to_string(row##_number++)); true)
