/*
 * Encodes small test pictures in memory. The one-colour PNG, BMP, TGA and JPEG functions fill an
 * RGBA buffer and hand it to stb_image_write, which delivers its output through append. png_file
 * and png_with_data assemble PNG chunks by hand, for layouts and broken data that stb does not
 * write, and flat_jpeg writes a baseline JPEG marker by marker so that its scan can stop early.
 * Encoder failures throw std::runtime_error.
 */
#include "support/pictures.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <initializer_list>
#include <map>
#include <stdexcept>
#include <string>

#include <stb_image_write.h>

namespace dlaunch::test {

namespace {

std::vector<uint8_t> filled(int width, int height, Rgba c) {
    // The cast makes the whole product size_t, so a large width times height does not overflow
    // int.
    std::vector<uint8_t> px(static_cast<size_t>(width) * height * 4);
    for (size_t i = 0; i < px.size(); i += 4) {
        px[i] = c.r;
        px[i + 1] = c.g;
        px[i + 2] = c.b;
        px[i + 3] = c.a;
    }
    return px;
}

// The callback that stb calls with each piece of output, possibly many times per picture; context
// is the vector being filled.
void append(void* context, void* data, int size) {
    auto* out = static_cast<std::vector<uint8_t>*>(context);
    auto* bytes = static_cast<uint8_t*>(data);
    out->insert(out->end(), bytes, bytes + size);
}

void put32be(std::vector<uint8_t>& out, uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>(v >> s));
}

void chunk(std::vector<uint8_t>& out, const char* type, const std::vector<uint8_t>& data) {
    put32be(out, static_cast<uint32_t>(data.size()));
    // Taken after the length, because a PNG chunk's CRC covers its type and data but not its
    // length field.
    const size_t start = out.size();
    out.insert(out.end(), type, type + 4);
    out.insert(out.end(), data.begin(), data.end());
    put32be(out, static_cast<uint32_t>(crc32(0, out.data() + start, out.size() - start)));
}

std::vector<uint8_t> png_start(int width, int height, int depth, int colour_type, bool adam7) {
    std::vector<uint8_t> out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    std::vector<uint8_t> ihdr;
    put32be(ihdr, static_cast<uint32_t>(width));
    put32be(ihdr, static_cast<uint32_t>(height));
    // After depth and colour type come compression 0 and filter method 0, the only ones PNG
    // defines, then the interlace flag. That makes 13 bytes.
    ihdr.insert(ihdr.end(), {static_cast<uint8_t>(depth), static_cast<uint8_t>(colour_type), 0, 0,
                             static_cast<uint8_t>(adam7)});
    chunk(out, "IHDR", ihdr);
    return out;
}

std::vector<uint8_t> zlib_of(const std::vector<uint8_t>& raw) {
    std::vector<uint8_t> z(compressBound(raw.size()));
    // compress reads n as the room available and sets it to the bytes written, hence the resize
    // below.
    uLongf n = z.size();
    if (compress(z.data(), &n, raw.data(), raw.size()) != Z_OK)
        throw std::runtime_error("could not compress a test PNG");
    z.resize(n);
    return z;
}

void put_be(std::vector<uint8_t>& out, uint32_t v, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

}  // namespace

std::vector<uint8_t> png_bytes(int width, int height, Rgba colour) {
    std::vector<uint8_t> out;
    auto px = filled(width, height, colour);
    if (!stbi_write_png_to_func(append, &out, width, height, 4, px.data(), width * 4))
        throw std::runtime_error("could not encode a test PNG");
    return out;
}

std::vector<uint8_t> bmp_bytes(int width, int height, Rgba colour) {
    std::vector<uint8_t> out;
    auto px = filled(width, height, colour);
    if (!stbi_write_bmp_to_func(append, &out, width, height, 4, px.data()))
        throw std::runtime_error("could not encode a test BMP");
    return out;
}

std::vector<uint8_t> tga_bytes(int width, int height, Rgba colour) {
    std::vector<uint8_t> out;
    auto px = filled(width, height, colour);
    if (!stbi_write_tga_to_func(append, &out, width, height, 4, px.data()))
        throw std::runtime_error("could not encode a test TGA");
    return out;
}

// Writes the image in the given colour type and depth. Samples are written in whole bytes, so the
// depth must be 8 or 16, and 8 for a palette. Types 0 and 4 take grey from the red channel, and
// types 0 and 2 drop alpha.
std::vector<uint8_t> png_file(const Image& image, PngLayout layout) {
    std::vector<uint8_t> out = png_start(image.width, image.height, layout.bit_depth,
                                         layout.colour_type, layout.interlaced);
    std::map<uint32_t, uint8_t> index;  // packed RGBA to palette index
    auto key = [](Rgba c) { return uint32_t{c.r} << 24 | c.g << 16 | c.b << 8 | c.a; };
    if (layout.colour_type == 3) {
        std::vector<uint8_t> plte, trns;
        for (const Rgba c : image.pixels) {
            if (index.count(key(c))) continue;
            // The size is read before the new key is inserted, so the first colour gets 0, the
            // next 1, matching the order of PLTE and tRNS. An index is one byte and a PNG palette
            // holds at most 256 colours, so the image may have no more.
            index[key(c)] = static_cast<uint8_t>(index.size());
            plte.insert(plte.end(), {c.r, c.g, c.b});
            trns.push_back(c.a);
        }
        chunk(out, "PLTE", plte);
        chunk(out, "tRNS", trns);
    }
    const int bytes = layout.bit_depth / 8;
    auto sample = [&](std::vector<uint8_t>& row, uint8_t v) {
        // Times 257 repeats the byte in both halves: 0xAB becomes 0xABAB and 255 becomes 65535, so
        // full intensity stays full.
        put_be(row, static_cast<uint32_t>(v) * (bytes == 2 ? 257 : 1), bytes);
    };
    // Adam7's passes: first column and row, then the steps between them.
    const std::vector<std::array<int, 4>> passes =
        layout.interlaced
            ? std::vector<std::array<int, 4>>{{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8},
                                              {2, 0, 4, 4}, {0, 2, 2, 4}, {1, 0, 2, 2},
                                              {0, 1, 1, 2}}
            : std::vector<std::array<int, 4>>{{0, 0, 1, 1}};
    std::vector<uint8_t> raw;
    for (const auto& p : passes) {
        for (int y = p[1]; y < image.height; y += p[3]) {
            // A pass without columns must add nothing, not even filter bytes. In an image 3 wide,
            // the second pass starts at column 4 and is skipped.
            if (p[0] >= image.width) break;
            raw.push_back(0);  // no filter
            for (int x = p[0]; x < image.width; x += p[2]) {
                const Rgba c = image.at(x, y);
                switch (layout.colour_type) {
                    case 0:
                        sample(raw, c.r);
                        break;
                    case 2:
                        for (uint8_t v : {c.r, c.g, c.b}) sample(raw, v);
                        break;
                    case 3:
                        raw.push_back(index.at(key(c)));
                        break;
                    case 4:
                        for (uint8_t v : {c.r, c.a}) sample(raw, v);
                        break;
                    default:
                        for (uint8_t v : {c.r, c.g, c.b, c.a}) sample(raw, v);
                }
            }
        }
    }
    // All passes form one zlib stream, with no mark between them.
    chunk(out, "IDAT", zlib_of(raw));
    chunk(out, "IEND", {});
    return out;
}

// An 8-bit RGBA header followed by `data` as the IDAT content, unchanged, so the caller compresses
// it if it should decode. Empty data ends the file after IHDR, without IEND.
std::vector<uint8_t> png_with_data(int width, int height, const std::vector<uint8_t>& data) {
    std::vector<uint8_t> out = png_start(width, height, 8, 6, false);
    if (data.empty()) return out;
    chunk(out, "IDAT", data);
    chunk(out, "IEND", {});
    return out;
}

// Appends one byte at a time: GCC 12 at -O3 misjudges the bounds of vector::insert of a list
// into a small vector (a false -Warray-bounds / -Wstringop-overflow).
namespace {
void add(std::vector<uint8_t>& j, std::initializer_list<uint8_t> bytes) {
    for (const uint8_t b : bytes) j.push_back(b);
}
}  // namespace

std::vector<uint8_t> flat_jpeg(int width, int height, int components, size_t blocks) {
    const auto n = static_cast<uint8_t>(components);
    std::vector<uint8_t> j = {0xff, 0xd8};
    if (components == 4)  // Adobe's mark: CMYK, as Adobe writes it
        add(j, {0xff, 0xee, 0x00, 0x0e, 'A', 'd', 'o', 'b', 'e', 0x00, 0x64, 0x00, 0x00, 0x00, 0x00,
                0x00});
    // Quantisation table 0: all ones.
    add(j, {0xff, 0xdb, 0x00, 0x43, 0x00});
    j.insert(j.end(), 64, 0x01);
    // Baseline frame; every component full size, with table 0.
    add(j, {0xff, 0xc0});
    // A segment's length counts its own two bytes: with 3 components it is 8 + 9 = 17.
    put_be(j, 8 + 3 * n, 2);
    j.push_back(8);
    put_be(j, static_cast<uint32_t>(height), 2);
    put_be(j, static_cast<uint32_t>(width), 2);
    j.push_back(n);
    // 0x11 is a sampling factor of 1 both ways, so each component has one block per 8x8 area.
    for (uint8_t c = 1; c <= n; ++c) add(j, {c, 0x11, 0x00});
    // DC and AC tables with one 1-bit code each (difference 0, end of block): every block is
    // two zero bits, all its coefficients zero, so every sample is the middle value.
    for (const uint8_t table : {0x00, 0x10}) {
        // Length 20 is 2 for itself, 1 for the table id, 16 counts by code length and 1 symbol.
        // The first count, 1, is the single 1-bit code.
        add(j, {0xff, 0xc4, 0x00, 0x14, table, 0x01});
        j.insert(j.end(), 15, 0x00);
        j.push_back(0x00);
    }
    add(j, {0xff, 0xda});
    put_be(j, 6 + 2 * n, 2);
    j.push_back(n);
    for (uint8_t c = 1; c <= n; ++c) add(j, {c, 0x00});
    add(j, {0x00, 0x3f, 0x00});
    // Partial blocks count as whole: 10x10 with 3 components is 2 * 2 * 3 = 12 blocks.
    const size_t all = static_cast<size_t>((width + 7) / 8) * ((height + 7) / 8) * n;
    // Asking for more blocks than the picture has gives the complete scan; fewer cut it short.
    const size_t bits = 2 * std::min(blocks, all);
    j.insert(j.end(), bits / 8, 0x00);
    // Three blocks are 6 bits, so the byte is 0xff >> 6 = 0x03: six zeros, then two ones.
    if (bits % 8) j.push_back(static_cast<uint8_t>(0xff >> (bits % 8)));  // padded with ones
    add(j, {0xff, 0xd9});
    return j;
}

std::vector<uint8_t> jpeg_bytes(int width, int height, Rgba colour) {
    std::vector<uint8_t> out;
    auto px = filled(width, height, colour);
    // Quality 95 is still lossy, so decoded pixels can differ slightly from `colour`; JPEG carries
    // no alpha.
    if (!stbi_write_jpg_to_func(append, &out, width, height, 4, px.data(), 95))
        throw std::runtime_error("could not encode a test JPEG");
    return out;
}

}  // namespace dlaunch::test
