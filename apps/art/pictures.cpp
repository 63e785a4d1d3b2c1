#include "pictures.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace dlaunch::art {

namespace {

using engine::Texture;

// A colour with straight alpha, 0..1.
struct Colour {
    float r = 0, g = 0, b = 0, a = 1;
};

Colour hex(uint32_t rgb, float a = 1) {
    return {static_cast<float>((rgb >> 16) & 0xff) / 255.0f,
            static_cast<float>((rgb >> 8) & 0xff) / 255.0f, static_cast<float>(rgb & 0xff) / 255.0f,
            a};
}

Colour mix(Colour x, Colour y, float t) {
    return {x.r + (y.r - x.r) * t, x.g + (y.g - x.g) * t, x.b + (y.b - x.b) * t,
            x.a + (y.a - x.a) * t};
}

float clamp01(float v) {
    return std::clamp(v, 0.0f, 1.0f);
}

float smoothstep(float e0, float e1, float x) {
    const float t = clamp01((x - e0) / (e1 - e0));
    return t * t * (3 - 2 * t);
}

// A picture in floats, painted back to front, then stored as 8-bit RGBA.
class Canvas {
  public:
    Canvas(int w, int h) : w_(w), h_(h), px_(static_cast<size_t>(w) * h, Colour{0, 0, 0, 0}) {}

    int width() const { return w_; }
    int height() const { return h_; }
    Colour& at(int x, int y) { return px_[static_cast<size_t>(y) * w_ + x]; }

    // Source-over of `c` covering `cover` (0..1) of pixel (x, y).
    void blend(int x, int y, Colour c, float cover) {
        if (x < 0 || y < 0 || x >= w_ || y >= h_) return;
        const float a = clamp01(c.a * cover);
        if (a <= 0) return;
        Colour& d = at(x, y);
        const float out = a + d.a * (1 - a);
        if (out <= 0) return;
        d.r = (c.r * a + d.r * d.a * (1 - a)) / out;
        d.g = (c.g * a + d.g * d.a * (1 - a)) / out;
        d.b = (c.b * a + d.b * d.a * (1 - a)) / out;
        d.a = out;
    }

    std::shared_ptr<Texture> texture() const {
        auto t = Texture::create(w_, h_);
        auto& out = t->pixels();
        for (size_t i = 0; i < px_.size(); ++i) {
            const Colour& c = px_[i];
            out[i * 4 + 0] = to_byte(c.r);
            out[i * 4 + 1] = to_byte(c.g);
            out[i * 4 + 2] = to_byte(c.b);
            out[i * 4 + 3] = to_byte(c.a);
        }
        return t;
    }

  private:
    static uint8_t to_byte(float v) { return static_cast<uint8_t>(std::lround(clamp01(v) * 255)); }

    int w_, h_;
    std::vector<Colour> px_;
};

// A stable pseudo-random value in 0..1 for an integer and a seed.
float hash(int32_t i, uint32_t seed) {
    uint32_t x = static_cast<uint32_t>(i) * 0x9E3779B1u ^ seed * 0x85EBCA77u;
    x ^= x >> 15;
    x *= 0x2C1B3C6Du;
    x ^= x >> 12;
    x *= 0x297A2D39u;
    x ^= x >> 15;
    return static_cast<float>(x & 0xFFFFFF) / static_cast<float>(0x1000000);
}

// Smooth value noise along one axis, 0..1.
float noise(float x, uint32_t seed) {
    const float f = std::floor(x);
    const auto i = static_cast<int32_t>(f);
    const float t = x - f;
    const float s = t * t * (3 - 2 * t);
    return hash(i, seed) + (hash(i + 1, seed) - hash(i, seed)) * s;
}

// A mountain ridge, 0..1: one sharp-peaked octave and two soft ones.
float ridge(float x, uint32_t seed) {
    const float peaks = 1 - std::fabs(2 * noise(x, seed) - 1);
    return 0.6f * peaks * peaks + 0.28f * noise(x * 2.3f, seed + 1) +
           0.12f * noise(x * 5.1f, seed + 2);
}

// Signed distance from (x, y) to a rounded rectangle of that size at the origin; below 0 inside.
float rounded_box(float x, float y, float w, float h, float radius) {
    const float qx = std::fabs(x - w / 2) - (w / 2 - radius);
    const float qy = std::fabs(y - h / 2) - (h / 2 - radius);
    const float ox = std::max(qx, 0.0f), oy = std::max(qy, 0.0f);
    return std::sqrt(ox * ox + oy * oy) + std::min(std::max(qx, qy), 0.0f) - radius;
}

float segment_distance(float px, float py, float ax, float ay, float bx, float by) {
    const float vx = bx - ax, vy = by - ay;
    const float t = clamp01(((px - ax) * vx + (py - ay) * vy) / (vx * vx + vy * vy));
    const float dx = px - (ax + vx * t), dy = py - (ay + vy * t);
    return std::sqrt(dx * dx + dy * dy);
}

Colour sky(float fy) {
    struct Stop {
        float at;
        uint32_t rgb;
    };
    static constexpr Stop stops[] = {{0.00f, 0x08111f}, {0.30f, 0x1a2b42}, {0.47f, 0x3f4a60},
                                     {0.56f, 0x8a6f6a}, {0.62f, 0xd69a5f}, {1.00f, 0xe8b377}};
    for (size_t i = 1; i < std::size(stops); ++i)
        if (fy <= stops[i].at)
            return mix(hex(stops[i - 1].rgb), hex(stops[i].rgb),
                       smoothstep(stops[i - 1].at, stops[i].at, fy));
    return hex(stops[std::size(stops) - 1].rgb);
}

// Night sky, moon, birds and five ranges of mountains fading into valley mist.
std::shared_ptr<Texture> splash() {
    constexpr int w = 360, h = 640;
    Canvas c(w, h);
    const float moon_x = w * 0.70f, moon_y = h * 0.19f, moon_r = 21;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            c.at(x, y) = sky((static_cast<float>(y) + 0.5f) / h);
            const float d = std::hypot(x + 0.5f - moon_x, y + 0.5f - moon_y);
            c.blend(x, y, hex(0xf7dfb0), 0.30f * std::exp(-std::max(d - moon_r, 0.0f) / 34));
            c.blend(x, y, hex(0xf5ead2), clamp01(moon_r - d + 0.5f));
        }
    // Faint stars in the upper sky, away from the moon's glow.
    for (int i = 0; i < 90; ++i) {
        const int x = static_cast<int>(hash(i, 7) * w),
                  y = static_cast<int>(hash(i, 8) * h * 0.42f);
        if (std::hypot(x - moon_x, y - moon_y) < 60) continue;
        const float bright = 0.25f + 0.6f * hash(i, 9) * hash(i, 10);
        c.blend(x, y, hex(0xfff6e0), bright);
        if (bright > 0.6f)
            for (const auto& [dx, dy] : {std::pair{1, 0}, {-1, 0}, {0, 1}, {0, -1}})
                c.blend(x + dx, y + dy, hex(0xfff6e0), bright * 0.3f);
    }
    // Three birds crossing the moon's side.
    struct Bird {
        float x, y, size;
    };
    for (const Bird b : {Bird{w * 0.52f, h * 0.26f, 6},
                         {w * 0.58f, h * 0.235f, 4.5f},
                         {w * 0.47f, h * 0.22f, 3.5f}})
        for (int y = static_cast<int>(b.y - b.size); y <= static_cast<int>(b.y + 2); ++y)
            for (int x = static_cast<int>(b.x - b.size - 1);
                 x <= static_cast<int>(b.x + b.size + 1); ++x) {
                const float px = x + 0.5f, py = y + 0.5f;
                const float d =
                    std::min(segment_distance(px, py, b.x, b.y, b.x - b.size, b.y - b.size * 0.5f),
                             segment_distance(px, py, b.x, b.y, b.x + b.size, b.y - b.size * 0.5f));
                c.blend(x, y, hex(0x141a26), clamp01(1.1f - d));
            }
    // Ranges from the farthest to the nearest: top of the ridges, height, colour, mist.
    struct Range {
        float base, height, scale;
        uint32_t rgb, seed;
        float mist;
    };
    static constexpr Range ranges[] = {
        {0.60f, 0.13f, 2.2f, 0x6a6f86, 11, 0.55f}, {0.66f, 0.12f, 2.8f, 0x4b5470, 23, 0.50f},
        {0.72f, 0.11f, 3.3f, 0x333d55, 37, 0.45f}, {0.79f, 0.09f, 3.9f, 0x1f2739, 41, 0.35f},
        {0.87f, 0.07f, 4.6f, 0x0c1018, 53, 0.0f},
    };
    const Colour haze = hex(0xc9b29b);
    for (const Range& r : ranges)
        for (int x = 0; x < w; ++x) {
            const float top = h * (r.base - r.height * ridge(x * r.scale / w, r.seed));
            // Mist lies level in the valleys, so it thickens with depth below the range's base
            // line rather than below each peak.
            const float mist_from = h * (r.base - r.height * 0.5f);
            for (int y = std::max(0, static_cast<int>(top) - 1); y < h; ++y) {
                const float fy = y + 0.5f;
                Colour col =
                    mix(hex(r.rgb), haze, r.mist * smoothstep(mist_from, mist_from + h * 0.1f, fy));
                if (r.mist == 0)
                    col = mix(col, hex(0x05070b), smoothstep(top, top + h * 0.12f, fy));
                c.blend(x, y, col, clamp01(fy - top + 0.5f));
            }
        }
    return c.texture();
}

// A capsule of the picture's size, painted by `paint` (x, y from the top left) where it covers.
template <class Paint>
std::shared_ptr<Texture> rounded(int w, int h, float radius, Paint paint) {
    Canvas c(w, h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const float px = x + 0.5f, py = y + 0.5f;
            const float d =
                rounded_box(px, py, static_cast<float>(w), static_cast<float>(h), radius);
            c.blend(x, y, paint(px, py, d), clamp01(0.5f - d));
        }
    return c.texture();
}

std::shared_ptr<Texture> bar_track() {
    return rounded(600, 16, 8, [](float, float, float d) {
        // A dark groove with a faint rim.
        return mix(hex(0x1a1410, 0.6f), hex(0xf0dcb4, 0.6f), smoothstep(-1.8f, -0.4f, d));
    });
}

std::shared_ptr<Texture> bar_fill() {
    return rounded(600, 16, 8, [](float, float y, float d) {
        // Inset from the track's rim; gold, lit from above.
        Colour c = mix(hex(0xffe7a8), hex(0xc47f2a), smoothstep(2, 14, y));
        c.a = clamp01(-1.5f - d);
        if (y < 5) c = mix(c, hex(0xfff8e6, c.a), 0.35f * (1 - y / 5));
        return c;
    });
}

std::shared_ptr<Texture> board() {
    constexpr int w = 620, h = 460;
    auto t = rounded(w, h, 20, [](float x, float y, float d) {
        // Paper, a shade darker towards the edges.
        Colour paper = mix(hex(0xf5ecd6), hex(0xe2cfa6), smoothstep(0, h, y));
        paper = mix(paper, hex(0xd9c194), 0.35f * smoothstep(-120, 0, d));
        // The outer border, then a thin inner frame 11 px inside it.
        const Colour border = hex(0x6b3a1c);
        if (d > -4.5f) return mix(paper, border, smoothstep(-4.5f, -3.5f, d));
        const float frame = 1 - smoothstep(0.6f, 1.4f, std::fabs(d + 12));
        paper = mix(paper, hex(0xa97c45), 0.8f * frame);
        // The divider under the title: a line with a diamond in the middle.
        const float line = (1 - smoothstep(0.5f, 1.3f, std::fabs(y - 96))) *
                           smoothstep(60, 110, x) * (1 - smoothstep(w - 110, w - 60.0f, x));
        const float diamond = clamp01(6.5f - (std::fabs(x - w / 2.0f) + std::fabs(y - 96)));
        return mix(paper, hex(0xa97c45), std::max(line * 0.85f, diamond));
    });
    return t;
}

std::shared_ptr<Texture> button(uint32_t top, uint32_t bottom, uint32_t edge) {
    return rounded(220, 72, 16, [=](float, float y, float d) {
        Colour c = mix(hex(top), hex(bottom), smoothstep(0, 72, y));
        // A soft highlight along the top edge, then the dark rim.
        if (y < 14) c = mix(c, hex(0xffffff), 0.10f * (1 - y / 14));
        return mix(c, hex(edge), smoothstep(-3.2f, -2.0f, d));
    });
}

}  // namespace

std::vector<Picture> draw_launch_pictures() {
    return {
        {"splash.png", splash()},
        {"bar_track.png", bar_track()},
        {"bar_fill.png", bar_fill()},
        {"board.png", board()},
        {"button_exit.png", button(0x7a6552, 0x4a3a2c, 0x2a1d14)},
        {"button_wait.png", button(0xc8402f, 0x8d2117, 0x55110b)},
    };
}

}  // namespace dlaunch::art
