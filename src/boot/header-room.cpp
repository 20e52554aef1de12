// Leaves room in the PE headers for the sections that an image builder appends.
//
// lld has no option for that, but it sizes the headers before it drops empty sections, so 64 empty ones do it. A
// larger file alignment would do it too, at the price of padding every section to a whole page.
asm(R"(
    .irpc high, 01234567
    .irpc low, 01234567
    .section .room\high\low, "dr"
    .endr
    .endr
    .text
)");
