#include "boot/splash.h"

#include "boot/efi-log.h"
#include "boot/efi/graphics-output.h"
#include "boot/util.h"
#include "fundamental/byte-reader.h"

namespace corvane {

namespace {

using blt_pixel = EFI_GRAPHICS_OUTPUT_BLT_PIXEL;

constexpr uint32_t COMPRESSION_NONE = 0;
constexpr uint32_t COMPRESSION_BIT_FIELDS = 3;
constexpr uint32_t MAX_PICTURE_BITS = 0x4000000;

// The file header, and the 40 bytes with which every accepted info header begins.
struct [[gnu::packed]] bmp_header {
    char signature[2];
    uint32_t file_size;
    uint32_t reserved;
    uint32_t pixel_offset;

    uint32_t info_size;
    uint32_t width;
    uint32_t height;
    uint16_t planes;
    uint16_t depth;
    uint32_t compression;
    uint32_t unused[3];
    uint32_t colours_used;
    uint32_t colours_important;
};
static_assert(sizeof(bmp_header) == 54);

constexpr size_t INFO_OFFSET = offsetof(bmp_header, info_size);
constexpr size_t MIN_INFO_SIZE = sizeof(bmp_header) - INFO_OFFSET;

struct [[gnu::packed]] bmp_mask {
    uint32_t bits;
};

// A file that has passed the checks: every row, and every palette entry that a pixel can name, lies inside it.
struct bmp_picture {
    const bmp_header *header;
    byte_reader masks; // what a longer info header goes on with: red, green, blue, alpha
    const blt_pixel *palette;
    const uint8_t *rows; // bottom row first
    size_t row_size;
};

struct channel {
    uint32_t mask;
    uint32_t shift;
    uint32_t scale;
};

// For 16 and 32 bits per pixel. An alpha mask of 0 means that there is no alpha.
struct channel_set {
    channel red, green, blue, alpha;
};

bool has_palette(uint32_t depth) {
    return depth == 1 || depth == 4 || depth == 8;
}

bool has_channel_masks(uint32_t depth) {
    return depth == 16 || depth == 32;
}

bool format_is_supported(const bmp_header *header) {
    if (has_channel_masks(header->depth))
        return header->compression == COMPRESSION_NONE || header->compression == COMPRESSION_BIT_FIELDS;
    return (has_palette(header->depth) || header->depth == 24) && header->compression == COMPRESSION_NONE;
}

// `gap` is the room between the headers and the pixels. A palette must be complete, as no index is checked later.
bool palette_gap_is_acceptable(const bmp_header *header, uint64_t gap) {
    const uint64_t needed = has_palette(header->depth) ? sizeof(blt_pixel) << header->depth : 0;
    const uint64_t announced = sizeof(blt_pixel) * header->colours_used;

    if (gap == 0 || announced == 0)
        return gap == needed;
    return gap == announced && gap >= needed;
}

EFI_STATUS parse_bmp(byte_reader file, bmp_picture *ret) {
    const auto *header = file.at<bmp_header>(0);
    if (!header || compare_memory(header->signature, "BM", sizeof(header->signature)) != 0 ||
        header->file_size != file.size() || header->pixel_offset > file.size())
        return EFI_INVALID_PARAMETER;

    if (header->info_size < MIN_INFO_SIZE || !format_is_supported(header))
        return EFI_UNSUPPORTED;

    const uint32_t max_pixels = MAX_PICTURE_BITS / header->depth;
    if (header->width == 0 || header->height == 0 || header->height > max_pixels / header->width)
        return EFI_INVALID_PARAMETER;

    const uint64_t row_size = round_up(uint64_t{header->width} * header->depth, 32) / 8;
    const auto *rows = file.at<uint8_t>(header->pixel_offset, row_size * header->height);
    if (!rows)
        return EFI_INVALID_PARAMETER;

    const uint64_t palette_offset = INFO_OFFSET + header->info_size;
    if (header->pixel_offset < palette_offset ||
        !palette_gap_is_acceptable(header, header->pixel_offset - palette_offset))
        return EFI_INVALID_PARAMETER;

    *ret = {
        .header = header,
        .masks = file.window(sizeof(bmp_header), header->info_size - MIN_INFO_SIZE),
        .palette = has_palette(header->depth) ? file.at<blt_pixel>(palette_offset, 1U << header->depth) : nullptr,
        .rows = rows,
        .row_size = row_size,
    };
    return EFI_SUCCESS;
}

bool channel_from_mask(uint32_t mask, channel *ret) {
    if (mask == 0 || mask == UINT32_MAX)
        return false;

    const uint32_t largest_value = (1U << __builtin_popcount(mask)) - 1;
    *ret = {mask, static_cast<uint32_t>(__builtin_ctz(mask)), 255 / largest_value};
    return true;
}

bool read_channels(const bmp_picture &picture, channel_set *ret) {
    constexpr bmp_mask DEFAULT_MASKS_16[] = {{0x7c00}, {0x03e0}, {0x001f}};
    constexpr bmp_mask DEFAULT_MASKS_32[] = {{0xff0000}, {0x00ff00}, {0x0000ff}};

    const auto *colours = picture.masks.at<bmp_mask>(0, 3);
    if (!colours)
        colours = picture.header->depth == 16 ? DEFAULT_MASKS_16 : DEFAULT_MASKS_32;
    const auto *alpha = picture.masks.at<bmp_mask>(3 * sizeof(bmp_mask));

    return channel_from_mask(colours[0].bits, &ret->red) && channel_from_mask(colours[1].bits, &ret->green) &&
           channel_from_mask(colours[2].bits, &ret->blue) &&
           (!alpha || alpha->bits == 0 || channel_from_mask(alpha->bits, &ret->alpha));
}

uint8_t channel_value(const channel &c, uint32_t pixel) {
    return static_cast<uint8_t>(((pixel & c.mask) >> c.shift) * c.scale);
}

// Divides by 256, not by 255, so that even an opaque 255 comes out as 254.
uint8_t blend(uint8_t background, uint8_t colour, uint8_t alpha) {
    return static_cast<uint8_t>((background * (255 - alpha) + colour * alpha) >> 8);
}

// The bits of pixel x. Pixels smaller than a byte begin at its high end; larger ones are little-endian.
uint32_t read_pixel(const uint8_t *row, size_t x, uint32_t depth) {
    const uint8_t *first = row + x * depth / 8;
    if (depth < 8)
        return *first >> (8 - depth - x * depth % 8) & ((1U << depth) - 1);

    uint32_t pixel = 0;
    for (uint32_t i = 0; i < depth / 8; i++)
        pixel |= uint32_t{first[i]} << 8 * i;
    return pixel;
}

void paint_pixel(const bmp_picture &picture, const channel_set &channels, uint32_t pixel, blt_pixel *out) {
    if (picture.palette) {
        out->Blue = picture.palette[pixel].Blue;
        out->Green = picture.palette[pixel].Green;
        out->Red = picture.palette[pixel].Red;
    } else if (picture.header->depth == 24) {
        out->Blue = static_cast<uint8_t>(pixel);
        out->Green = static_cast<uint8_t>(pixel >> 8);
        out->Red = static_cast<uint8_t>(pixel >> 16);
    } else {
        const uint8_t alpha = channels.alpha.mask != 0 ? channel_value(channels.alpha, pixel) : 255;
        out->Blue = blend(out->Blue, channel_value(channels.blue, pixel), alpha);
        out->Green = blend(out->Green, channel_value(channels.green, pixel), alpha);
        out->Red = blend(out->Red, channel_value(channels.red, pixel), alpha);
    }
}

// Paints over the background that `buffer` holds, top row first.
EFI_STATUS paint_picture(const bmp_picture &picture, blt_pixel *buffer) {
    const bmp_header *header = picture.header;

    channel_set channels{};
    if (has_channel_masks(header->depth) && !read_channels(picture, &channels))
        return EFI_INVALID_PARAMETER;

    for (size_t y = 0; y < header->height; y++) {
        const uint8_t *row = picture.rows + (header->height - 1 - y) * picture.row_size;
        for (size_t x = 0; x < header->width; x++)
            paint_pixel(picture, channels, read_pixel(row, x, header->depth), buffer++);
    }
    return EFI_SUCCESS;
}

size_t centre(size_t length, size_t screen_length) {
    return length < screen_length ? (screen_length - length) / 2 : 0;
}

} // namespace

EFI_STATUS graphics_splash(const void *content, size_t size) {
    ASSERT(content);

    // That vendor's firmware starts on a grey screen.
    blt_pixel background{};
    if (compare_string16_no_case(ST->FirmwareVendor, u"Apple") == 0)
        background = {0xc0, 0xc0, 0xc0, 0};

    EFI_GRAPHICS_OUTPUT_PROTOCOL *gop = nullptr;
    EFI_STATUS err = locate_protocol(&gop);
    if (err != EFI_SUCCESS)
        return err;

    bmp_picture picture{};
    err = parse_bmp(byte_reader{{content, size}}, &picture);
    if (err != EFI_SUCCESS)
        return err;

    const size_t screen_width = gop->Mode->Info->HorizontalResolution;
    const size_t screen_height = gop->Mode->Info->VerticalResolution;
    const size_t width = picture.header->width;
    const size_t height = picture.header->height;
    const size_t x = centre(width, screen_width);
    const size_t y = centre(height, screen_height);

    err = gop->Blt(gop, &background, EfiBltVideoFill, 0, 0, 0, 0, screen_width, screen_height, 0);
    if (err != EFI_SUCCESS)
        return err;

    const pool_ptr<blt_pixel> buffer = xmalloc_array<blt_pixel>(width * height);
    err = gop->Blt(gop, buffer.get(), EfiBltVideoToBltBuffer, x, y, 0, 0, width, height, 0);
    if (err != EFI_SUCCESS)
        return err;

    err = paint_picture(picture, buffer.get());
    if (err != EFI_SUCCESS)
        return err;

    err = set_console_graphics_mode(true);
    if (err != EFI_SUCCESS)
        return err;

    return gop->Blt(gop, buffer.get(), EfiBltBufferToVideo, 0, 0, x, y, width, height, 0);
}

} // namespace corvane
