/*
 * Builds the launch scene from each of its sources and checks which one was used: the files in the
 * packaged assets folder, the same files inside an Android package, or the built-in copies when
 * nothing is packaged. A small scene written as JSON serves as the packaged one, and damaged
 * variants of it check the error texts. The scene, the platform and the asset paths are global
 * state, so tests clear the scene between builds and reset the platform at the end.
 */
#include "boot/launch_scene.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "boot/dlaunch.h"
#include "engine/app.h"
#include "engine/files.h"
#include "engine/texture.h"
#include "engine/ui_image.h"
#include "support/pictures.h"
#include "support/test_env.h"
#include "support/zip_package.h"

namespace dlaunch {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;

// The smallest launch scene: the launch component's references and the named children.
json small_scene() {
    auto label = [](const char* name) {
        // The JSON library reads a list of name and value pairs as an object. The inner braces
        // therefore make one object with a `type`, and the extra pair around them makes an array
        // with that object as its only element.
        return json{{"name", name}, {"components", {{{"type", "UiText"}}}}};
    };
    auto button = [&](const char* name) {
        return json{{"name", name},
                    {"components", {{{"type", "UiButton"}}}},
                    {"children", {label("Text")}}};
    };
    // This text tells the packaged scene from the built-in one, so it must differ from the
    // built-in tip.
    json tip = label("loadtip");
    tip["components"][0]["text"] = "from the package";
    // The order of the children matters, because the failure rows below address them by index:
    // `btns` is number 3, and in it `wait` is number 1.
    const json board = {{"name", "board"},
                        {"children",
                         {{{"name", "head"}, {"children", {label("title")}}},
                          label("tip"),
                          label("content"),
                          {{"name", "btns"}, {"children", {button("exit"), button("wait")}}}}}};
    const json s = {
        {"name", "s"},
        {"components", {{{"type", "UiAlphaGroup"}}}},
        {"children",
         {{{"name", "splash"},
           {"children",
            {{{"name", "prog"},
              {"children",
               {{{"name", "fill"}, {"components", {{{"type", "UiImage"}, {"sprite", "fill.png"}}}}},
                tip}}}}}},
          {{"name", "errWin"}, {"children", {board}}}}}};
    // Each reference is a path from the object that carries the component, with "." for that
    // object itself. `prog` points at the `fill` image, not at the object named `prog`.
    const json dlaunch = {{"type", "Dlaunch"},
                          {"stage", "."},
                          {"s", "s"},
                          {"cg", "s"},
                          {"prog", "s/splash/prog/fill"},
                          {"errWin", "s/errWin"},
                          {"err_txt_tip", "s/errWin/board/tip"},
                          {"err_txt_content", "s/errWin/board/content"}};
    json root = {
        {"name", "launch"}, {"rect", json::object()}, {"components", {dlaunch}}, {"children", {s}}};
    // Every object is UI.
    std::function<void(json&)> rects = [&](json& o) {
        // Gives the object and, by recursion, all objects below it an empty `rect`, which saves
        // writing one in each literal above.
        o["rect"] = json::object();
        if (o.contains("children"))
            for (json& c : o["children"]) rects(c);
    };
    rects(root);
    return {{"objects", {root}}};
}

class LaunchSceneTest : public test::TestEnv {
  protected:
    void SetUp() override {
        TestEnv::SetUp();
        engine::App::set_data_path(dir() + "app");
        engine::App::set_streaming_assets_path(dir() + "assets");
    }
    void TearDown() override {
        // The platform outlives the test, so without this reset the Android setting would reach
        // the tests that run afterwards.
        engine::App::set_platform(engine::Platform::other);
        TestEnv::TearDown();
    }

    std::string scene_file() const { return path("assets/launch/launch.scene.json"); }
    // Writes the scene and the picture it names side by side, since pictures are looked up in the
    // scene's folder. The picture is 3 pixels wide, which the tests use to recognise it.
    void write_scene(const json& scene) {
        test::write_file(scene_file(), scene.dump());
        const auto png = test::png_bytes(3, 1, {1, 2, 3, 255});
        test::write_file(path("assets/launch/fill.png"), std::string(png.begin(), png.end()));
    }
    static std::string tip_of(const Dlaunch* d) {
        return d->object()
            ->transform_find("s/splash/prog/loadtip")
            ->get_component<engine::UiText>()
            ->text;
    }
};

TEST_F(LaunchSceneTest, ThePackagedSceneFileReplacesTheBuiltInOne) {
    // Without one, the built-in scene.
    EXPECT_NE(LaunchScene::build()->object()->transform_find("s/splash"), nullptr);
    // Empties the scene, so that objects of one build do not mix with those of the next.
    engine::Scene::current().destroy_all();

    write_scene(small_scene());
    const Dlaunch* d = LaunchScene::build();
    EXPECT_EQ(tip_of(d), "from the package");
    ASSERT_NE(d->prog, nullptr);
    const auto* fill = d->prog->object()->get_component<engine::UiImage>();
    EXPECT_EQ(fill->sprite->texture->width(), 3);
    EXPECT_EQ(d->err_txt_content->object()->name(), "content");
    engine::Scene::current().destroy_all();

    // On Android the packaged assets are the package's assets/ folder.
    const auto png = test::png_bytes(5, 1, {1, 2, 3, 255});
    test::write_zip(path("app.zip"),
                    {{"assets/launch/launch.scene.json", small_scene().dump()},
                     {"assets/launch/fill.png", std::string(png.begin(), png.end())}});
    engine::App::set_platform(engine::Platform::android_player);
    // The data path now names the package itself. The loose files from before are still in the
    // assets folder, so a width of 5 instead of 3 proves that the picture came out of the package.
    engine::App::set_data_path(path("app.zip"));
    d = LaunchScene::build();
    EXPECT_EQ(tip_of(d), "from the package");
    EXPECT_EQ(d->prog->object()->get_component<engine::UiImage>()->sprite->texture->width(), 5);
}

TEST_F(LaunchSceneTest, APackagedSceneThatCannotBeBuiltNamesTheFileAndWhatIsWrong) {
    struct Row {
        const char* name;
        std::function<void(json&)> edit;
        std::string message;
    };
    // Points at the object `s`, the only child of the root. From there child 0 is `splash` and
    // child 1 is `errWin`, and each `/` goes one step deeper.
    const json::json_pointer s("/objects/0/children/0");
    const Row rows[] = {
        {"no wait button",
         [&](json& j) {
             j[s / "children" / 1 / "children" / 0 / "children" / 3 / "children"].erase(1);
         },
         "no button 'board/btns/wait' below 'launch/s/errWin'"},
        {"no loading tip",
         [&](json& j) { j[s / "children" / 0 / "children" / 0 / "children"].erase(1); },
         "no text label 's/splash/prog/loadtip' below 'launch'"},
        {"a reference to nothing",
         [](json& j) { j["/objects/0/components/0/cg"_json_pointer] = "s/splash/none"; },
         "object 'launch': Dlaunch: property 'cg': no object 's/splash/none'"},
        {"a picture outside the folder",
         [&](json& j) {
             j[s / "children" / 0 / "children" / 0 / "children" / 0 / "components" / 0 / "sprite"] =
                 "../secret.png";
         },
         "cannot read picture '../secret.png': the name leaves the scene's folder"},
        {"a missing picture",
         [&](json& j) {
             j[s / "children" / 0 / "children" / 0 / "children" / 0 / "components" / 0 / "sprite"] =
                 "gone.png";
         },
         "cannot read picture 'gone.png': no such file '"},
        {"no launch component",
         [](json& j) { j["/objects/0/components"_json_pointer] = json::array(); },
         "no object has the launch component (type \"Dlaunch\")"},
    };
    // Puts a file where "../secret.png" leads, so the refusal must come from the name and cannot
    // be a missing file.
    test::write_file(path("assets/secret.png"), "");
    // The number of roots must be the same after each failure, so a build that throws may not
    // leave a half-made scene behind.
    const size_t roots = engine::Scene::current().root_count();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // A fresh copy for each row, so that each scene has exactly one fault.
        json scene = small_scene();
        row.edit(scene);
        write_scene(scene);
        try {
            LaunchScene::build();
            ADD_FAILURE() << "built";
        } catch (const engine::SceneFileError& e) {
            // The message has to name the scene file as well as the cause, even when the fault
            // lies in a picture.
            EXPECT_THAT(e.what(), HasSubstr("Failed to load scene '" + scene_file() + "': "));
            EXPECT_THAT(e.what(), HasSubstr(row.message));
        }
        EXPECT_EQ(engine::Scene::current().root_count(), roots);
    }
}

TEST_F(LaunchSceneTest, TheBuiltInFilesAreTheSceneFileAndEveryPictureItNames) {
    const auto text = LaunchScene::builtin_file("launch.scene.json");
    ASSERT_FALSE(text.empty());
    const json scene = json::parse(text.begin(), text.end());
    std::vector<std::string> pictures;
    // Walks the object tree and notes each picture a component names. The `contains` check is
    // needed because indexing a constant JSON object with a missing key is undefined.
    std::function<void(const json&)> collect = [&](const json& o) {
        for (const json& c : o.value("components", json::array()))
            for (const char* key : {"sprite", "texture"})
                if (c.contains(key)) pictures.push_back(c[key]);
        for (const json& child : o.value("children", json::array())) collect(child);
    };
    for (const json& o : scene["objects"]) collect(o);
    // Counts references, not distinct files, so a picture named twice counts twice.
    EXPECT_EQ(pictures.size(), 6u);
    for (const std::string& name : pictures) {
        SCOPED_TRACE(name);
        const auto bytes = LaunchScene::builtin_file(name);
        // Starts at one pixel, so a greater width afterwards shows that the bytes really replaced
        // the picture.
        auto t = engine::Texture::create(1, 1);
        EXPECT_TRUE(t->load_image(bytes)) << engine::Texture::last_error();
        EXPECT_GT(t->width(), 1);
    }
    // An unknown name gives an empty result instead of an exception. Names are relative to the
    // scene's folder, so the same file with "launch/" in front is unknown too.
    EXPECT_TRUE(LaunchScene::builtin_file("gone.png").empty());
    EXPECT_TRUE(LaunchScene::builtin_file("").empty());
    EXPECT_TRUE(LaunchScene::builtin_file("launch/launch.scene.json").empty());
}

}  // namespace
}  // namespace dlaunch
