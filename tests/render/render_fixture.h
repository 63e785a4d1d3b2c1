#pragma once
// A private scene with a 100 x 100 canvas drawn 1:1 into a 100 x 100 frame, so a rectangle is
// placed by the frame pixels it covers.
#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "engine/render/ui_renderer.h"
#include "engine/scene.h"
#include "engine/texture.h"
#include "engine/ui_rect.h"
#include "support/test_env.h"

namespace dlaunch::engine {

class RenderTest : public test::TestEnv {
  protected:
    static constexpr int kSize = 100;

    void SetUp() override {
        TestEnv::SetUp();
        canvas_ = scene_.create("canvas");
        canvas_->add_component<UiRect>()->size_delta = {kSize, kSize};
    }

    // A child of the canvas covering frame pixels x..x+w, y..y+h (y down).
    SceneObject* box(const std::string& name, float x, float y, float w, float h,
                     SceneObject* parent = nullptr) {
        SceneObject* o = (parent ? parent : canvas_)->add_child(name);
        auto* r = o->add_component<UiRect>();
        r->size_delta = {w, h};
        const Vec2 centre{x + w / 2 - kSize / 2.0f, kSize / 2.0f - (y + h / 2)};
        // Relative to the parent's centre, which is the canvas's for a child of a full-size box.
        r->set_anchored_position(parent ? centre - parent_centre(parent) : centre);
        return o;
    }

    void draw() { renderer_.draw(scene_, *frame_); }
    std::array<uint8_t, 4> px(int x, int y) const { return frame_->pixel(x, y); }
    static std::array<uint8_t, 4> rgba(uint8_t r, uint8_t g, uint8_t b) { return {r, g, b, 255}; }

    Scene scene_;
    SceneObject* canvas_ = nullptr;
    UiRenderer renderer_;
    std::shared_ptr<Texture> frame_ = Texture::create(kSize, kSize);

  private:
    static Vec2 parent_centre(SceneObject* parent) {
        Vec2 c;
        for (SceneObject* o = parent; o && o->parent(); o = o->parent())
            c += o->get_component<UiRect>()->anchored_position();
        return c;
    }
};

}  // namespace dlaunch::engine
