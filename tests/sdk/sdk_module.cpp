// A game module built by tests/sdk/sdk_test.cmake against the installed SDK alone: only the
// installed headers on its include path, linked against the installed libraries with every
// symbol resolved (-z defs). It calls into each part of the API that a game uses, so a class or
// function of the SDK left hidden fails the link with its name. It is built, not run.
#include <memory>
#include <stdexcept>
#include <string>

#include "boot/dlaunch.h"
#include "config/e_ini.h"
#include "config/ejson.h"
#include "engine/app.h"
#include "engine/asset_archive.h"
#include "engine/clock.h"
#include "engine/console.h"
#include "engine/files.h"
#include "engine/key_value_store.h"
#include "engine/main_queue.h"
#include "engine/module_api.h"
#include "engine/ref.h"
#include "engine/resources.h"
#include "engine/scene.h"
#include "engine/texture.h"
#include "engine/ui_alpha_group.h"
#include "engine/ui_button.h"
#include "engine/ui_image.h"
#include "engine/ui_rect.h"
#include "engine/ui_text.h"
#include "engine/worker_pool.h"
#include "io/ufile.h"
#include "io/ufile_item.h"
#include "net/image_cdn.h"
#include "net/sys_www.h"
#include "net/sys_www_plugins.h"
#include "net/ufile_group.h"
#include "runtime/bevent.h"
#include "runtime/bpool.h"
#include "runtime/e_api.h"
#include "runtime/e_runtime.h"
#include "runtime/e_task.h"
#include "ui/eui_adapter.h"
#include "util/byte_array.h"
#include "util/codec_error.h"
#include "util/eutil.h"

namespace {

using namespace dlaunch;

struct Bullet {
    int damage = 0;
};

// A component of the game's own: its vtable and typeinfo refer to the engine's Component.
class Spinner : public engine::Component {
  protected:
    void update() override { angle += 1; }

  public:
    float angle = 0;
};

engine::Ref<Spinner> spinner;
Bpool<Bullet> bullets;

void on_frame() {
    bullets.free(bullets.alloc());
    E_task::addLater(Action([] { Eutil::log("later"); }));
}

void start_game() {
    // The engine: scene, components, UI, textures, clock, console, files, stores, workers.
    engine::SceneObject* stage = engine::Scene::current().create("sdk_stage");
    stage->add_component<engine::UiRect>()->set_local_position({1, 2});
    stage->add_child("label")->add_component<engine::UiText>()->text = "sdk";
    stage->add_component<engine::UiAlphaGroup>();
    stage->add_child("button")->add_component<engine::UiButton>()->add_listener(
        Action([] { E_api::exitApp(); }));
    spinner = stage->add_component<Spinner>();
    if (stage->get_component<engine::UiImage>() == nullptr) engine::Console::info("no image");
    std::shared_ptr<engine::Texture> tex = engine::Texture::create(4, 4);
    engine::Console::warning(std::to_string(tex->width()) + " at " +
                             std::to_string(engine::clock().local_ms()) + " on " +
                             std::to_string(engine::App::screen_width()));
    try {
        engine::files().read(engine::App::persistent_data_path() + "missing");
    } catch (const engine::FileError& e) {
        engine::Console::error(e.what());
    }
    engine::KeyValueStore::shared().set("sdk", engine::KeyValueStore::shared().get("sdk", "1"));
    engine::WorkerPool::shared().submit([] {}, [] { engine::MainQueue::shared().post([] {}); });
    if (auto asset = engine::Resources::load("ui/logo")) engine::Console::info(asset->name);

    // The service facades: API, events, tasks, files, downloads, texture cache, codecs, JSON.
    E_api::try_init(Rtn_int([] { return 1; }));
    E_api::event_add(E_api::const_init, Rtn_int([] { return 1; }));
    E_api::onUpdate = &on_frame;
    E_api::markHealthy();
    Bevent bus;
    bus.add(7, Rtn_int([] { return 1; }));
    bus.call(7);
    E_task::addUpdate(Action(&on_frame));
    if (E_api::loader)
        E_api::loader->load(E_ini::cdn_pf.value_or("") + "news.json",
                            Fn_www_getData([](C_wwwData& d) { Eutil::log(d.url, d.errcode); }));
    SysWWW_plugins::inst.downloadTexture(
        "http://example.invalid/a.png", "a",
        Fn_www_getCustom([](const std::shared_ptr<C_wwwCustom>& c) { Eutil::log(c->url); }),
        nullptr);
    auto group = std::make_shared<UfileGroup>();
    group->addFile(std::make_shared<Ufile_item>("a.bin", "0123", 4));
    Ufile::WriteAllText(E_ini::rootUser + "sdk.txt", Ejson::parse(R"({"a": 1})").dump());
    if (Ufile::Exists(E_ini::rootUser + "sdk.txt")) Ufile::Delete(E_ini::rootUser + "sdk.txt");
    ByteArray b;
    b.writeUTF("sdk");
    b.writeInt(42);
    try {
        Bytes packed = Eutil::byte_encode(Eutil::compress(b.getBytes()));
        Eutil::log2file("packed ", Eutil::md5_bytes(packed), " ", Eutil::base64("sdk"));
        Eutil::decompress(packed);
    } catch (const CodecError& e) {
        Eutil::logError("codec: ", e);
    }
    if (Dlaunch* d = Dlaunch::inst) {
        if (stage->get_component<Image_cdn>() == nullptr) {
            Image_cdn* view = d->object()->add_component<Image_cdn>();
            view->uname = "logo";
        }
        Dlaunch::stopSplash(1);
    }
    if (E_api::uiAdapter) E_api::uiAdapter->update();
    if (E_api::runtime) engine::Console::info(E_api::runtime->describe());
}

}  // namespace

DLAUNCH_ASSEMBLY("Assembly-CSharp",
                 DLAUNCH_CLASS("Main", DLAUNCH_STATIC_METHOD("startGameHotFix", &start_game)))
