// UEFI 2.10, section 12.4.
#pragma once

#include "boot/efi/base.h"

namespace corvane {

// Text attributes: these foreground colours on black.
constexpr uint8_t EFI_LIGHTGRAY = 0x07;
constexpr uint8_t EFI_BRIGHT = 0x08;
constexpr uint8_t EFI_LIGHTRED = 0x0c;
constexpr uint8_t EFI_YELLOW = 0x0e;
constexpr uint8_t EFI_WHITE = 0x0f;

struct SIMPLE_TEXT_OUTPUT_MODE {
    int32_t MaxMode;
    int32_t Mode;
    int32_t Attribute;
    int32_t CursorColumn;
    int32_t CursorRow;
    BOOLEAN CursorVisible;
};

struct EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL {
    void *Reset;
    EFI_STATUS(EFIAPI *OutputString)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, const char16_t *String);
    void *TestString;
    void *QueryMode;
    void *SetMode;
    EFI_STATUS(EFIAPI *SetAttribute)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, size_t Attribute);
    void *ClearScreen;
    void *SetCursorPosition;
    EFI_STATUS(EFIAPI *EnableCursor)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, BOOLEAN Visible);
    SIMPLE_TEXT_OUTPUT_MODE *Mode;
};
static_assert(sizeof(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL) == 80);

} // namespace corvane
