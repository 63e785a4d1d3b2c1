/*
 * Turns a press followed by a release into a click. Both steps lay the scene out afresh, search it
 * from the last drawn object back to the first, and climb from the object hit to a button. Only
 * the button under each pointer id is kept between them, so a release without an earlier press
 * does nothing.
 */
#include "engine/render/ui_input.h"

#include <algorithm>
#include <cmath>

#include "engine/render/ui_layout.h"
#include "engine/texture.h"
#include "engine/ui_graphic.h"
#include "engine/ui_image.h"

namespace dlaunch::engine {

namespace {

bool inside(const Rect& r, float x, float y) {
    return x >= r.x && x < r.x + r.width && y >= r.y && y < r.y + r.height;
}

// Whether the sprite's pixel under (x, y) is opaque enough to take the touch.
bool opaque_enough(const UiImage& img, const Rect& r, float x, float y) {
    if (img.alpha_hit_threshold <= 0 || !img.sprite || !img.sprite->texture) return true;
    const Texture& t = *img.sprite->texture;
    if (!t.alive() || r.width <= 0 || r.height <= 0) return false;
    const int tx = std::clamp(static_cast<int>((x - r.x) / r.width * t.width()), 0, t.width() - 1);
    const int ty =
        std::clamp(static_cast<int>((y - r.y) / r.height * t.height()), 0, t.height() - 1);
    return t.pixel(tx, ty)[3] / 255.0f >= img.alpha_hit_threshold;
}

}  // namespace

SceneObject* UiInput::target_at(const Scene& scene, int width, int height, float x, float y) {
    const auto placed = UiLayout::place(scene, width, height);
    for (auto it = placed.rbegin(); it != placed.rend(); ++it) {
        if (!it->raycasts || !inside(it->rect, x, y)) continue;
        const UiGraphic* g = it->object->get_component<UiGraphic>();
        if (!g || !g->enabled || !g->raycast_target) continue;
        if (const auto* img = dynamic_cast<const UiImage*>(g))
            if (!opaque_enough(*img, it->rect, x, y)) continue;
        return it->object;
    }
    return nullptr;
}

UiButton* UiInput::button_at(const Scene& scene, int width, int height, float x, float y) {
    for (SceneObject* o = target_at(scene, width, height, x, y); o; o = o->parent())
        if (UiButton* b = o->get_component<UiButton>()) return b;
    return nullptr;
}

void UiInput::press(int id, const Scene& scene, int width, int height, float x, float y) {
    // A press that hits no button is stored as null, which also replaces an older press of the
    // same id.
    pressed_[id] = button_at(scene, width, height, x, y);
}

bool UiInput::release(int id, const Scene& scene, int width, int height, float x, float y) {
    const auto it = pressed_.find(id);
    if (it == pressed_.end()) return false;
    UiButton* down = it->second.get();
    // Erased before the click runs, so one press leads to at most one click.
    pressed_.erase(it);
    if (!down || down != button_at(scene, width, height, x, y)) return false;
    return down->click();
}

}  // namespace dlaunch::engine
