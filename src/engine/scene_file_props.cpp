/*
 * Reads typed values out of one JSON object and applies them to UI components. Props records every
 * key it is asked for, present or not; an absent key leaves the target at its current value, while
 * a present one of the wrong kind throws an error naming the key. read_rect() and
 * read_engine_component() ask for all the keys they know and call check_all_read() last, which
 * turns any leftover key into an error. They work on live components, so a failure can leave one
 * partly filled, and the caller has to discard the object.
 */
#include "engine/scene_file_props.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "engine/sprite.h"
#include "engine/ui_alpha_group.h"
#include "engine/ui_button.h"
#include "engine/ui_canvas_scaler.h"
#include "engine/ui_image.h"
#include "engine/ui_raw_image.h"
#include "engine/ui_rect.h"
#include "engine/ui_text.h"

namespace dlaunch::engine::scene_file {

namespace {

using nlohmann::json;

// Returns the error instead of throwing it, so that each call site shows its own `throw`.
std::runtime_error needs(const char* key, const char* what) {
    return std::runtime_error(std::string("property '") + key + "' needs " + what);
}

// `n` numbers, from a JSON array of exactly that many (or, with `or_fewer`, at least that many
// less one).
std::vector<float> numbers(const char* key, const json& v, size_t n, const char* what,
                           bool or_fewer = false) {
    // With `n` 3 and `or_fewer`, arrays of 3 or 2 pass and one of 1 fails. Adding to the size
    // rather than subtracting from `n` avoids an unsigned wrap at 0.
    const bool size_ok = v.is_array() && (v.size() == n || (or_fewer && v.size() + 1 == n));
    if (!size_ok) throw needs(key, what);
    std::vector<float> out;
    for (const json& x : v) {
        if (!x.is_number()) throw needs(key, what);
        const double d = x.get<double>();
        // Must come before the cast, since converting a double outside float's range is undefined.
        // 1e39 is a finite double but exceeds the float maximum of about 3.4e38, so it is refused.
        if (!std::isfinite(d) || std::fabs(d) > std::numeric_limits<float>::max())
            throw needs(key, what);
        out.push_back(static_cast<float>(d));
    }
    return out;
}

// Returns 0 to 15, with 'c' and 'C' both giving 12, or -1 for any other character, which the
// caller has to test before combining digits.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The keys shared by the image, raw image and text components. They are read through the same
// Props as the component's own, so one final check covers both.
void graphic(Props& p, UiGraphic& g) {
    p.get("color", g.color);
    p.get("enabled", g.enabled);
    p.get("raycast_target", g.raycast_target);
}

// The spellings that scene files use for the fields read with choice().
const char* const image_types[] = {"simple", "sliced", "tiled", "filled"};
const char* const fill_methods[] = {"horizontal", "vertical", "radial90", "radial180", "radial360"};
const char* const alignments[] = {"upper_left",  "upper_center",  "upper_right",
                                  "middle_left", "middle_center", "middle_right",
                                  "lower_left",  "lower_center",  "lower_right"};
const char* const scale_modes[] = {"constant_pixel_size", "scale_with_screen_size"};

// The picture file named by `key`, or null when the key is absent.
std::shared_ptr<Texture> picture(Props& p, const char* key, const PictureReader& pictures) {
    std::string name;
    p.text(key, &name);
    // An empty text counts the same as an absent key, and the picture reader is not called.
    if (name.empty()) return nullptr;
    return pictures(name);
}

}  // namespace

// The key is recorded even when it is absent, which does no harm because check_all_read() looks
// only at keys the object has. A JSON null is a present value, so the result then points at it and
// the typed readers refuse it.
const json* Props::take(const char* key) {
    read_.push_back(key);
    const auto it = j_.find(key);
    return it == j_.end() ? nullptr : &*it;
}

const json& Props::array(const char* key, bool required) {
    static const json empty = json::array();
    const json* v = take(key);
    if (!v && !required) return empty;
    if (!v || !v->is_array()) throw needs(key, "an array");
    return *v;
}

// With a null `out` the value is still checked to be a text and marked as read, which is how
// callers account for keys they handle elsewhere.
void Props::text(const char* key, std::string* out) {
    const json* v = take(key);
    if (!v) return;
    if (!v->is_string()) throw needs(key, "a text");
    if (out) *out = v->get<std::string>();
}

// Strict about the kind: 0, 1 and "true" are refused.
void Props::get(const char* key, bool& out) {
    if (const json* v = take(key)) {
        if (!v->is_boolean()) throw needs(key, "true or false");
        out = v->get<bool>();
    }
}

void Props::get(const char* key, float& out) {
    if (const json* v = take(key)) {
        if (!v->is_number()) throw needs(key, "a number");
        // Wraps the single number in an array of one to reuse the finite and range checks of
        // numbers().
        out = numbers(key, json::array({*v}), 1, "a number")[0];
    }
}

void Props::get(const char* key, int32_t& out) {
    if (const json* v = take(key)) {
        // Compared as 64-bit values before narrowing, so 2147483648 is refused instead of
        // wrapping. 3.0 is refused as well, because the JSON library stores it as a floating-point
        // number.
        if (!v->is_number_integer() || v->get<int64_t>() < std::numeric_limits<int32_t>::min() ||
            v->get<int64_t>() > std::numeric_limits<int32_t>::max())
            throw needs(key, "a whole number");
        out = static_cast<int32_t>(v->get<int64_t>());
    }
}

void Props::get(const char* key, Vec2& out) {
    if (const json* v = take(key)) {
        const auto n = numbers(key, *v, 2, "[x, y]");
        out = {n[0], n[1]};
    }
}

void Props::get(const char* key, Vec3& out) {
    if (const json* v = take(key)) {
        const auto n = numbers(key, *v, 3, "[x, y] or [x, y, z]", true);
        // Two numbers leave z as it was: [2, 3] read over (1, 1, 1) gives (2, 3, 1).
        out = {n[0], n[1], n.size() == 3 ? n[2] : out.z};
    }
}

void Props::get(const char* key, Rect& out) {
    if (const json* v = take(key)) {
        const auto n = numbers(key, *v, 4, "[x, y, width, height]");
        out = {n[0], n[1], n[2], n[3]};
    }
}

void Props::get(const char* key, Color& out) {
    const json* v = take(key);
    if (!v) return;
    // A value that is not a text becomes an empty string here, so it fails the length test below
    // with the same message as a malformed colour.
    const std::string s = v->is_string() ? v->get<std::string>() : std::string();
    if ((s.size() != 7 && s.size() != 9) || s[0] != '#')
        throw needs(key, "a colour \"#rrggbb\" or \"#rrggbbaa\"");
    // Alpha starts at 1 and is replaced only by the nine-character form. "#ff800040" gives 255/255
    // = 1, 128/255 = about 0.502, 0, and 64/255 = about 0.251; "#ff8000" ends the loop after three
    // pairs and stays opaque.
    float c[4] = {1, 1, 1, 1};
    for (size_t i = 1, k = 0; i < s.size(); i += 2, ++k) {
        const int hi = hex_digit(s[i]), lo = hex_digit(s[i + 1]);
        if (hi < 0 || lo < 0) throw needs(key, "a colour \"#rrggbb\" or \"#rrggbbaa\"");
        c[k] = static_cast<float>(hi * 16 + lo) / 255.0f;
    }
    // Assigned only after every digit has passed, so a bad colour leaves the old one whole.
    out = {c[0], c[1], c[2], c[3]};
}

// Has to be the last call on the object, as any key not asked for by then is reported as unknown.
// It stops at the first one.
void Props::check_all_read() const {
    for (const auto& [key, value] : j_.items())
        if (std::find(read_.begin(), read_.end(), key) == read_.end())
            throw std::runtime_error("unknown property '" + key + "'");
}

// The message names "active" itself, so this suits that key alone; other booleans go through
// Props::get().
bool boolean(const json& v) {
    if (!v.is_boolean()) throw std::runtime_error("\"active\" needs true or false");
    return v.get<bool>();
}

void read_rect(SceneObject& o, const json& rect) {
    if (!rect.is_object()) throw std::runtime_error("\"rect\" needs a JSON object");
    try {
        Props p(rect);
        // An object that already has a rect keeps it, and only the fields present in the file
        // change.
        auto* r = o.get_or_add_component<UiRect>();
        p.get("anchor_min", r->anchor_min);
        p.get("anchor_max", r->anchor_max);
        p.get("pivot", r->pivot);
        p.get("size_delta", r->size_delta);
        // The position is reached through a getter and a setter, not a field, so it passes through
        // a local. It is read after the anchors, pivot and size are in place; without the key, the
        // value just read is written back.
        Vec2 at = r->anchored_position();
        p.get("anchored_position", at);
        r->set_anchored_position(at);
        p.get("local_scale", r->local_scale);
        p.check_all_read();
    } catch (const std::exception& e) {
        throw std::runtime_error(std::string("rect: ") + e.what());
    }
}

// Adds the component first and then fills it, so keys missing from the file keep the component's
// own defaults. Returns false, with nothing added, for a type not listed here.
bool read_engine_component(SceneObject& o, const std::string& type, const json& props,
                           const PictureReader& pictures) {
    Props p(props);
    p.text("type");
    if (type == "UiImage") {
        auto* c = o.add_component<UiImage>();
        graphic(p, *c);
        if (auto tex = picture(p, "sprite", pictures)) {
            // The sprite is named after its file, without the extension.
            const std::string& file = tex->name;
            const size_t dot = file.rfind('.');
            const size_t slash = file.rfind('/');
            const size_t from = slash == std::string::npos ? 0 : slash + 1;
            // A dot counts only within the last path component. "ui/logo.png" has from 3 and dot
            // 7, giving "logo"; in "ui/icons.v2/play" the dot at 8 lies before from 12, so the
            // name runs to the end and is "play".
            const size_t to = dot == std::string::npos || dot < from ? file.size() : dot;
            c->sprite = std::make_shared<Sprite>(Sprite{file.substr(from, to - from), tex});
        }
        // Named "image_type" in the file because "type" already holds the component's type.
        p.choice("image_type", c->type, image_types);
        p.choice("fill_method", c->fill_method, fill_methods);
        p.get("fill_amount", c->fill_amount);
        p.get("alpha_hit_threshold", c->alpha_hit_threshold);
    } else if (type == "UiRawImage") {
        auto* c = o.add_component<UiRawImage>();
        graphic(p, *c);
        // Assigned unconditionally, so without a picture the texture becomes null, whereas an
        // image above keeps the sprite it had.
        c->texture = picture(p, "texture", pictures);
        p.get("uv_rect", c->uv_rect);
    } else if (type == "UiText") {
        auto* c = o.add_component<UiText>();
        graphic(p, *c);
        p.text("text", &c->text);
        p.get("font_size", c->font_size);
        p.choice("alignment", c->alignment, alignments);
    } else if (type == "UiButton") {
        p.get("interactable", o.add_component<UiButton>()->interactable);
    } else if (type == "UiAlphaGroup") {
        auto* c = o.add_component<UiAlphaGroup>();
        p.get("alpha", c->alpha);
        p.get("interactable", c->interactable);
        p.get("blocks_raycasts", c->blocks_raycasts);
    } else if (type == "UiCanvasScaler") {
        auto* c = o.add_component<UiCanvasScaler>();
        p.choice("scale_mode", c->scale_mode, scale_modes);
        p.get("reference_resolution", c->reference_resolution);
        p.get("match_width_or_height", c->match_width_or_height);
        p.get("fit_root_to_screen", c->fit_root_to_screen);
    } else {
        // Leaves without check_all_read(), because the keys of such a component are known only to
        // the caller's own reader.
        return false;
    }
    p.check_all_read();
    return true;
}

}  // namespace dlaunch::engine::scene_file
