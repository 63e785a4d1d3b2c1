// JPEG files through libjpeg-turbo. The library reports errors by a long jump, so every call
// into it runs in a small function of its own that sets the jump target and holds no object
// with a destructor.
#include <csetjmp>
#include <cstddef>
#include <cstdio>
#include <string>

#include <jerror.h>
#include <jpeglib.h>

#include "engine/picture_decoder.h"

namespace dlaunch::engine {

namespace {

// Progressive files may split a picture into many scans, each a pass over all of it; encoders
// write about ten.
constexpr int kMaxScans = 100;

struct Decoder {
    // First, so the library's error pointer is the decoder's.
    jpeg_error_mgr err{};
    jpeg_decompress_struct info{};
    jpeg_progress_mgr progress{};
    std::jmp_buf jump{};
    char error[JMSG_LENGTH_MAX] = "";
    bool created = false;

    ~Decoder() {
        if (created) jpeg_destroy_decompress(&info);
    }
};

Decoder& decoder_of(j_common_ptr c) {
    return *reinterpret_cast<Decoder*>(c->err);
}

[[noreturn]] void on_error(j_common_ptr c) {
    Decoder& d = decoder_of(c);
    (*c->err->format_message)(c, d.error);
    std::longjmp(d.jump, 1);
}

// The library pads data that runs out (the file ends, or a marker cuts the scan short) and
// goes on with a warning; here that is a failure, so a few bytes cannot stand for a picture.
void on_message(j_common_ptr c, int level) {
    if (level < 0 && (c->err->msg_code == JWRN_JPEG_EOF || c->err->msg_code == JWRN_HIT_MARKER))
        on_error(c);
}

void on_progress(j_common_ptr c) {
    auto* info = reinterpret_cast<j_decompress_ptr>(c);
    if (info->input_scan_number <= kMaxScans) return;
    Decoder& d = decoder_of(c);
    std::snprintf(d.error, sizeof d.error, "more than %d scans", kMaxScans);
    std::longjmp(d.jump, 1);
}

bool read_header(Decoder& d, std::span<const uint8_t> file) {
    if (setjmp(d.jump)) return false;
    d.info.err = jpeg_std_error(&d.err);
    d.err.error_exit = on_error;
    d.err.emit_message = on_message;
    d.created = true;
    jpeg_create_decompress(&d.info);
    d.progress.progress_monitor = on_progress;
    d.info.progress = &d.progress;
    jpeg_mem_src(&d.info, file.data(), static_cast<unsigned long>(file.size()));
    if (jpeg_read_header(&d.info, TRUE) != JPEG_HEADER_OK)
        std::snprintf(d.error, sizeof d.error, "the file holds no picture");
    return !d.error[0];
}

bool read_pixels(Decoder& d, uint8_t* out, size_t stride) {
    if (setjmp(d.jump)) return false;
    jpeg_start_decompress(&d.info);
    if (d.info.output_components != 4) {
        std::snprintf(d.error, sizeof d.error, "%d channels decoded", d.info.output_components);
        return false;
    }
    while (d.info.output_scanline < d.info.output_height) {
        JSAMPROW row = out + d.info.output_scanline * stride;
        jpeg_read_scanlines(&d.info, &row, 1);
    }
    // The rest of the file (its end marker) is not needed, so it is not read.
    return true;
}

[[noreturn]] void fail(const Decoder& d) {
    throw PictureError(std::string("JPEG: ") + (d.error[0] ? d.error : "unknown failure"));
}

// CMYK as Adobe writes it (inverted): each colour is its value scaled by the black's.
void cmyk_to_rgba(uint8_t* p, size_t pixels) {
    for (size_t i = 0; i < pixels; ++i, p += 4) {
        const unsigned k = p[3];
        for (int c = 0; c < 3; ++c) p[c] = static_cast<uint8_t>((p[c] * k + 127) / 255);
        p[3] = 255;
    }
}

}  // namespace

bool is_jpeg(std::span<const uint8_t> file) {
    return file.size() >= 3 && file[0] == 0xff && file[1] == 0xd8 && file[2] == 0xff;
}

void decode_jpeg(std::span<const uint8_t> file, const PixelStorage& storage) {
    Decoder d;
    if (!read_header(d, file)) fail(d);
    const JDIMENSION w = d.info.image_width, h = d.info.image_height;
    uint8_t* out = storage(static_cast<int>(w), static_cast<int>(h));
    const bool cmyk = d.info.jpeg_color_space == JCS_CMYK || d.info.jpeg_color_space == JCS_YCCK;
    d.info.out_color_space = cmyk ? JCS_CMYK : JCS_EXT_RGBA;
    // A progressive file keeps every coefficient of the picture while it reads: up to 8 bytes
    // a pixel. More than that is refused rather than allocated.
    d.info.mem->max_memory_to_use = static_cast<long>(static_cast<size_t>(w) * h * 8 + (16 << 20));
    if (!read_pixels(d, out, static_cast<size_t>(w) * 4)) fail(d);
    if (cmyk) cmyk_to_rgba(out, static_cast<size_t>(w) * h);
}

}  // namespace dlaunch::engine
