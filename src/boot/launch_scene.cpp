#include "boot/launch_scene.h"

#include "boot/dlaunch.h"
#include "engine/ui_button.h"
#include "engine/ui_canvas_scaler.h"
#include "engine/ui_image.h"
#include "engine/ui_text.h"

namespace dlaunch {

namespace {

using engine::SceneObject;
using engine::UiRect;
using engine::Vec2;

UiRect* rect(SceneObject* o, Vec2 size, Vec2 anchored = {}) {
    auto* r = o->add_component<UiRect>();
    r->size_delta = size;
    r->set_anchored_position(anchored);
    return r;
}

engine::UiText* label(SceneObject* parent, const char* name, Vec2 size, Vec2 at, int font_size) {
    SceneObject* o = parent->add_child(name);
    rect(o, size, at);
    auto* t = o->add_component<engine::UiText>();
    t->font_size = font_size;
    return t;
}

void button(SceneObject* parent, const char* name, Vec2 at) {
    SceneObject* o = parent->add_child(name);
    rect(o, {200, 64}, at);
    o->add_component<engine::UiImage>();
    o->add_component<engine::UiButton>();
    label(o, "Text", {200, 64}, {}, 28);
}

}  // namespace

Dlaunch* LaunchScene::build(engine::Scene& scene) {
    SceneObject* root = scene.create("launch");
    UiRect* stage = rect(root, {720, 1280});
    root->add_component<engine::UiCanvasScaler>();
    auto* launch = root->add_component<Dlaunch>();
    launch->stage = stage;

    SceneObject* s = root->add_child("s");
    launch->s = rect(s, {720, 1280});
    launch->cg = s->add_component<engine::UiAlphaGroup>();

    SceneObject* splash = s->add_child("splash");
    UiRect* splash_rect = rect(splash, {});
    splash_rect->anchor_min = {0, 0};
    splash_rect->anchor_max = {1, 1};
    splash->add_component<engine::UiImage>();

    SceneObject* prog = splash->add_child("prog");
    rect(prog, {600, 16}, {0, -480});
    SceneObject* fill = prog->add_child("fill");
    UiRect* bar = rect(fill, {600, 16});
    bar->pivot = {0, 0.5f};
    bar->set_anchored_position({-300, 0});
    fill->add_component<engine::UiImage>();
    launch->prog = bar;
    label(prog, "loadtip", {600, 40}, {0, -36}, 24);

    SceneObject* win = s->add_child("errWin");
    rect(win, {720, 1280});
    launch->errWin = win->weak();
    SceneObject* board = win->add_child("board");
    rect(board, {560, 400});
    board->add_component<engine::UiImage>();
    SceneObject* head = board->add_child("head");
    rect(head, {560, 64}, {0, 168});
    label(head, "title", {560, 64}, {}, 32);
    launch->err_txt_tip = label(board, "tip", {520, 48}, {0, 100}, 26);
    launch->err_txt_content = label(board, "content", {520, 160}, {0, 0}, 24);
    SceneObject* btns = board->add_child("btns");
    rect(btns, {560, 80}, {0, -150});
    button(btns, "exit", {-130, 0});
    button(btns, "wait", {130, 0});
    return launch;
}

}  // namespace dlaunch
