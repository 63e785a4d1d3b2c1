// E_api's start-up: init, the console hook, the log rotation, the host object, and the two
// hooks that init leaves for the downloaded game (getSaveBytes, file_writeBytesAsync).
#include <string>

#include "config/e_debug.h"
#include "config/e_ini.h"
#include "engine/app.h"
#include "engine/console.h"
#include "engine/frame_loop.h"
#include "engine/scene.h"
#include "engine/texture.h"
#include "io/ufile.h"
#include "net/sys_www.h"
#include "runtime/bevent.h"
#include "runtime/e_api.h"
#include "runtime/e_runtime.h"
#include "util/eutil.h"

namespace dlaunch {

namespace {

constexpr const char* kHostName = "__runtime";

// Uncaught failures reach the console as exceptions; only those go to the log file. The error
// lines that log2fileErr itself sends to the console are of the error kind, so they never come
// back here.
void on_console_message(const std::string& text, const std::string& stack, engine::LogKind kind) {
    if (kind == engine::LogKind::exception) Eutil::log2fileErr(text, stack);
}

// The previous run's log becomes logFile + "_prev" and an empty log file is left; without a log
// there is nothing to keep and nothing is created. Move replaces an existing "_prev" in one
// step, so a failed move still leaves the older generation in place, and the last run's log
// is then appended to rather than emptied. A log that cannot rotate must not stop the game: the
// failure is an error record.
void rotate_log() {
    const std::string& log = Eutil::logFile;
    try {
        if (!Ufile::Exists(log)) return;
        Ufile::Move(log, log + "_prev");
        Ufile::WriteAllText(log, "");
    } catch (const std::exception& e) {
        Eutil::log2fileErr("[init] the log file was not rotated:", e);
    }
}

// Without the overrides the game still runs on the host settings; the failure is a record.
void load_debug_overrides() {
    try {
        E_debug::init();
    } catch (const std::exception& e) {
        Eutil::log2fileErr("[init] the debug overrides were not read:", e);
    }
}

// A copy for asset archives (and, without an archive ending, for names without an extension),
// so the caller may keep the input; every other file is stored as it is.
BytesRef default_save_bytes(const std::string& path, const BytesRef& b) {
    if (!b) return b;
    const std::string& ext = E_ini::ext_ab;
    const bool copy = ext.empty() ? path.find('.') == std::string::npos : path.ends_with(ext);
    if (!copy) return b;
    return std::make_shared<Bytes>(Eutil::byte_copy(*b, 0));
}

}  // namespace

Fn_bytes E_api::getSaveBytes = &default_save_bytes;

void E_api::init() {
    if (_state > 0) return;
    _state = 1;
    timeStart = timeNow = Eutil::getCurrentMS();
    eventG = std::make_shared<Bevent>();
    if (!tex_err) tex_err = engine::Texture::plain_red();
    E_ini::_init();
    Eutil::setCD_key_g(Eutil::default_key(), Eutil::default_civ());
    Eutil::logFile = E_ini::rootUser + "app.log";
    engine::Console::add_hook(engine::ConsoleHook(&on_console_message));

    // An editor tool outside a running game gets the roots, the keys and the log file only.
    if (!engine::App::is_playing()) return;

    rotate_log();

    engine::Scene& scene = engine::Scene::current();
    engine::SceneObject* host = scene.find(kHostName);
    if (!host) host = scene.create(kHostName);
    host->set_survive_scene_change();
    runtime = instScript<E_runtime>(host);
    loader = instScript<SysWWW>(host);

    engine::FrameLoop& loop = engine::FrameLoop::shared();
    loop.set_run_in_background(true);
    loop.set_sleep_timeout(engine::FrameLoop::sleep_never);

    load_debug_overrides();
    E_ini::log = E_debug::get_int("log", E_ini::log);
    const int32_t fps = E_debug::get_int("fps", -1);
    if (fps >= 1) loop.set_target_frame_rate(fps);

    Eutil::log2assert(E_ini::log > 0, "核心逻辑执行完毕，耗时=", Eutil::getCurrentMS() - timeStart,
                      "ms\n目录=", E_ini::rootBase, "\n源目录=", E_ini::rootSource);
}

Plugin_writeBytesAsync E_api::file_writeBytesAsync() {
    return Plugin_writeBytesAsync(&Ufile::writeBytesAsync);
}

}  // namespace dlaunch
