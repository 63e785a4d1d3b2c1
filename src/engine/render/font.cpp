/*
 * Measures and draws single lines of text with SDL2_ttf, opening the font file once per pixel size
 * on first use. Both measuring and drawing get their font through face(), and render() also keeps
 * finished masks keyed by clamped size and text. The constructor starts the library and the
 * destructor stops it, so every open font has to live between those two points.
 */
#include "engine/render/font.h"

#include <SDL.h>
#include <SDL_ttf.h>

#include <algorithm>
#include <stdexcept>

namespace dlaunch::engine {

namespace {
// Enough for every label of a screen at a few sizes; beyond it the cache starts again.
constexpr size_t kMaxMasks = 512;
constexpr int kMaxPx = 512;

int clamp_px(int px) {
    return std::clamp(px, 1, kMaxPx);
}
}  // namespace

struct Font::Face {
    TTF_Font* font = nullptr;
    ~Face() {
        if (font) TTF_CloseFont(font);
    }
};

Font::Font(std::string file) : file_(std::move(file)) {
    if (TTF_Init() != 0)
        throw std::runtime_error("Failed to open font '" + file_ + "': " + TTF_GetError());
    try {
        // Opening one size now makes an unusable file fail at construction. The destructor does
        // not run when a constructor throws, so the catch block balances TTF_Init itself.
        face(16);
    } catch (...) {
        TTF_Quit();
        throw;
    }
}

Font::~Font() {
    masks_.clear();
    // Members are destroyed only after this body ends, so the fonts are closed here, while the
    // library is still running.
    faces_.clear();
    TTF_Quit();
}

Font::Face& Font::face(int px) {
    px = clamp_px(px);
    auto& f = faces_[px];
    // A failed open leaves a null entry in the map, so the next call for that size tries again.
    if (!f) {
        auto made = std::make_unique<Face>();
        made->font = TTF_OpenFont(file_.c_str(), px);
        if (!made->font)
            throw std::runtime_error("Failed to open font '" + file_ + "': " + TTF_GetError());
        TTF_SetFontHinting(made->font, TTF_HINTING_LIGHT);
        f = std::move(made);
    }
    return *f;
}

int Font::line_height(int px) {
    return TTF_FontLineSkip(face(px).font);
}

float Font::width(int px, std::string_view text) {
    if (text.empty()) return 0;
    int w = 0, h = 0;
    // SDL2_ttf needs NUL-terminated text, which a string_view does not promise.
    const std::string s(text);
    if (TTF_SizeUTF8(face(px).font, s.c_str(), &w, &h) != 0) return 0;
    return static_cast<float>(w);
}

std::shared_ptr<const Font::Mask> Font::render(int px, const std::string& line) {
    // Clamping before the key is built lets sizes such as 0 and -3 share the entry for 1.
    px = clamp_px(px);
    const auto key = std::make_pair(px, line);
    if (auto it = masks_.find(key); it != masks_.end()) return it->second;
    auto mask = std::make_shared<Mask>();
    if (!line.empty()) {
        SDL_Surface* s = TTF_RenderUTF8_Blended(face(px).font, line.c_str(), {255, 255, 255, 255});
        if (s) {
            SDL_Surface* argb = SDL_ConvertSurfaceFormat(s, SDL_PIXELFORMAT_ARGB8888, 0);
            SDL_FreeSurface(s);
            if (argb) {
                SDL_LockSurface(argb);
                mask->width = argb->w;
                mask->height = argb->h;
                mask->cover.resize(static_cast<size_t>(argb->w) * argb->h);
                for (int y = 0; y < argb->h; ++y) {
                    // Rows are pitch bytes apart, which may exceed width * 4. The text is drawn
                    // white, so coverage sits in the alpha byte: 0x80FFFFFF gives 128.
                    const auto* row = reinterpret_cast<const uint32_t*>(
                        static_cast<const uint8_t*>(argb->pixels) + y * argb->pitch);
                    for (int x = 0; x < argb->w; ++x)
                        mask->cover[static_cast<size_t>(y) * argb->w + x] =
                            static_cast<uint8_t>(row[x] >> 24);
                }
                SDL_UnlockSurface(argb);
                SDL_FreeSurface(argb);
            }
        }
    }
    // Dropping the whole cache is harmless to callers, whose shared pointers keep their masks
    // alive. A failed drawing is cached too, as an empty mask.
    if (masks_.size() >= kMaxMasks) masks_.clear();
    masks_[key] = mask;
    return mask;
}

}  // namespace dlaunch::engine
