// PNG files through libpng. libpng reports errors by a long jump, so every call into it runs in
// a small function of its own that sets the jump target and holds no object with a destructor.
#include <png.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "engine/picture_decoder.h"

namespace dlaunch::engine {

namespace {

// Text, colour profile and other chunks are kept by libpng while it reads; larger ones (such
// as a compressed text that inflates without end) are refused.
constexpr png_alloc_size_t kMaxChunk = 8u << 20;

struct Reader {
    png_structp png = nullptr;
    png_infop info = nullptr;
    std::span<const uint8_t> file;
    size_t pos = 0;
    char error[200] = "";

    ~Reader() { png_destroy_read_struct(&png, info ? &info : nullptr, nullptr); }
};

void on_error(png_structp png, png_const_charp message) {
    auto* r = static_cast<Reader*>(png_get_error_ptr(png));
    std::snprintf(r->error, sizeof r->error, "%s", message);
    png_longjmp(png, 1);
}

void on_warning(png_structp, png_const_charp) {}

void on_read(png_structp png, png_bytep out, size_t n) {
    auto* r = static_cast<Reader*>(png_get_io_ptr(png));
    if (r->file.size() - r->pos < n) png_error(png, "the file ends early");
    std::memcpy(out, r->file.data() + r->pos, n);
    r->pos += n;
}

bool read_header(Reader& r) {
    if (setjmp(png_jmpbuf(r.png))) return false;
    png_set_read_fn(r.png, &r, on_read);
    png_set_chunk_malloc_max(r.png, kMaxChunk);
    png_read_info(r.png, r.info);
    return true;
}

// Every colour type and depth becomes 8-bit RGBA: palettes and grey expanded, transparency
// made alpha, 16-bit samples cut to their high byte, an opaque alpha added where there is none.
bool read_pixels(Reader& r, uint8_t* out, size_t stride) {
    if (setjmp(png_jmpbuf(r.png))) return false;
    const png_byte colour = png_get_color_type(r.png, r.info);
    if (colour == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(r.png);
    if (colour == PNG_COLOR_TYPE_GRAY && png_get_bit_depth(r.png, r.info) < 8)
        png_set_expand_gray_1_2_4_to_8(r.png);
    if (png_get_valid(r.png, r.info, PNG_INFO_tRNS)) png_set_tRNS_to_alpha(r.png);
    if (png_get_bit_depth(r.png, r.info) == 16) png_set_strip_16(r.png);
    if (colour == PNG_COLOR_TYPE_GRAY || colour == PNG_COLOR_TYPE_GRAY_ALPHA)
        png_set_gray_to_rgb(r.png);
    png_set_add_alpha(r.png, 0xff, PNG_FILLER_AFTER);
    const int passes = png_set_interlace_handling(r.png);
    png_read_update_info(r.png, r.info);
    if (png_get_rowbytes(r.png, r.info) != stride) png_error(r.png, "rows of an unexpected size");
    const png_uint_32 height = png_get_image_height(r.png, r.info);
    for (int pass = 0; pass < passes; ++pass)
        for (png_uint_32 y = 0; y < height; ++y) png_read_row(r.png, out + y * stride, nullptr);
    return true;
}

[[noreturn]] void fail(const Reader& r) {
    throw PictureError(std::string("PNG: ") + (r.error[0] ? r.error : "unknown failure"));
}

}  // namespace

bool is_png(std::span<const uint8_t> file) {
    return file.size() >= 8 && png_sig_cmp(file.data(), 0, 8) == 0;
}

void decode_png(std::span<const uint8_t> file, const PixelStorage& storage) {
    Reader r;
    r.file = file;
    r.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &r, on_error, on_warning);
    if (r.png) r.info = png_create_info_struct(r.png);
    if (!r.info) throw PictureError("PNG: out of memory starting the decoder");
    if (!read_header(r)) fail(r);
    // libpng allocates its rows only once the transformations are set, after this check.
    const png_uint_32 w = png_get_image_width(r.png, r.info);
    const png_uint_32 h = png_get_image_height(r.png, r.info);
    uint8_t* out = storage(static_cast<int>(w), static_cast<int>(h));
    if (!read_pixels(r, out, static_cast<size_t>(w) * 4)) fail(r);
}

}  // namespace dlaunch::engine
