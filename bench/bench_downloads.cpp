// Downloads from a loopback static server (cpp-httplib in this process, files from memory): the
// download manager with the frame loop running unpaced (the next frame as soon as the network
// moved, no frame rate) and at 60 frames per second, against a plain libcurl multi loop with 3
// handles and `aria2c -j3`, all on the same files in the same run, each round running every
// variant in turn. Two more show where a difference comes from: the engine's HTTP client driven
// alone (no manager, no frames, polled back to back), and the plain loop moved to a thread of
// its own while this one spins (what a polling thread that never sleeps costs).
//
// Goals: unpaced SysWWW reaches 0.95 of the plain loop's rate (on 4 cores and on 2) and is ahead
// of aria2c. At 60 frames per second the network thread starts each file as the one before ends,
// between frames, so small files go far faster than one a frame.
#include <curl/curl.h>
#include <httplib.h>
#include <malloc.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "engine/frame_loop.h"
#include "engine/http.h"
#include "engine/scene.h"
#include "engine/scene_object.h"
#include "net/c_www_data.h"
#include "net/sys_www.h"
#include "paired_bench.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using dlaunch::bench::Variant;

constexpr size_t kSmallCount = 200, kSmallBytes = 50 * 1024;
constexpr size_t kLargeCount = 10, kLargeBytes = 10 * 1024 * 1024;
// The receive buffer the engine's transport asks of curl; the plain loop asks the same, so the
// comparison is of the structure, not of a setting.
constexpr long kReceiveBuffer = 256 * 1024;

// Bytes that differ from file to file.
std::string file_bytes(size_t n, uint32_t seed) {
    std::string s(n, '\0');
    uint32_t x = 2463534242u ^ (seed * 2654435761u);
    for (size_t i = 0; i + 4 <= n; i += 4) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        std::memcpy(&s[i], &x, 4);
    }
    return s;
}

// A static file server on 127.0.0.1 with the files in memory. Bodies go out straight from that
// memory, so the server's share of each transfer is the same for every client.
class StaticServer {
  public:
    StaticServer() {
        server_.new_task_queue = [] { return new httplib::ThreadPool(32); };
        server_.set_keep_alive_max_count(1000000);
        server_.set_tcp_nodelay(true);
        server_.Get("/.*", [this](const httplib::Request& req, httplib::Response& res) {
            const auto it = files_.find(req.path);
            if (it == files_.end()) {
                res.status = 404;
                return;
            }
            const std::string* body = &it->second;
            res.set_content_provider(body->size(), "application/octet-stream",
                                     [body](size_t offset, size_t length, httplib::DataSink& sink) {
                                         return sink.write(body->data() + offset,
                                                           std::min<size_t>(length, 1 << 20));
                                     });
        });
    }
    ~StaticServer() {
        server_.stop();
        if (thread_.joinable()) thread_.join();
    }
    // Before start only.
    void add(const std::string& path, std::string body) { files_[path] = std::move(body); }
    void start() {
        port_ = server_.bind_to_any_port("127.0.0.1");
        if (port_ <= 0) throw std::runtime_error("cannot listen on 127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running()) std::this_thread::yield();
    }
    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }

  private:
    httplib::Server server_;
    std::unordered_map<std::string, std::string> files_;
    int port_ = 0;
    std::thread thread_;
};

struct FileSet {
    std::vector<std::string> urls;
    size_t file_bytes = 0;
    size_t total() const { return urls.size() * file_bytes; }
};

// SysWWW on its host object, run by the engine's frame loop over the engine's HTTP client.
class Manager {
  public:
    Manager() {
        host_ = dlaunch::engine::Scene::current().create("__runtime");
        www_ = host_->add_component<dlaunch::SysWWW>();
        dlaunch::engine::FrameLoop::shared().frame();  // runs its start
    }

    // Queues every file at once and runs frames until the last one is reported: unpaced when fps
    // is 0 (a frame, then a wait for the network to move, as a host with nothing else to draw
    // would; spinning would take a core from the transfers), else paced by the frame loop at
    // fps. Throws when a download fails.
    void fetch(const FileSet& set, int fps) {
        size_t reported = 0, failed = 0;
        dlaunch::engine::FrameLoop paced;
        paced.set_target_frame_rate(fps);
        auto on_data = [&](dlaunch::C_wwwData& d) {
            if (!d.isComplete) return;
            if (d.errcode != 0 || !d.rawData || d.rawData->size() != set.file_bytes) ++failed;
            if (++reported == set.urls.size()) paced.request_quit();
        };
        for (const std::string& url : set.urls) www_->load(url, on_data);
        if (fps > 0) {
            paced.run();
        } else {
            dlaunch::engine::FrameLoop& loop = dlaunch::engine::FrameLoop::shared();
            while (reported < set.urls.size()) {
                loop.frame();
                if (reported < set.urls.size())
                    std::this_thread::sleep_for(std::chrono::microseconds(100));
            }
        }
        if (failed) throw std::runtime_error(std::to_string(failed) + " downloads failed");
    }

  private:
    dlaunch::engine::SceneObject* host_;
    dlaunch::SysWWW* www_;
};

Manager& manager() {
    static Manager m;
    return m;
}

// The anchor: a plain libcurl multi loop with 3 easy handles, each taking the next file as soon
// as its last one is done. Each body goes into an array of its own that is handed on and
// dropped, as the manager hands each requester its array. One multi handle for the whole run,
// so its connections stay open between rounds as the engine's do.
class CurlLoop {
  public:
    CurlLoop() : multi_(curl_multi_init()) {
        for (Slot& s : slots_) {
            s.easy = curl_easy_init();
            curl_easy_setopt(s.easy, CURLOPT_WRITEFUNCTION, &CurlLoop::on_body);
            curl_easy_setopt(s.easy, CURLOPT_WRITEDATA, &s);
            curl_easy_setopt(s.easy, CURLOPT_PRIVATE, &s);
            curl_easy_setopt(s.easy, CURLOPT_BUFFERSIZE, kReceiveBuffer);
            curl_easy_setopt(s.easy, CURLOPT_FAILONERROR, 1L);
        }
    }
    ~CurlLoop() {
        for (Slot& s : slots_) curl_easy_cleanup(s.easy);
        curl_multi_cleanup(multi_);
    }

    void fetch(const FileSet& set) {
        size_t next = 0, done = 0, failed = 0;
        auto start = [&](Slot& s) {
            curl_easy_setopt(s.easy, CURLOPT_URL, set.urls[next++].c_str());
            curl_multi_add_handle(multi_, s.easy);
        };
        for (Slot& s : slots_)
            if (next < set.urls.size()) start(s);
        while (done < set.urls.size()) {
            int running = 0;
            curl_multi_perform(multi_, &running);
            int left = 0;
            while (CURLMsg* m = curl_multi_info_read(multi_, &left)) {
                if (m->msg != CURLMSG_DONE) continue;
                Slot* s = nullptr;
                curl_easy_getinfo(m->easy_handle, CURLINFO_PRIVATE, &s);
                // Handed on and dropped; the next file starts a new array.
                const std::vector<uint8_t> body = std::move(s->body);
                if (m->data.result != CURLE_OK || body.size() != set.file_bytes) ++failed;
                ++done;
                curl_multi_remove_handle(multi_, s->easy);
                if (next < set.urls.size()) start(*s);
            }
            if (done < set.urls.size()) curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
        }
        if (failed) throw std::runtime_error(std::to_string(failed) + " downloads failed");
    }

  private:
    struct Slot {
        CURL* easy = nullptr;
        std::vector<uint8_t> body;
    };
    static size_t on_body(char* data, size_t size, size_t count, void* user) {
        auto& s = *static_cast<Slot*>(user);
        if (s.body.empty()) {
            curl_off_t length = -1;
            curl_easy_getinfo(s.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
            if (length > 0) s.body.reserve(static_cast<size_t>(length));
        }
        s.body.insert(s.body.end(), data, data + size * count);
        return size * count;
    }

    CURLM* multi_;
    Slot slots_[3];
};

CurlLoop& curl_loop() {
    static CurlLoop c;
    return c;
}

// The same loop on a thread of its own while this thread spins, as the engine's client runs on
// its network thread while the unpaced frame loop polls: what moving the transfers off the
// polling thread costs by itself. Its own multi handle and connections.
void curl_loop_on_thread(const FileSet& set) {
    static CurlLoop loop;
    std::atomic<bool> finished = false;
    std::exception_ptr failure;
    std::thread worker([&] {
        try {
            loop.fetch(set);
        } catch (...) {
            failure = std::current_exception();
        }
        finished.store(true, std::memory_order_release);
    });
    while (!finished.load(std::memory_order_acquire)) {
    }
    worker.join();
    if (failure) std::rethrow_exception(failure);
}

// Where the time goes: the engine's HTTP client alone, 3 requests at a time, polled back to
// back as the unpaced frame loop polls it, without the manager.
void client_fetch(const FileSet& set) {
    dlaunch::engine::HttpTransport& http = dlaunch::engine::http();
    std::unique_ptr<dlaunch::engine::HttpRequest> slots[3];
    size_t next = 0, done = 0, failed = 0;
    auto start = [&](std::unique_ptr<dlaunch::engine::HttpRequest>& slot) {
        slot = http.get(set.urls[next++]);
        slot->send();
    };
    for (auto& slot : slots)
        if (next < set.urls.size()) start(slot);
    while (done < set.urls.size()) {
        for (auto& slot : slots) {
            if (!slot) continue;
            if (!slot->is_done()) {
                benchmark::DoNotOptimize(slot->downloaded_bytes());
                benchmark::DoNotOptimize(slot->download_progress());
                continue;
            }
            if (slot->result() != dlaunch::engine::HttpResult::success ||
                slot->take_body().size() != set.file_bytes)
                ++failed;
            slot.reset();
            ++done;
            if (next < set.urls.size()) start(slot);
        }
    }
    if (failed) throw std::runtime_error(std::to_string(failed) + " downloads failed");
}

// aria2c from PATH, or empty.
std::string find_aria2c() {
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    size_t from = 0;
    while (from <= dirs.size()) {
        const size_t to = std::min(dirs.find(':', from), dirs.size());
        const fs::path candidate = fs::path(dirs.substr(from, to - from)) / "aria2c";
        if (access(candidate.c_str(), X_OK) == 0) return candidate.string();
        from = to + 1;
    }
    return {};
}

// The other anchor: `aria2c -j3` fetching the set from a URL list into a folder in memory
// (/dev/shm when there is one), overwriting the files of the last round.
class Aria2 {
  public:
    explicit Aria2(std::string program) : program_(std::move(program)) {
        const fs::path base = fs::is_directory("/dev/shm") ? "/dev/shm" : fs::temp_directory_path();
        dir_ = base / ("dlaunch-bench-aria2-" + std::to_string(getpid()));
        fs::create_directories(dir_);
    }
    ~Aria2() {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    void fetch(const FileSet& set, const std::string& name) {
        const fs::path list = dir_ / (name + ".txt");
        if (!fs::exists(list)) {
            std::ofstream out(list);
            for (const std::string& url : set.urls) out << url << "\n";
        }
        const std::string list_arg = "--input-file=" + list.string();
        const std::string dir_arg = "--dir=" + (dir_ / name).string();
        std::vector<const char*> args = {program_.c_str(),
                                         "-j3",
                                         "--no-conf",
                                         "--quiet",
                                         "--allow-overwrite=true",
                                         "--auto-file-renaming=false",
                                         "--file-allocation=none",
                                         "--max-connection-per-server=1",
                                         "--split=1",
                                         "--remote-time=false",
                                         list_arg.c_str(),
                                         dir_arg.c_str(),
                                         nullptr};
        pid_t pid = 0;
        if (posix_spawn(&pid, program_.c_str(), nullptr, nullptr,
                        const_cast<char* const*>(args.data()), environ) != 0)
            throw std::runtime_error("cannot start " + program_);
        int status = 0;
        waitpid(pid, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
            throw std::runtime_error("aria2c failed with status " + std::to_string(status));
    }

  private:
    std::string program_;
    fs::path dir_;
};

struct Bench {
    StaticServer server;
    FileSet small, large;
    std::unique_ptr<Aria2> aria2;

    Bench() {
        small.file_bytes = kSmallBytes;
        large.file_bytes = kLargeBytes;
        for (size_t i = 0; i < kSmallCount; ++i) {
            const std::string path = "/small/" + std::to_string(i) + ".bin";
            server.add(path, file_bytes(kSmallBytes, static_cast<uint32_t>(i)));
            small.urls.push_back(path);
        }
        for (size_t i = 0; i < kLargeCount; ++i) {
            const std::string path = "/large/" + std::to_string(i) + ".bin";
            server.add(path, file_bytes(kLargeBytes, static_cast<uint32_t>(1000 + i)));
            large.urls.push_back(path);
        }
        server.start();
        for (auto& u : small.urls) u = server.url(u);
        for (auto& u : large.urls) u = server.url(u);
        if (const std::string program = find_aria2c(); !program.empty())
            aria2 = std::make_unique<Aria2>(program);
    }
};

Bench& bench() {
    static Bench b;
    return b;
}

// Runs the variants named in `keys` (those that exist) in turn on `set`.
void fetch_all(benchmark::State& state, const FileSet& set, const char* name,
               std::initializer_list<std::string_view> keys) {
    Bench& b = bench();
    std::vector<Variant> all = {
        {"www", [&] { manager().fetch(set, 0); }},    {"www60", [&] { manager().fetch(set, 60); }},
        {"curl", [&] { curl_loop().fetch(set); }},    {"http", [&] { client_fetch(set); }},
        {"curlt", [&] { curl_loop_on_thread(set); }},
    };
    if (b.aria2) all.push_back({"aria2", [&] { b.aria2->fetch(set, name); }});
    // For profiling one variant at a time: DLAUNCH_BENCH_VARIANTS=www,curl keeps only those.
    const char* only = std::getenv("DLAUNCH_BENCH_VARIANTS");
    const std::string keep = only ? std::string(",") + only + "," : "";
    std::vector<Variant> variants;
    for (std::string_view key : keys)
        for (const Variant& v : all)
            if (v.key == key && (!only || keep.find("," + v.key + ",") != std::string::npos))
                variants.push_back(v);
    if (variants.empty()) {
        state.SkipWithError("no variant selected");
        return;
    }
    try {
        dlaunch::bench::in_turn(state, set.total(), variants);
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
    }
}

void BM_small_files(benchmark::State& state) {
    fetch_all(state, bench().small, "small", {"www", "curl", "curlt", "http", "aria2"});
}

// Apart: one round takes more than 3 s, and its figure is compared with the frame rule.
void BM_small_files_60fps(benchmark::State& state) {
    fetch_all(state, bench().small, "small", {"www60"});
}

void BM_large_files(benchmark::State& state) {
    fetch_all(state, bench().large, "large", {"www", "www60", "curl", "curlt", "http", "aria2"});
}

// A fixed number of rounds per repetition, each round every variant in turn: one round of the
// fast ones lasts tens of milliseconds, so a repetition takes several to even out the machine.
#define DOWNLOAD_BENCH(fn, rounds)                  \
    BENCHMARK(fn)                                   \
        ->UseManualTime()                           \
        ->Repetitions(dlaunch::bench::kRepetitions) \
        ->ReportAggregatesOnly(true)                \
        ->Iterations(rounds)                        \
        ->Unit(benchmark::kMillisecond)
DOWNLOAD_BENCH(BM_small_files, 6);
DOWNLOAD_BENCH(BM_small_files_60fps, 1);
DOWNLOAD_BENCH(BM_large_files, 3);

}  // namespace

int main(int argc, char** argv) {
    // glibc hands heap memory back to the kernel once enough of it is free at the top, so a
    // burst of freed 10 MB bodies makes the next ones fault in fresh pages, and at loopback
    // speed that costs more than the transfer. Whether a round pays for it depends on how its
    // frees happen to bunch, for the manager and the plain loop alike. Large blocks stay on the
    // heap here, so the figures are of the downloads; every variant in this process runs under
    // the same policy.
    mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024);
    mallopt(M_TRIM_THRESHOLD, 512 * 1024 * 1024);
    using dlaunch::bench::TurnRow;
    static const TurnRow rows[] = {
        {"small: SysWWW unpaced", "BM_small_files", "www", "curl multi, 3", "curl", 0, 0.95,
         kSmallBytes},
        {"small: SysWWW unpaced", "BM_small_files", "www", "aria2c -j3", "aria2", 0, 1.0,
         kSmallBytes},
        {"small: SysWWW 60 fps", "BM_small_files_60fps", "www60", "one file a frame", "", 60, 0.95,
         kSmallBytes},
        {"small: HTTP client alone", "BM_small_files", "http", "curl multi, 3", "curl", 0, 0,
         kSmallBytes},
        {"small: SysWWW unpaced", "BM_small_files", "www", "curl, own thread", "curlt", 0, 0,
         kSmallBytes},
        {"small: curl, own thread", "BM_small_files", "curlt", "curl multi, 3", "curl", 0, 0,
         kSmallBytes},
        {"large: SysWWW unpaced", "BM_large_files", "www", "curl multi, 3", "curl", 0, 0.95,
         kLargeBytes},
        {"large: SysWWW unpaced", "BM_large_files", "www", "aria2c -j3", "aria2", 0, 1.0,
         kLargeBytes},
        {"large: SysWWW 60 fps", "BM_large_files", "www60", "curl multi, 3", "curl", 0, 0,
         kLargeBytes},
        {"large: HTTP client alone", "BM_large_files", "http", "curl multi, 3", "curl", 0, 0,
         kLargeBytes},
        {"large: SysWWW unpaced", "BM_large_files", "www", "curl, own thread", "curlt", 0, 0,
         kLargeBytes},
        {"large: curl, own thread", "BM_large_files", "curlt", "curl multi, 3", "curl", 0, 0,
         kLargeBytes},
    };
    return dlaunch::bench::run_with(
        argc, argv,
        [](const dlaunch::bench::RecordingReporter& r) {
            dlaunch::bench::print_turn_table(r, rows, "download", "files");
        },
        [] {
            const Bench& b = bench();
            std::printf(
                "loopback server: %zu files of %zu KiB, %zu files of %zu MiB; columns: MB/s of"
                " www (SysWWW unpaced), www60 (SysWWW at 60 frames/s), curl (a"
                " plain curl multi loop, 3 handles), curlt (that loop on a thread of its own while"
                " this one spins), http (the engine's HTTP client alone, 3 at a time), aria2"
                " (aria2c -j3); a/b: a's rate over b's\n",
                b.small.urls.size(), kSmallBytes / 1024, b.large.urls.size(),
                kLargeBytes / (1024 * 1024));
            if (!b.aria2) std::printf("aria2c is not on PATH: its anchor is missing\n");
        });
}
