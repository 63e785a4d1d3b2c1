/*
 * Paints a laid out scene into the RGBA bytes of a texture on the CPU. UiRenderer::draw fills the
 * frame with the clear colour, then passes each visible object to the image, raw image and text
 * painters, which blend over what is already there. Both image painters end in draw_quad, which
 * picks pixels with span_of, tests them against an optional Fill, reads texels with sample and
 * writes through blend. Text is broken by wrap_text and blended from the font's coverage masks.
 */
#include "engine/render/ui_renderer.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "engine/render/text_wrap.h"
#include "engine/render/ui_layout.h"
#include "engine/ui_image.h"
#include "engine/ui_raw_image.h"
#include "engine/ui_text.h"

namespace dlaunch::engine {

namespace {

// The pixels whose centres lie inside a rectangle, clipped to the frame.
struct Span {
    int x0, x1, y0, y1;
};

Span span_of(const Rect& r, int width, int height) {
    auto edge = [](float v, int limit) {
        // Pixel i has its centre at i + 0.5, so this is the first pixel whose centre is at or past
        // v: 10.2 gives 10 and 10.8 gives 11. The same rule serves both ends, with the far end
        // exclusive, so quads that share an edge neither overlap nor leave a gap.
        return std::clamp(static_cast<int>(std::ceil(v - 0.5f)), 0, limit);
    };
    return {edge(r.x, width), edge(r.x + r.width, width), edge(r.y, height),
            edge(r.y + r.height, height)};
}

// Source-over of a straight-alpha colour (0..255 channels) at opacity a (0..1).
inline void blend(uint8_t* d, float r, float g, float b, float a) {
    if (a <= 0) return;
    a = std::min(a, 1.0f);
    // The added 0.5 makes the cast round to nearest: from 0 towards 255 at opacity 0.5 gives 128.
    d[0] = static_cast<uint8_t>(d[0] + (r - d[0]) * a + 0.5f);
    d[1] = static_cast<uint8_t>(d[1] + (g - d[1]) * a + 0.5f);
    d[2] = static_cast<uint8_t>(d[2] + (b - d[2]) * a + 0.5f);
    // Alpha moves towards 255 by the same share, so an opaque frame stays opaque.
    d[3] = static_cast<uint8_t>(d[3] + (255 - d[3]) * a + 0.5f);
}

// The share of a filled image that is drawn, in the image's own 0..1 coordinates (v upwards).
struct Fill {
    FillMethod method;
    float amount;

    bool covers(float u, float v) const {
        constexpr float pi = std::numbers::pi_v<float>;
        switch (method) {
            case FillMethod::horizontal:
                return u < amount;
            case FillMethod::vertical:
                return v < amount;
            case FillMethod::radial90:  // from the lower left corner, up towards the right
                // The angle is measured from the left edge: 0 at u = 0, a quarter turn along the
                // bottom, and a share of 0.5 on the diagonal u = v.
                return std::atan2(u, v) / (pi / 2) < amount;
            case FillMethod::radial180:  // from the bottom centre, left over the top to the right
                // Negating both arguments and the result makes the share grow from 0 at the left
                // to 0.5 straight up and 1 at the right.
                return -std::atan2(-v, -(u - 0.5f)) / pi < amount;
            case FillMethod::radial360: {  // from the centre, down, then left over the top
                float a = -std::atan2(u - 0.5f, -(v - 0.5f));
                // The right half comes out negative and is lifted by a full turn: the middle of
                // the right edge gives -pi/2, then 3pi/2, a share of 0.75.
                if (a < 0) a += 2 * pi;
                return a / (2 * pi) < amount;
            }
        }
        return true;
    }
};

int wrap_index(int i, int n, WrapMode mode) {
    if (mode == WrapMode::clamp) return std::clamp(i, 0, n - 1);
    // The remainder keeps the sign of i, so with n = 4 an index of -1 stays -1 and needs n added
    // to become 3.
    i %= n;
    return i < 0 ? i + n : i;
}

// The texel colour at texture coordinates (u, v from the top), straight alpha, 0..255.
void sample(const Texture& t, float u, float v, float out[4]) {
    const int w = t.width(), h = t.height();
    const uint8_t* px = t.pixels().data();
    auto at = [&](int x, int y) {
        return px +
               (static_cast<size_t>(wrap_index(y, h, t.wrap)) * w + wrap_index(x, w, t.wrap)) * 4;
    };
    if (t.filter == FilterMode::point) {
        const uint8_t* p =
            at(static_cast<int>(std::floor(u * w)), static_cast<int>(std::floor(v * h)));
        for (int k = 0; k < 4; ++k) out[k] = p[k];
        return;
    }
    // Bilinear over premultiplied colour, so transparent texels do not darken the edges.
    const float x = u * w - 0.5f, y = v * h - 0.5f;
    // Texel centres lie at half steps, which the 0.5 takes off: with w = 4, u = 0.5 gives x = 1.5,
    // an even mix of texels 1 and 2. floor is needed because a plain cast would turn -0.5 into 0
    // instead of -1, which wrap_index then folds or clamps.
    const float fx0 = std::floor(x), fy0 = std::floor(y);
    const float fx = x - fx0, fy = y - fy0;
    const int x0 = static_cast<int>(fx0), y0 = static_cast<int>(fy0);
    const uint8_t* q[4] = {at(x0, y0), at(x0 + 1, y0), at(x0, y0 + 1), at(x0 + 1, y0 + 1)};
    const float wt[4] = {(1 - fx) * (1 - fy), fx * (1 - fy), (1 - fx) * fy, fx * fy};
    float r = 0, g = 0, b = 0, a = 0;
    for (int k = 0; k < 4; ++k) {
        // Weighting by alpha keeps hidden colour out: opaque red beside a fully transparent texel
        // at equal weights gives 255 red at alpha 127.5, not a darker red.
        const float qa = q[k][3] * wt[k];
        r += q[k][0] * qa;
        g += q[k][1] * qa;
        b += q[k][2] * qa;
        a += qa;
    }
    // Nothing visible was sampled, and dividing by a below would divide by zero.
    if (a <= 0) {
        out[0] = out[1] = out[2] = out[3] = 0;
        return;
    }
    out[0] = r / a;
    out[1] = g / a;
    out[2] = b / a;
    out[3] = a;
}

// A rectangle of `tint`, textured by `tex` (its uv area, v upwards) when given.
void draw_quad(Texture& frame, const Rect& r, const Texture* tex, const Rect& uv, Color tint,
               float alpha, const Fill* fill) {
    if (r.width <= 0 || r.height <= 0 || alpha * tint.a <= 0) return;
    const Span s = span_of(r, frame.width(), frame.height());
    uint8_t* out = frame.pixels().data();
    // Without a texture these values stay, so the tint alone sets the colour and opacity.
    float texel[4] = {255, 255, 255, 255};
    for (int y = s.y0; y < s.y1; ++y) {
        // Rows run downwards but v runs upwards: the top row of a quad 10 pixels high gets v =
        // 0.95. sample counts v from the top, so it is flipped once more when passed on.
        const float v = 1 - (static_cast<float>(y) + 0.5f - r.y) / r.height;
        uint8_t* row = out + static_cast<size_t>(y) * frame.width() * 4;
        for (int x = s.x0; x < s.x1; ++x) {
            const float u = (static_cast<float>(x) + 0.5f - r.x) / r.width;
            if (fill && !fill->covers(u, v)) continue;
            if (tex) sample(*tex, uv.x + u * uv.width, 1 - (uv.y + v * uv.height), texel);
            blend(row + x * 4, texel[0] * tint.r, texel[1] * tint.g, texel[2] * tint.b,
                  texel[3] / 255.0f * tint.a * alpha);
        }
    }
}

void draw_image(Texture& frame, const UiLayout::Placed& p, const UiImage& img) {
    const Texture* tex = nullptr;
    if (img.sprite && img.sprite->texture) {
        tex = img.sprite->texture.get();
        if (!tex->alive()) return;
    }
    // Clamped so that an amount below 0 acts as 0 and one above 1 acts as 1; draw_quad gets the
    // fill only for the filled type.
    const Fill fill{img.fill_method, std::clamp(img.fill_amount, 0.0f, 1.0f)};
    draw_quad(frame, p.rect, tex, Rect{0, 0, 1, 1}, img.color, p.alpha,
              img.type == ImageType::filled ? &fill : nullptr);
}

void draw_raw_image(Texture& frame, const UiLayout::Placed& p, const UiRawImage& img) {
    const Texture* tex = img.texture.get();
    if (tex && !tex->alive()) return;
    draw_quad(frame, p.rect, tex, img.uv_rect, img.color, p.alpha, nullptr);
}

void draw_text(Texture& frame, const UiLayout::Placed& p, const UiText& t, Font& font) {
    const float alpha = p.alpha * t.color.a;
    if (t.text.empty() || alpha <= 0) return;
    // Glyphs are rasterised at their final size instead of being stretched: size 20 at scale 1.5
    // asks for 30 pixels. Wrapping measures with this same size, so line breaks agree with what is
    // drawn.
    const int px = std::max(1, static_cast<int>(std::lround(t.font_size * p.scale.y)));
    const auto lines =
        wrap_text(t.text, p.rect.width, [&](std::string_view s) { return font.width(px, s); });
    const int line_h = font.line_height(px);
    const float block = static_cast<float>(line_h) * static_cast<float>(lines.size());
    const int align = static_cast<int>(t.alignment);
    // Relies on the alignment values running row by row, three to a row: 5 gives row 1 and column
    // 2, the middle right.
    const int row = align / 3, column = align % 3;  // upper, middle, lower; left, centre, right
    float top = p.rect.y;
    // A block taller than the rectangle makes this negative, so the text overflows equally above
    // and below.
    if (row == 1) top += (p.rect.height - block) / 2;
    if (row == 2) top += p.rect.height - block;
    uint8_t* out = frame.pixels().data();
    const float r = t.color.r * 255, g = t.color.g * 255, b = t.color.b * 255;
    for (size_t i = 0; i < lines.size(); ++i) {
        const auto mask = font.render(px, lines[i]);
        float left = p.rect.x;
        if (column == 1) left += (p.rect.width - static_cast<float>(mask->width)) / 2;
        if (column == 2) left += p.rect.width - static_cast<float>(mask->width);
        const int x0 = static_cast<int>(std::lround(left));
        // The top is rounded once and whole line heights are added, so the lines keep an even
        // spacing.
        const int y0 = static_cast<int>(std::lround(top)) + static_cast<int>(i) * line_h;
        for (int my = 0; my < mask->height; ++my) {
            const int y = y0 + my;
            // Text is cut at the frame, not at its rectangle; without this and the test on x the
            // blend would write outside the pixel buffer.
            if (y < 0 || y >= frame.height()) continue;
            for (int mx = 0; mx < mask->width; ++mx) {
                const int x = x0 + mx;
                if (x < 0 || x >= frame.width()) continue;
                const uint8_t c = mask->cover[static_cast<size_t>(my) * mask->width + mx];
                if (c)
                    blend(out + (static_cast<size_t>(y) * frame.width() + x) * 4, r, g, b,
                          c / 255.0f * alpha);
            }
        }
    }
}

}  // namespace

UiRenderer::UiRenderer(const std::string& font_file) : font_(font_file) {}

void UiRenderer::draw(const Scene& scene, Texture& frame) {
    if (!frame.alive()) return;
    auto& px = frame.pixels();
    const uint8_t clear[4] = {static_cast<uint8_t>(std::lround(clear_color.r * 255)),
                              static_cast<uint8_t>(std::lround(clear_color.g * 255)),
                              static_cast<uint8_t>(std::lround(clear_color.b * 255)),
                              static_cast<uint8_t>(std::lround(clear_color.a * 255))};
    for (size_t i = 0; i < px.size(); i += 4) std::copy(clear, clear + 4, px.begin() + i);
    for (const UiLayout::Placed& p : UiLayout::place(scene, frame.width(), frame.height())) {
        // Skips only this object; its children have entries of their own, whose alpha already
        // includes this one.
        if (p.alpha <= 0) continue;
        // An object that carries several graphics gets them in this fixed order, so its text lies
        // over its images.
        if (const auto* img = p.object->get_component<UiImage>(); img && img->enabled)
            draw_image(frame, p, *img);
        if (const auto* raw = p.object->get_component<UiRawImage>(); raw && raw->enabled)
            draw_raw_image(frame, p, *raw);
        if (const auto* text = p.object->get_component<UiText>(); text && text->enabled)
            draw_text(frame, p, *text, font_);
    }
}

}  // namespace dlaunch::engine
