#include "boot/efi-format.h"

#include "boot/util.h"

namespace corvane {

namespace {

constexpr const char *efi_warning_texts[] = {
    "Success",          "Unknown glyph", "Delete failure", "Write failure",
    "Buffer too small", "Stale data",    "File system",    "Reset required",
};

constexpr const char *efi_error_texts[] = {
    "Error",
    "Load error",
    "Invalid parameter",
    "Unsupported",
    "Bad buffer size",
    "Buffer too small",
    "Not ready",
    "Device error",
    "Write protected",
    "Out of resources",
    "Volume corrupt",
    "Volume full",
    "No media",
    "Media changed",
    "Not found",
    "Access denied",
    "No response",
    "No mapping",
    "Time out",
    "Not started",
    "Already started",
    "Aborted",
    "ICMP error",
    "TFTP error",
    "Protocol error",
    "Incompatible version",
    "Security violation",
    "CRC error",
    "End of media",
    "Reserved (29)",
    "Reserved (30)",
    "End of file",
    "Invalid language",
    "Compromised data",
    "IP address conflict",
    "HTTP error",
};

constexpr size_t NOT_GIVEN = SIZE_MAX;

// One call's work. n stays below n_buf, so that there is always room for the NUL.
struct format_context {
    char16_t stack_buf[128];
    string16 heap_buf;
    char16_t *buf = stack_buf;
    size_t n_buf = count_of(stack_buf);
    size_t n = 0;
    EFI_STATUS status;
    const char *format;
    va_list args;
};

// One item of the format: literal text, a line break or a conversion.
struct format_specifier {
    size_t width = 0;
    size_t len = NOT_GIVEN; // the precision; for a string, how many characters to emit
    bool pad_zero = false;
    bool align_left = false;
    bool alternative_form = false;
    bool long_arg = false;
    bool longlong_arg = false;
    bool precision_follows = false;
    const char *str = nullptr;
    const char16_t *wstr = nullptr;
    bool is_signed = false;
    bool lowercase = false;
    int8_t base = 0;
    char sign_pad = 0;
};

void grow_buf(format_context *ctx, size_t extra) {
    size_t need = extra;
    ASSERT_AS(checked_add(&need, ctx->n), "INC_SAFE(&need, ctx->n)");
    if (need < ctx->n_buf)
        return;

    ctx->n_buf = need <= SIZE_MAX / 2 ? 2 * need : need;
    string16 grown = xmalloc_array<char16_t>(ctx->n_buf);
    copy_memory(grown.get(), ctx->buf, ctx->n * sizeof(char16_t));
    ctx->heap_buf = move(grown);
    ctx->buf = ctx->heap_buf.get();
}

// Widens by sign extension. The caller has made room.
void push_char(format_context *ctx, char c, size_t times = 1) {
    for (size_t i = 0; i < times; i++)
        ctx->buf[ctx->n++] = static_cast<char16_t>(static_cast<int8_t>(c));
}

void push_str(format_context *ctx, const format_specifier *sp) {
    ASSERT(sp->str || sp->wstr);

    const size_t total = max(sp->width, sp->len);
    grow_buf(ctx, total);

    if (!sp->align_left)
        push_char(ctx, ' ', total - sp->len);
    for (size_t i = 0; i < sp->len; i++)
        if (sp->wstr)
            ctx->buf[ctx->n++] = sp->wstr[i];
        else
            push_char(ctx, sp->str[i]);
    if (sp->align_left)
        push_char(ctx, ' ', total - sp->len);

    ASSERT(ctx->n < ctx->n_buf);
}

void push_num(format_context *ctx, format_specifier *sp, uint64_t value) {
    ASSERT_AS(sp->base == 10 || sp->base == 16, "IN_SET(sp->base, 10, 16)");

    if (value == 0 && sp->len == 0)
        return;

    if (sp->is_signed && static_cast<int64_t>(value) < 0) {
        sp->sign_pad = '-';
        value = -value; // in unsigned arithmetic, which is right for the most negative value too
    }

    const char *digit_set = sp->lowercase ? LOWER_HEX_DIGITS : "0123456789ABCDEF";
    const auto base = static_cast<uint8_t>(sp->base);
    char digits[32];
    size_t n_digits = 0;
    do {
        digits[n_digits++] = digit_set[value % base];
        value /= base;
    } while (value > 0);

    const size_t prefix = (sp->sign_pad ? 1U : 0U) + (sp->alternative_form ? 2U : 0U);
    const size_t body = prefix + max(sp->len, n_digits);
    const size_t total = max(sp->width, body);
    const size_t spaces = sp->pad_zero ? 0 : total - body;
    grow_buf(ctx, total);

    if (!sp->align_left)
        push_char(ctx, ' ', spaces);
    if (sp->sign_pad)
        push_char(ctx, sp->sign_pad);
    if (sp->alternative_form) {
        push_char(ctx, '0');
        push_char(ctx, sp->lowercase ? 'x' : 'X');
    }
    push_char(ctx, '0', total - spaces - prefix - n_digits);
    while (n_digits > 0)
        push_char(ctx, digits[--n_digits]);
    if (sp->align_left)
        push_char(ctx, ' ', spaces);

    ASSERT(ctx->n < ctx->n_buf);
}

// Emits all of the text, whatever the precision.
void push_text(format_context *ctx, format_specifier *sp, const char *text) {
    sp->str = text;
    sp->len = string_length(text);
    push_str(ctx, sp);
}

void push_prefixed_hex(format_context *ctx, format_specifier *sp, uint64_t value) {
    sp->alternative_form = true;
    sp->lowercase = true;
    sp->base = 16;
    sp->len = 0;
    push_num(ctx, sp, value);
}

void convert_char(format_context *ctx, format_specifier sp) {
    const auto unit = static_cast<char16_t>(va_arg(ctx->args, int));
    sp.wstr = &unit;
    sp.len = 1;
    push_str(ctx, &sp);
}

void convert_string(format_context *ctx, format_specifier *sp) {
    if (sp->long_arg) {
        const auto *s = va_arg(ctx->args, const char16_t *);
        sp->wstr = s ? s : u"(null)";
        sp->len = string_length(sp->wstr, sp->len);
    } else {
        const auto *s = va_arg(ctx->args, const char *);
        sp->str = s ? s : "(null)";
        sp->len = string_length(sp->str, sp->len);
    }
    push_str(ctx, sp);
}

void convert_integer(format_context *ctx, format_specifier *sp, char conversion) {
    sp->is_signed = conversion == 'd' || conversion == 'i';
    sp->lowercase = conversion == 'x';
    sp->base = conversion == 'x' || conversion == 'X' ? 16 : 10;
    if (sp->len == NOT_GIVEN)
        sp->len = 1;

    if (sp->long_arg || sp->longlong_arg)
        push_num(ctx, sp, va_arg(ctx->args, uint64_t));
    else if (sp->is_signed)
        push_num(ctx, sp, static_cast<uint64_t>(va_arg(ctx->args, int)));
    else
        push_num(ctx, sp, va_arg(ctx->args, unsigned));
}

void convert_pointer(format_context *ctx, format_specifier *sp) {
    if (const void *pointer = va_arg(ctx->args, const void *))
        push_prefixed_hex(ctx, sp, address_of(pointer));
    else
        push_text(ctx, sp, "(null)");
}

void convert_status(format_context *ctx, format_specifier *sp) {
    const EFI_STATUS error_code = ctx->status ^ EFI_ERROR_BIT;
    if (ctx->status < count_of(efi_warning_texts))
        push_text(ctx, sp, efi_warning_texts[ctx->status]);
    else if (error_code < count_of(efi_error_texts))
        push_text(ctx, sp, efi_error_texts[error_code]);
    else
        push_prefixed_hex(ctx, sp, ctx->status);
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// Takes a width or precision from the arguments.
void take_star(format_context *ctx, format_specifier *sp) {
    const int64_t value = va_arg(ctx->args, int);
    if (!sp->precision_follows) {
        sp->align_left = sp->align_left || value < 0;
        sp->width = static_cast<size_t>(value < 0 ? -value : value);
    } else if (value >= 0)
        sp->len = static_cast<size_t>(value);
}

// Consumes what follows a '%', up to and including the conversion character, and emits the item.
void handle_format_specifier(format_context *ctx, format_specifier *sp) {
    for (;;) {
        const char c = *ctx->format++;

        if (is_digit(c) && (c != '0' || sp->precision_follows)) {
            auto number = static_cast<size_t>(c - '0');
            while (is_digit(*ctx->format)) {
                number = number * 10 + static_cast<size_t>(*ctx->format++ - '0');
                if (number > INT32_MAX)
                    ASSERT_NOT_REACHED();
            }
            (sp->precision_follows ? sp->len : sp->width) = number;
            continue;
        }

        switch (c) {
        case ' ':
        case '+':
            sp->sign_pad = c;
            break;
        case '#':
            sp->alternative_form = true;
            break;
        case '-':
            sp->align_left = true;
            break;
        case '0':
            sp->pad_zero = true;
            break;
        case '.':
            sp->precision_follows = true;
            break;
        case '*':
            take_star(ctx, sp);
            break;
        case 'h':
            break;
        case 'l':
            if (*ctx->format == 'l') {
                ctx->format++;
                sp->longlong_arg = true;
            } else
                sp->long_arg = true;
            break;
        case 'j':
        case 't':
        case 'z':
            sp->long_arg = true;
            sp->longlong_arg = false;
            break;

        case '%':
            return push_text(ctx, sp, "%");
        case 'c':
            return convert_char(ctx, *sp);
        case 's':
            return convert_string(ctx, sp);
        case 'd':
        case 'i':
        case 'u':
        case 'x':
        case 'X':
            return convert_integer(ctx, sp, c);
        case 'p':
            return convert_pointer(ctx, sp);
        case 'm':
            return convert_status(ctx, sp);
        default:
            ASSERT_NOT_REACHED();
        }
    }
}

void push_next_item(format_context *ctx) {
    format_specifier sp;
    const char *start = ctx->format++;

    if (*start == '%')
        return handle_format_specifier(ctx, &sp);
    if (*start == '\n')
        return push_text(ctx, &sp, "\r\n");

    while (*ctx->format != 0 && *ctx->format != '%' && *ctx->format != '\n')
        ctx->format++;
    sp.str = start;
    sp.len = static_cast<size_t>(ctx->format - start);
    push_str(ctx, &sp);
}

// A console may ignore the attribute that it believes to be current, so it gets another one first.
void console_set_attribute_forced(size_t attribute) {
    ST->ConOut->SetAttribute(ST->ConOut, attribute ^ EFI_BRIGHT);
    ST->ConOut->SetAttribute(ST->ConOut, attribute);
}

// Prints a line at a time and applies the colour afresh after each line break.
void output_string_safe(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *console, const char16_t *s) {
    ASSERT_AS(console, "this");
    ASSERT(s);

    const auto attribute = static_cast<size_t>(console->Mode->Attribute);
    do {
        const char16_t *end = s;
        while (*end != 0 && *end != u'\n')
            end++;
        if (*end == 0) {
            console->OutputString(console, s);
            return;
        }

        end++;
        const string16 line = *end != 0 ? duplicate_string16_n(s, static_cast<size_t>(end - s)) : string16{};
        console->OutputString(console, line ? line.get() : s);
        console_set_attribute_forced(attribute);
        s = end;
    } while (*s != 0);
}

} // namespace

string16 printf_internal(EFI_STATUS status, const char *format, va_list args, bool allocate) {
    ASSERT(format);

    format_context ctx;
    ctx.status = status;
    ctx.format = format;

    va_copy(ctx.args, args);
    while (*ctx.format != 0)
        push_next_item(&ctx);
    va_end(ctx.args);

    ASSERT(ctx.n < ctx.n_buf);
    ctx.buf[ctx.n++] = 0;

    if (!allocate) {
        output_string_safe(ST->ConOut, ctx.buf);
        return {};
    }
    if (ctx.heap_buf)
        return move(ctx.heap_buf);

    string16 text = xmalloc_array<char16_t>(ctx.n);
    copy_memory(text.get(), ctx.buf, ctx.n * sizeof(char16_t));
    return text;
}

string16 format_string16_new(const char *format, ...) {
    va_list args;
    va_start(args, format);
    string16 text = printf_internal(EFI_SUCCESS, format, args, /*allocate=*/true);
    va_end(args);
    return text;
}

} // namespace corvane
