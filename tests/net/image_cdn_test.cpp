// The remote image view over the texture cache, a loopback server and the virtual clock: how it
// turns a name into a path and an address, what it shows while loading and after, how it sizes
// the picture and when it lets go of the cache entry.
#include "net/image_cdn.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/asset_archive.h"
#include "engine/scene.h"
#include "engine/ui_rect.h"
#include "net/picture_env.h"

namespace dlaunch {
namespace {

using engine::UiImage;
using engine::UiRect;
using engine::Vec2;
using test::png;
using ::testing::IsEmpty;

// Fixture for the view tests: it adds a fixed design size, a content root on the test server and a
// ready-made view to the picture environment. Tests set up files, replies and view fields first,
// then run frames and look at the view and the cache.
class ViewTest : public test::PictureEnv {
  protected:
    void SetUp() override {
        PictureEnv::SetUp();
        // The sizing tests take their expected numbers from this 720 x 1280 design size, so a
        // change here changes those tables.
        E_api::design_w = 720;
        E_api::design_h = 1280;
        cdn_ = server_.url("/android/");
    }
    void TearDown() override {
        // The hook is static state and may hold a lambda that captured a test's local variable by
        // reference. Cleared here, it cannot be called by a later test after that variable is
        // gone.
        E_api::update_size = nullptr;
        PictureEnv::TearDown();
    }

    // The environment is complete with the content root cdn_.
    void complete_init() {
        // The root must be in place before the call: a view that already exists builds its address
        // anew during _initComplete.
        E_ini::cdn_pf = cdn_;
        E_api::_initComplete();
    }

    // A view of `uname` on an object with a 100 x 50 rectangle and a progress child; with
    // raw_image, the object carries the raw image the view finds.
    Image_cdn* make_view(const std::string& uname, bool raw_image = true) {
        // The view is returned before it has loaded anything, as its name is set only after
        // add_component. Tests can therefore still change its image or sizeType before the first
        // frame().
        engine::SceneObject* o = engine::Scene::current().create("view");
        o->add_component<UiRect>()->size_delta = {100, 50};
        if (raw_image) o->add_component<engine::UiRawImage>();
        engine::SceneObject* p = o->add_child("prog");
        prog_rect_ = p->add_component<UiRect>();
        auto* v = o->add_component<Image_cdn>();
        v->uname = uname;
        v->prog_img = p->add_component<UiImage>();
        return v;
    }
    static Vec2 size_of(const Image_cdn& v) {
        return v.object()->get_component<UiRect>()->size_delta;
    }
    // Progress is shown or hidden through the active state of its object, not through the image's
    // enabled flag.
    bool progress_shown(const Image_cdn& v) const { return v.prog_img->object()->active_self(); }

    std::string cdn_;
    // Belongs to the view made last: each make_view overwrites it.
    UiRect* prog_rect_ = nullptr;
};

// A bare name gets the folder _ads/ and the ending .png; a name with a folder keeps it and gets
// only the ending, and a name with an ending keeps that. A full address is used unchanged and
// leaves the path empty.
TEST_F(ViewTest, NamesBecomePathsUnderTheContentRoot) {
    complete_init();
    E_ini::img_dict["blank"] = "";
    const std::string full = server_.url("/elsewhere/y.png");
    const struct {
        std::string uname, path, url;
    } rows[] = {
        {"logo", "_ads/logo.png", cdn_ + "_ads/logo.png"},
        {"ui/btn", "ui/btn.png", cdn_ + "ui/btn.png"},
        {"pic.jpg", "_ads/pic.jpg", cdn_ + "_ads/pic.jpg"},
        {"splash", "_ads/splash.png", cdn_ + "_ads/splash.png"},  // from the picture table
        {"blank", "_ads/blank.png", cdn_ + "_ads/blank.png"},     // an empty table entry
        {full, "", full},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.uname);
        Image_cdn* v = make_view(row.uname);
        // Called directly, without a frame, because only the names and the cache entry matter
        // here; no picture has to arrive. The entry is keyed by the full address.
        v->_load();
        EXPECT_EQ(v->path, row.path);
        EXPECT_EQ(v->url, row.url);
        ASSERT_EQ(cache()._db.count(row.url), 1u);
        if (!row.path.empty()) {
            EXPECT_EQ(cache()._db.at(row.url)->_name, row.path);
        }
    }
}

TEST_F(ViewTest, ASecondLoadOnceTheServiceLayerHasStartedUsesTheFinalContentRoot) {
    // Only the final address has a picture, 6 wide, so the width checked below shows which of the
    // two requests the view took.
    server_.set_body("/android/_ads/logo.png", png(6, 3));
    // Set without _initComplete, so the first frame loads from a root that is not yet final.
    E_ini::cdn_pf = server_.url("/early/");
    Image_cdn* v = make_view("logo");
    frame();
    EXPECT_EQ(v->url, server_.url("/early/_ads/logo.png"));

    complete_init();
    // No frame lies between complete_init and this check: the new address is there as soon as the
    // call returns.
    EXPECT_EQ(v->url, cdn_ + "_ads/logo.png");
    ASSERT_TRUE(frames_until_idle());
    ASSERT_TRUE(v->img->enabled);
    EXPECT_EQ(v->img->texture->width(), 6);
    // The early address failed and completed its entry with the placeholder, which the view
    // ignored: the last request wins.
    ASSERT_EQ(cache()._db.count(server_.url("/early/_ads/logo.png")), 1u);
    EXPECT_NE(cache()._db.at(server_.url("/early/_ads/logo.png"))->texture, v->img->texture);
}

TEST_F(ViewTest, AViewWhoseImageHasATextureInTheSceneLoadsNothing) {
    complete_init();
    Image_cdn* v = make_view("logo");
    auto scene_texture = engine::Texture::create(8, 8);
    // Must be set before the first frame, which is when the view would otherwise start its load.
    // An address that stays unset and an empty cache show that no request was made.
    v->object()->get_component<engine::UiRawImage>()->texture = scene_texture;
    frame();

    EXPECT_EQ(v->img->texture, scene_texture);
    EXPECT_TRUE(v->img->enabled);
    EXPECT_FALSE(v->url.has_value());
    EXPECT_THAT(cache()._db, IsEmpty());
}

TEST_F(ViewTest, ProgressIsShownFromTheFirstReportAndHiddenWhenThePictureArrives) {
    complete_init();
    test::Reply slow;
    slow.body = png(64, 64);
    // The reply has to arrive in pieces: the test needs to catch a frame with progress strictly
    // between 0 and 1 before the picture is complete.
    slow.fault = test::Fault::drip;
    server_.set("/android/_ads/slow.png", slow);
    Image_cdn* v = make_view("slow", false);
    frame();
    // The raw image is added, hidden until the picture is there; so is the progress.
    ASSERT_TRUE(v->img);
    EXPECT_EQ(v->object()->get_component<engine::UiRawImage>(), v->img.get());
    EXPECT_FALSE(v->img->enabled);
    EXPECT_FALSE(progress_shown(*v));

    ASSERT_TRUE(frames_until([&] { return progress_shown(*v); }));
    EXPECT_GT(prog_rect_->local_scale.x, 0);
    EXPECT_LT(prog_rect_->local_scale.x, 1);
    EXPECT_FALSE(v->img->enabled);

    ASSERT_TRUE(frames_until([&] { return v->img->enabled; }));
    EXPECT_FALSE(progress_shown(*v));
    EXPECT_EQ(v->img->texture->width(), 64);
    ASSERT_NE(v->custom, nullptr);
    // The view shares the cache's own entry. The entry's user list holds a weak reference to the
    // scene object, not to the view component.
    EXPECT_EQ(v->custom, cache()._db.at(*v->url));
    ASSERT_EQ(v->custom->_ref.size(), 1u);
    EXPECT_EQ(v->custom->_ref[0].lock().get(), v->object());
}

// A filled image with a sprite takes the progress as fill_amount 0.4 and keeps its x scale of 1.
// The other two rows keep the fill at 1 and get the x scale 0.4 instead.
TEST_F(ViewTest, ProgressFillsAFilledImageWithASpriteAndScalesAnythingElse) {
    const struct {
        const char* what;
        bool sprite;
        engine::ImageType type;
        float fill, scale_x;
    } rows[] = {
        {"filled sprite", true, engine::ImageType::filled, 0.4f, 1},
        {"filled, no sprite", false, engine::ImageType::filled, 1, 0.4f},
        {"simple sprite", true, engine::ImageType::simple, 1, 0.4f},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        engine::SceneObject* o = engine::Scene::current().create("prog");
        auto* rt = o->add_component<UiRect>();
        // Three different values, so that a change to y or z would be noticed; only x may move.
        rt->local_scale = {1, 2, 3};
        auto* g = o->add_component<UiImage>();
        if (row.sprite) g->sprite = std::make_shared<engine::Sprite>();
        g->type = row.type;
        // Starts hidden, since setProgress is also expected to show the object.
        o->set_active(false);

        Image_cdn::setProgress(g, 0.4f);
        EXPECT_TRUE(o->active_self());
        EXPECT_FLOAT_EQ(g->fill_amount, row.fill);
        EXPECT_FLOAT_EQ(rt->local_scale.x, row.scale_x);
        EXPECT_FLOAT_EQ(rt->local_scale.y, 2);
        EXPECT_FLOAT_EQ(rt->local_scale.z, 3);
    }
}

// The picture is 400 x 200 on a 720 x 1280 design. Width mode gives 720 x (720 * 200 / 400) = 720
// x 360, height mode (1280 * 400 / 200) x 1280 = 2560 x 1280, and auto_ takes the full design
// size. Mode none keeps the 100 x 50 of make_view.
TEST_F(ViewTest, APictureIsSizedByTheModeNowAndOnceMoreASecondLater) {
    const struct {
        enumSizeMatchType type;
        Vec2 size;
    } rows[] = {
        {enumSizeMatchType::none, {100, 50}},      {enumSizeMatchType::nativeSize, {400, 200}},
        {enumSizeMatchType::auto_, {720, 1280}},   {enumSizeMatchType::width, {720, 360}},
        {enumSizeMatchType::height, {2560, 1280}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(static_cast<int>(row.type));
        Image_cdn* v = make_view("");
        // Assigned by hand because no frame has run, so the view has not yet looked for its image
        // when setTexture needs it.
        v->img = v->object()->get_component<engine::UiRawImage>();
        v->sizeType = row.type;
        v->setTexture(engine::Texture::create(400, 200));
        EXPECT_TRUE(v->img->enabled);
        EXPECT_EQ(size_of(*v).x, row.size.x);
        EXPECT_EQ(size_of(*v).y, row.size.y);
    }

    Image_cdn* v = make_view("");
    v->img = v->object()->get_component<engine::UiRawImage>();
    v->sizeType = enumSizeMatchType::width;
    const int64_t set_at = clock_->local_ms();
    v->setTexture(engine::Texture::create(400, 200));
    v->object()->get_component<UiRect>()->size_delta = {1, 1};  // a layout pass undoes it
    // One millisecond short of the second pass, so the 1 x 1 size must survive this frame; at 1000
    // ms the next frame brings back 720 x 360.
    clock_->set(set_at + 999);
    engine::FrameLoop::shared().frame();
    EXPECT_EQ(size_of(*v).x, 1);
    clock_->set(set_at + 1000);
    engine::FrameLoop::shared().frame();
    EXPECT_EQ(size_of(*v).x, 720);
    EXPECT_EQ(size_of(*v).y, 360);
}

// The hook is called once, with the rectangle already at the native 400 x 200 and the mode as a
// number, 3 for width. This hook changes nothing, so a final width of 400 rather than 720 shows
// that the view left the mode to it.
TEST_F(ViewTest, TheGamesSizingHookTakesOverFromTheNativeSize) {
    std::vector<std::pair<Vec2, int32_t>> calls;
    E_api::update_size = [&](UiRect* rt, int32_t t) { calls.push_back({rt->size_delta, t}); };
    Image_cdn* v = make_view("");
    v->img = v->object()->get_component<engine::UiRawImage>();
    v->sizeType = enumSizeMatchType::width;
    v->setTexture(engine::Texture::create(400, 200));

    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].first.x, 400);
    EXPECT_EQ(calls[0].first.y, 200);
    EXPECT_EQ(calls[0].second, 3);
    EXPECT_EQ(size_of(*v).x, 400);
}

TEST_F(ViewTest, LoadOfTheShownAddressDoesNothingAndAnythingElseClearsFirst) {
    complete_init();
    // With the picture in a local file, one frame is enough to show it; no server reply is set up.
    test::write_file(base("_ads/logo.png"), png(6, 3));
    Image_cdn* v = make_view("logo");
    frame();
    ASSERT_TRUE(v->img->enabled);
    const auto shown = v->img->texture;

    v->load(cdn_ + "_ads/logo.png");
    EXPECT_TRUE(v->img->enabled);
    EXPECT_EQ(v->img->texture, shown);
    EXPECT_EQ(v->uname, "logo");
    EXPECT_EQ(cache()._db.size(), 1u);

    // The old picture must be gone as soon as the call returns, before a frame runs. The argument
    // is a name, so it goes through the same path rules as uname.
    v->load_url2("other");
    EXPECT_FALSE(v->img->enabled);
    EXPECT_EQ(v->img->texture, nullptr);
    EXPECT_EQ(v->url, cdn_ + "_ads/other.png");
}

TEST_F(ViewTest, WithoutADecodedPictureTheViewShowsTheErrorTextureOrThePlaceholder) {
    complete_init();
    E_api::tex_err = engine::Texture::plain_red();
    // The archive does contain a picture, but a text asset stands before it, and the view is
    // expected to show the error texture all the same.
    test::write_file(base("_ads/pack.ab"),
                     test::text_of(engine::AssetArchive::write(
                         {{"note", engine::AssetKind::text, {'x'}},
                          {"pic", engine::AssetKind::texture, test::png_bytes(6, 3, {})}})));
    server_.set_status("/android/_ads/missing.png", 404);
    const struct {
        const char* uname;
        bool error_texture;
        int width;
    } rows[] = {
        {"pack.ab", true, 4},  // an archive that holds no texture first
        {"missing", false, 2},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.uname);
        Image_cdn* v = make_view(row.uname);
        v->sizeType = enumSizeMatchType::nativeSize;
        frame();
        ASSERT_TRUE(frames_until([&] { return v->img->enabled; }));
        EXPECT_EQ(v->img->texture == E_api::tex_err, row.error_texture);
        EXPECT_EQ(v->img->texture->width(), row.width);
        EXPECT_EQ(size_of(*v).x, row.width);
    }
}

TEST_F(ViewTest, ADestroyedViewLetsGoOfItsEntry) {
    complete_init();
    test::write_file(base("_ads/logo.png"), png(6, 3));
    Image_cdn* v = make_view("logo");
    frame();
    // The test's own reference keeps the entry readable after the view is destroyed and v may no
    // longer be used.
    const std::shared_ptr<C_wwwCustom> e = v->custom;
    ASSERT_NE(e, nullptr);
    ASSERT_EQ(e->_ref.size(), 1u);

    // The object stays: only the view's own release can remove it from the users.
    v->destroy();
    EXPECT_THAT(e->_ref, IsEmpty());
}

TEST_F(ViewTest, AViewDestroyedWhileItsPictureDownloadsIsNotCalledBack) {
    complete_init();
    test::Reply slow;
    slow.body = png(64, 64);
    slow.fault = test::Fault::drip;
    server_.set("/android/_ads/slow.png", slow);
    Image_cdn* v = make_view("slow");
    frame();
    // Copied while the view still exists; the entry is looked up by this address after the object
    // is destroyed.
    const std::string url = *v->url;
    v->object()->destroy();

    // The download runs to its end without the view: the entry completes and stays in the cache,
    // with no user left in its list.
    ASSERT_TRUE(frames_until_idle());
    const std::shared_ptr<C_wwwCustom> e = cache()._db.at(url);
    EXPECT_TRUE(e->isComplete);
    EXPECT_THAT(e->_ref, IsEmpty());
}

}  // namespace
}  // namespace dlaunch
