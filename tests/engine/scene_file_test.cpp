/*
 * Loads scenes from JSON text and checks the objects built, the messages of faults and the time
 * taken by deep or wide input. The fixture passes SceneFile two callbacks: one serves pictures
 * from a map in memory and counts the reads, the other builds the Holder component, which refers
 * to other objects of the same file. A fault in either callback is thrown as plain text, and
 * SceneFile adds the file, object and component to it. A load that fails must leave the scene as
 * it was.
 */
#include "engine/scene_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/sprite.h"
#include "engine/texture.h"
#include "engine/ui_alpha_group.h"
#include "engine/ui_button.h"
#include "engine/ui_canvas_scaler.h"
#include "engine/ui_image.h"
#include "engine/ui_raw_image.h"
#include "engine/ui_rect.h"
#include "engine/ui_text.h"
#include "engine_fixture.h"
#include "support/hostile_inputs.h"
#include "support/pictures.h"

namespace dlaunch::engine {
namespace {

using ::testing::HasSubstr;

// A component of the caller's own, holding references to other objects of the file.
class Holder : public Component {
  public:
    SceneObject* self = nullptr;
    SceneObject* below = nullptr;
    SceneObject* other_root = nullptr;
    UiText* label = nullptr;
};

// Joins EngineTest's scene to a picture source in memory, so no test here needs a file on disk.
class SceneFileTest : public EngineTest {
  protected:
    std::vector<SceneObject*> load(const std::string& text) {
        // The third argument is no file that gets opened; it is the name that error messages
        // carry.
        return SceneFile::load(
            scene_, text, "test.scene.json",
            [this](const std::string& name) {
                // Counted before the lookup, so a failed read counts as well.
                ++reads_[name];
                auto it = files_.find(name);
                // This text ends up behind "cannot read picture 'x.png': " in the final message.
                if (it == files_.end()) throw std::runtime_error("no such file");
                return it->second;
            },
            [](const std::string& type, SceneFile::Custom& c) {
                // Reached for types that SceneFile does not build itself, so a misspelt type name
                // in a scene fails here.
                if (type != "Holder") throw std::runtime_error("unknown component type");
                auto* h = c.object().add_component<Holder>();
                // The order of these requests decides which missing property is reported: a Holder
                // with just "self" fails on 'below'. A property that is never asked for, such as
                // "speed", is reported as unknown, so a new field must be requested here before
                // scenes can use it.
                h->self = &c.find("self");
                h->below = &c.find("below");
                h->other_root = &c.find("other_root");
                // The second text is the type name for the message "'a' has no UiText"; the
                // template argument does the lookup.
                h->label = &c.component<UiText>("label", "UiText");
            });
    }

    std::map<std::string, std::vector<uint8_t>> files_{
        {"red.png", test::png_bytes(4, 2, {255, 0, 0, 255})}};
    // Reads per picture name, kept to show that a picture used twice is fetched once.
    std::map<std::string, int> reads_;
};

TEST_F(SceneFileTest, BuildsObjectsRectanglesComponentsAndReferences) {
    // The Holder stands on the canvas, before the children it refers to, so its references can be
    // resolved only once those objects and their components exist. Three forms of path appear: "."
    // is the object itself, "panel/bar" starts below it, and "/second" starts at the roots of the
    // file.
    const auto roots = load(R"({"objects": [
      {"name": "canvas", "rect": {"size_delta": [720, 1280]},
       "components": [
         {"type": "UiCanvasScaler", "reference_resolution": [360, 640],
          "match_width_or_height": 1, "scale_mode": "constant_pixel_size"},
         {"type": "Holder", "self": ".", "below": "panel/bar", "other_root": "/second",
          "label": "panel/label"}],
       "children": [
         {"name": "panel", "active": false,
          "rect": {"anchor_min": [0, 0], "anchor_max": [1, 0.5], "pivot": [0, 1],
                   "size_delta": [-20, 10], "anchored_position": [5, -6], "local_scale": [2, 3]},
          "components": [{"type": "UiAlphaGroup", "alpha": 0.5, "blocks_raycasts": false}],
          "children": [
            {"name": "bar", "components": [
              {"type": "UiImage", "sprite": "red.png", "image_type": "filled",
               "fill_method": "vertical", "fill_amount": 0.25, "color": "#10203040",
               "raycast_target": false}]},
            {"name": "picture", "components": [
              {"type": "UiRawImage", "texture": "red.png", "uv_rect": [0, 0.5, 1, 0.5],
               "enabled": false}]},
            {"name": "label", "components": [
              {"type": "UiText", "text": "提 示", "font_size": 30, "alignment": "upper_right",
               "color": "#ffffff"},
              {"type": "UiButton", "interactable": false}]}]}]},
      {"name": "second"}]})");
    // Roots come back in file order; the check is fatal because both are indexed below.
    ASSERT_EQ(roots.size(), 2u);
    SceneObject* canvas = roots[0];
    EXPECT_EQ(canvas->name(), "canvas");
    EXPECT_EQ(roots[1]->name(), "second");

    const auto* scaler = canvas->get_component<UiCanvasScaler>();
    ASSERT_NE(scaler, nullptr);
    EXPECT_EQ(scaler->reference_resolution, (Vec2{360, 640}));
    // The file says 1 without a decimal point; whole numbers are accepted for float properties.
    EXPECT_EQ(scaler->match_width_or_height, 1.0f);
    EXPECT_EQ(scaler->scale_mode, ScaleMode::constant_pixel_size);

    SceneObject* panel = canvas->find_child("panel");
    ASSERT_NE(panel, nullptr);
    EXPECT_FALSE(panel->active_self());
    const auto* r = panel->get_component<UiRect>();
    EXPECT_EQ(r->anchor_max, (Vec2{1, 0.5f}));
    EXPECT_EQ(r->pivot, (Vec2{0, 1}));
    EXPECT_EQ(r->size_delta, (Vec2{-20, 10}));
    EXPECT_EQ(r->anchored_position(), (Vec2{5, -6}));
    // The file gives two numbers for the scale, and z keeps 1.
    EXPECT_EQ(r->local_scale, (Vec3{2, 3, 1}));
    EXPECT_EQ(panel->get_component<UiAlphaGroup>()->alpha, 0.5f);
    EXPECT_FALSE(panel->get_component<UiAlphaGroup>()->blocks_raycasts);

    const auto* bar = panel->find_child("bar")->get_component<UiImage>();
    ASSERT_NE(bar->sprite, nullptr);
    // A sprite is named after its picture file without the extension.
    EXPECT_EQ(bar->sprite->name, "red");
    EXPECT_EQ(bar->sprite->texture->width(), 4);
    EXPECT_EQ(bar->type, ImageType::filled);
    EXPECT_EQ(bar->fill_method, FillMethod::vertical);
    EXPECT_EQ(bar->fill_amount, 0.25f);
    // Pairs of hex digits are red, green, blue and alpha, divided by 255: 0x40 is 64, giving an
    // alpha of about 0.25.
    EXPECT_EQ(bar->color, (Color{0x10 / 255.0f, 0x20 / 255.0f, 0x30 / 255.0f, 0x40 / 255.0f}));
    EXPECT_FALSE(bar->raycast_target);
    // One picture named twice is read once and shared.
    const auto* raw = panel->find_child("picture")->get_component<UiRawImage>();
    // Compares pointers: the sprite of one component and the raw image of another hold the same
    // texture object.
    EXPECT_EQ(raw->texture, bar->sprite->texture);
    EXPECT_EQ(reads_["red.png"], 1);
    EXPECT_EQ(raw->uv_rect, (Rect{0, 0.5f, 1, 0.5f}));
    // "enabled" was given among the component's own properties, beside texture and uv_rect.
    EXPECT_FALSE(raw->enabled);

    SceneObject* label = panel->find_child("label");
    const auto* text = label->get_component<UiText>();
    EXPECT_EQ(text->text, "提 示");
    EXPECT_EQ(text->font_size, 30);
    EXPECT_EQ(text->alignment, TextAlign::upper_right);
    EXPECT_FALSE(label->get_component<UiButton>()->interactable);

    const auto* h = canvas->get_component<Holder>();
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->self, canvas);
    // The path was taken relative to the canvas, the object that carries the Holder.
    EXPECT_EQ(h->below, panel->find_child("bar"));
    EXPECT_EQ(h->other_root, roots[1]);
    EXPECT_EQ(h->label, text);
}

TEST_F(SceneFileTest, AFaultNamesTheFileAndTheObjectAndLeavesNothing) {
    struct Row {
        const char* text;
        const char* message;
    };
    // Messages are matched as fragments, so a row gives just the part that matters to it. Nested
    // objects are named by their path, as 'a/b', and a nameless one by its parent, since it has no
    // path of its own. Colours need six or eight digits, so "#ffff" is refused.
    const Row rows[] = {
        {"{", "Failed to load scene 'test.scene.json': not JSON: "},
        {R"({"objects": [], "extra": 1})", "scene 'test.scene.json': unknown property 'extra'"},
        {R"({"objects": [{"name": "a", "children": [{"rect": {}}]}]})",
         "an object below 'a' has no \"name\" text"},
        {R"({"objects": [{"name": "a", "children": [{"name": "b", "rect": {"size": [1, 2]}}]}]})",
         "object 'a/b': rect: unknown property 'size'"},
        {R"({"objects": [{"name": "a", "rect": {"pivot": [1]}}]})",
         "object 'a': rect: property 'pivot' needs [x, y]"},
        {R"({"objects": [{"name": "a", "components": [{"type": "UiImage", "colour": "#fff"}]}]})",
         "object 'a': UiImage: unknown property 'colour'"},
        {R"({"objects": [{"name": "a", "components": [{"type": "UiImage", "color": "#ffff"}]}]})",
         "object 'a': UiImage: property 'color' needs a colour \"#rrggbb\" or \"#rrggbbaa\""},
        {R"({"objects": [{"name": "a", "components": [{"type": "UiText", "alignment": "top"}]}]})",
         "object 'a': UiText: property 'alignment' needs one of upper_left, "},
        {R"({"objects": [{"name": "a", "components": [{"type": "UiImage", "sprite": "x.png"}]}]})",
         "object 'a': UiImage: cannot read picture 'x.png': no such file"},
        {R"({"objects": [{"name": "a", "components": [{"type": "Mover"}]}]})",
         "object 'a': Mover: unknown component type"},
        {R"({"objects": [{"name": "a", "components": [{"type": "Holder", "self": "."}]}]})",
         "object 'a': Holder: no property 'below'"},
        {R"({"objects": [{"name": "a", "components": [
            {"type": "Holder", "self": ".", "below": "b/c"}]}]})",
         "object 'a': Holder: property 'below': no object 'b/c'"},
        {R"({"objects": [{"name": "a", "components": [{"type": "Holder", "self": ".",
            "below": ".", "other_root": ".", "label": "."}]}]})",
         "object 'a': Holder: property 'label': 'a' has no UiText"},
        {R"({"objects": [{"name": "a", "components": [{"type": "UiText"}, {"type": "Holder",
            "self": ".", "below": ".", "other_root": "/a", "label": ".", "speed": 3}]}]})",
         "object 'a': Holder: unknown property 'speed'"},
    };
    // Only the file's own objects go when it fails.
    scene_.create("before");
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        try {
            load(row.text);
            // Does not throw, so a scene that loads by mistake is reported and the remaining rows
            // still run.
            ADD_FAILURE() << "loaded";
        } catch (const SceneFileError& e) {
            EXPECT_THAT(e.what(), HasSubstr(row.message));
        }
        // The root made before the loop is the one that may remain. Checked after every row, this
        // catches objects left over from a load that failed halfway, for instance at a component
        // of an object already created.
        EXPECT_EQ(scene_.root_count(), 1u);
    }
}

// Deep files once took time cubic in their depth (400 KB: 46 s) and overflowed the stack at 32,000
// levels; the bound is generous, far below what that took.
TEST_F(SceneFileTest, DeepAndWideFilesLoadInTimeLinearInTheirSize) {
    struct Row {
        const char* name;
        std::string text;
        // Serves both outcomes: a scene that loads must match this count, so a row with 0 fails if
        // it loads, and one that is refused must have 0.
        size_t objects;  // built; 0 when refused for its depth
    };
    // The limit counts levels of JSON, not of objects. The outer object and its array take 2, each
    // parent takes 2 more for itself and its "children" array, and the deepest object at least 1.
    // So 32 levels need at least 2 + 31 * 2 + 1 = 65, one too many, while 31 can do with 63.
    const Row rows[] = {
        {"31 levels, the deepest that 64 levels of JSON hold", test::deep_scene(31), 31},
        {"32 levels", test::deep_scene(32), 0},
        {"15,400 levels (400 KB)", test::deep_scene(15400), 0},
        {"32,000 levels", test::deep_scene(32000), 0},
        {"30,000 children of one root (530 KB)", test::wide_scene(30000), 30001},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        // A steady clock, so a change of the system time cannot upset the measurement.
        const auto start = std::chrono::steady_clock::now();
        try {
            const std::vector<SceneObject*> roots = load(r.text);
            ASSERT_EQ(roots.size(), 1u);
            size_t objects = 0;
            const SceneObject* last = nullptr;
            // Walks the tree with a list of its own instead of recursion, so the test adds no
            // stack depth. In a chain the object popped last is the deepest one, which the path
            // check below relies on.
            for (std::vector<const SceneObject*> todo{roots[0]}; !todo.empty();) {
                last = todo.back();
                todo.pop_back();
                ++objects;
                for (size_t i = 0; i < last->child_count(); ++i) todo.push_back(last->child(i));
            }
            EXPECT_EQ(objects, r.objects);
            if (r.objects == 31) {
                std::string path = "a";
                // Thirty steps added to the first "a" give the 31 names of the full path.
                for (int i = 1; i < 31; ++i) path += "/a";
                EXPECT_EQ(last->path(), path);
            }
            // Empties the scene for the next row, and puts the cost of destroying a large tree
            // inside the measured time.
            roots[0]->destroy();
        } catch (const SceneFileError& e) {
            // Reached for a refusal; a row that should have loaded shows the message it failed
            // with.
            EXPECT_EQ(r.objects, 0u) << e.what();
            EXPECT_THAT(e.what(), HasSubstr("Failed to load scene 'test.scene.json': not JSON: "));
            EXPECT_THAT(e.what(), HasSubstr("nesting deeper than 64 levels"));
        }
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    }
}

}  // namespace
}  // namespace dlaunch::engine
