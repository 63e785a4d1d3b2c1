// dlaunch: the host program. Starts the engine with the application's folders and the host
// settings, builds the launch scene and runs the frame loop until the game asks to quit, drawing
// the launch screen on the terminal and, when there is a display, in a window (not in a build
// without the window, DLAUNCH_WINDOW=OFF). Exit status: the game's exit code when it quits (0 when
// the window is closed), 1 when start-up fails, the build cannot do what the command line asks or
// the screenshot cannot be written (message on stderr), 2 when --max-seconds runs out first, 128 +
// N when signal N (SIGTERM, SIGINT) stopped it.
#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "boot/boot_step.h"
#include "boot/dlaunch.h"
#include "boot/launch_scene.h"
#include "boot/release_book.h"
#include "boot/trust_store.h"
#include "common/command_line.h"
#include "config/e_ini.h"
#include "engine/app.h"
#include "engine/clock.h"
#include "engine/console.h"
#include "engine/files.h"
#include "engine/frame_loop.h"
#include "engine/host_bridge.h"
#include "engine/http.h"
#include "engine/scene.h"
#include "engine/worker_pool.h"
#include "frame_output.h"
#include "frame_stats.h"
#include "options.h"
#include "release_status.h"
#include "runtime/e_api.h"
#include "runtime/e_runtime.h"
#include "screen.h"
#include "stop_signals.h"
#include "util/eutil.h"

namespace fs = std::filesystem;
using namespace dlaunch;

namespace {

// As near to the process's start as the program sees it: before main, with the libraries loaded.
const auto process_start = std::chrono::steady_clock::now();

constexpr int exit_failure = 1;
constexpr int exit_time_limit = 2;

struct StartupError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

std::string absolute_path(const std::string& p) {
    std::error_code ec;
    fs::path a = fs::absolute(p, ec);
    if (ec) throw StartupError("cannot resolve path '" + p + "': " + ec.message());
    return a.lexically_normal().string();
}

// A data folder we cannot write in would leave the game without its cache, its logs and its
// store: said at once, rather than found out by a boot that never gets anywhere.
void check_writable(const std::string& data) {
    auto& files = engine::files();
    const std::string probe = engine::unique_temp_path(data + "/.dlaunch-write-check");
    try {
        files.write_new(probe, {});
        files.remove_file(probe);
    } catch (const engine::FileError& e) {
        throw StartupError("cannot write in the data folder '" + data +
                           "': " + (e.code() != 0 ? std::strerror(e.code()) : e.what()));
    }
}

void set_up_app(const host::Options& o) {
    using engine::App;
    const std::string data = absolute_path(o.data.empty() ? "dlaunch-data" : o.data);
    std::error_code ec;
    fs::create_directories(data, ec);
    if (ec || !fs::is_directory(data))
        throw StartupError("cannot create data folder '" + data +
                           "': " + (ec ? ec.message() : "not a folder"));
    check_writable(data);
    App::set_persistent_data_path(data);
    App::set_data_path(data);
    if (!o.assets.empty()) {
        const std::string assets = absolute_path(o.assets);
        if (!fs::is_directory(assets))
            throw StartupError("assets folder '" + assets + "' is not a folder");
        App::set_streaming_assets_path(assets);
    }
    if (!o.package.empty()) {
        // On Android the data path is the package file; the storage base is the persistent one.
        const std::string package = absolute_path(o.package);
        if (!fs::is_regular_file(package))
            throw StartupError("package '" + package + "' is not a readable file");
        App::set_platform(engine::Platform::android_player);
        App::set_data_path(package);
    }
    // The storage roots the service layer will use, created now: a folder that cannot be made
    // ends the program naming it, before any frame. The service layer's own start makes the
    // same roots again and finds them there.
    E_ini::_init();
}

// The settings mistakes, once the service layer has its log file: an error record each, which
// the console sink also puts on stderr.
void report_settings_warnings(const host::Options& o) {
    for (const std::string& w : o.settings_warnings) Eutil::log2fileErr("[settings]", w);
}

// Engine-clock milliseconds; the virtual clock's with --virtual-time.
int64_t now_ms() {
    return engine::clock().local_ms();
}

int run(const host::Options& o) {
    host::catch_stop_signals();
    // The window first: a --window that cannot open one fails before the data folder is made.
    const std::unique_ptr<host::FrameOutput> pictures = host::open_frame_output(o);
    set_up_app(o);
    engine::HostBridge::install_settings(std::string(engine::host_config_class), o.settings);
    if (const auto fault = trust_store::setup_fault()) throw StartupError(*fault);

    auto& loop = engine::FrameLoop::shared();
    loop.set_target_frame_rate(o.fps);
    // The virtual clock starts at the real local time, so log stamps and URL time marks are true.
    if (o.virtual_time) engine::use_virtual_clock(engine::RealClock().local_ms());

    host::TerminalScreen screen(stdout, isatty(fileno(stdout)) != 0);
    engine::Console::set_sink(std::make_shared<host::ScreenConsoleSink>(screen));

    // Each frame's work is kept as the loop reports it, with the host's drawing added after.
    std::optional<host::FrameStats> stats;
    if (!o.frame_stats.empty()) {
        stats.emplace(o.frame_stats);
        loop.set_frame_observer([&stats](int64_t frame, int64_t work_us) {
            stats->frame(frame, work_us, boot_step::current());
        });
    }

    Dlaunch* launch = LaunchScene::build();
    std::weak_ptr<engine::SceneObject> root = launch->object()->weak();

    const int64_t start = now_ms();
    const int64_t limit_ms = static_cast<int64_t>(o.max_seconds * 1000);
    const int frame_ms = 1000 / o.fps;
    bool entered = false;
    int result = exit_time_limit;
    for (;;) {
        if (const int sig = host::stop_signal()) {
            result = 128 + sig;
            screen.clear();
            std::fprintf(stderr, "dlaunch: stopped by %s\n", host::signal_name(sig));
            break;
        }
        if (loop.quit_requested()) {
            result = loop.exit_code();
            break;
        }
        if (limit_ms > 0 && now_ms() - start >= limit_ms) break;
        // A virtual clock runs faster than the network and the workers' file work; let them
        // catch up first, or they would be timed out by a clock that has not waited for them.
        if (o.virtual_time && engine::http().in_flight() > 0)
            engine::http().wait_for_activity(std::max(frame_ms, 1));
        else if (o.virtual_time)
            engine::WorkerPool::shared().wait_idle_for(std::max(frame_ms, 1));
        loop.run({.max_frames = 1});
        const auto host_work = std::chrono::steady_clock::now();
        if (loop.frame_count() == 1) report_settings_warnings(o);
        screen.show(host::read_screen(root.lock().get()));
        if (!entered && E_api::runtime && E_api::runtime->isLaunch) {
            entered = true;
            const double real_s =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - process_start)
                    .count();
            // The wall clock too, so that a caller can time the run from before its exec.
            const double wall_s =
                std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
                    .count();
            screen.clear();
            std::fprintf(stderr,
                         "dlaunch: the game's entry point ran after %lld ms of %s time, frame "
                         "%lld (%.3f s real), at %.6f s of the wall clock\n",
                         static_cast<long long>(now_ms() - start),
                         o.virtual_time ? "virtual" : "real",
                         static_cast<long long>(loop.frame_count()), real_s, wall_s);
            const engine::SyncCounts syncs = engine::sync_counts();
            std::fprintf(stderr,
                         "dlaunch: %llu file syncs and %llu folder syncs so far took %.3f s\n",
                         static_cast<unsigned long long>(syncs.files),
                         static_cast<unsigned long long>(syncs.folders), syncs.seconds);
        }
        if (!pictures->after_frame(loop.frame_count(), entered)) loop.request_quit(0);
        if (stats)
            stats->add_work(std::chrono::duration_cast<std::chrono::microseconds>(
                                std::chrono::steady_clock::now() - host_work)
                                .count());
    }
    loop.set_frame_observer(nullptr);
    // However the loop ended (a signal, --max-seconds, the window closed), it ended cleanly:
    // that says nothing of the release's health, and a start not yet healthy does not count.
    ReleaseBook::take_back_try();
    const bool pictures_ok = pictures->finish();
    screen.finish();
    if (result == exit_time_limit && !loop.quit_requested())
        std::fprintf(stderr, "dlaunch: stopped after --max-seconds %g, the game had not quit\n",
                     o.max_seconds);
    if (!pictures_ok) result = exit_failure;
    // Its own message when it fails; the run's status stays the run's.
    if (stats) stats->write();
    // The frame host writes its destruction record when the scene goes.
    engine::Scene::current().destroy_all();
    engine::WorkerPool::shared().shutdown();
    engine::Console::set_sink(nullptr);
    return result;
}

}  // namespace

int main(int argc, char** argv) {
    // The boot reads and decodes its modules, megabytes each, one after another, freeing each
    // container once decoded: from the heap, the next file reuses those pages, where mapped
    // (glibc's default above 128 KiB) or trimmed away every buffer is fresh memory, faulted in
    // page by page.
    mallopt(M_MMAP_THRESHOLD, 8 << 20);
    mallopt(M_TRIM_THRESHOLD, 32 << 20);
    host::Options options;
    try {
        options = host::parse_options(std::vector<std::string>(argv + 1, argv + argc));
    } catch (const std::exception& e) {
        std::fputs(dlaunch::command_line::fault_lines("dlaunch", e.what()).c_str(), stderr);
        return exit_failure;
    }
    if (options.help) {
        std::fputs(host::usage, stdout);
        return 0;
    }
    try {
        const std::string data = options.data.empty() ? "dlaunch-data" : options.data;
        if (options.command == host::Options::Command::status)
            return host::print_status(data, options.json);
        if (options.command == host::Options::Command::clear_cache) return host::clear_cache(data);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "dlaunch: %s\n", e.what());
        return exit_failure;
    }
    // A build without the window refuses what needs one before anything starts.
    if (const std::string missing = host::unavailable(options); !missing.empty()) {
        std::fprintf(stderr, "dlaunch: %s\n", missing.c_str());
        return exit_failure;
    }
    try {
        return run(options);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "dlaunch: start-up failed: %s\n", e.what());
    } catch (...) {
        std::fprintf(stderr, "dlaunch: start-up failed: unknown error\n");
    }
    return exit_failure;
}
