/*
 * Builds the environment each end-to-end test starts from and supplies the helpers that run and
 * inspect it. Set-up makes a key, publishes the sample game with it, reads the result into memory
 * and hands those bytes to the loopback server. Boots are separate processes whose arguments point
 * the launcher back at that server, so tests judge them by exit code, output, log, cache folder
 * and the requests received. The free functions at the end run jobs in parallel, poll, and check
 * text or cached files.
 */
#include "e2e/e2e.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <span>
#include <thread>

#include "util/eutil.h"

namespace dlaunch::test {

void E2e::SetUp() {
    TestEnv::SetUp();
    const test::Run key =
        run_program({DLAUNCH_PUBLISH, "keygen", "--out", path("manifest.pem")}, dir());
    ASSERT_EQ(key.code, 0) << key.err;
    // The key later becomes part of one "manifest_key=" argument, so the newline printed after it
    // must go.
    key_ = key.out;
    while (!key_.empty() && key_.back() == '\n') key_.pop_back();
    const test::Run pub =
        run_program({DLAUNCH_PUBLISH, "--out", path("content"), "--version-api", "1", "--key",
                     path("manifest.pem"), "--aot", SAMPLE_METADATA, "--hotfix", SAMPLE_ASSEMBLY},
                    dir());
    ASSERT_EQ(pub.code, 0) << pub.err;
    for (const std::string& name : list_dir(path("content"))) {
        if (name == "_releases") continue;  // the publisher's history; launchers never ask
        content_[name] = read_file(path("content/" + name));
        // The first prefix also covers "_versionh.sig"; what remains must be exactly the two
        // modules given as --aot and --hotfix.
        if (!name.starts_with("_versionh") && !name.starts_with("_patches"))
            modules_.push_back(name);
    }
    ASSERT_EQ(modules_.size(), 2u);
    ASSERT_EQ(content_.count("_versionh.sig"), 1u);
    picture_ = read_file(SAMPLE_PICTURE);
    ASSERT_FALSE(picture_.empty());
    serve_content();
}

// The query's answer names this same server as the content root, which is why the files sit under
// /android/ here.
void E2e::serve_content() {
    for (const auto& [name, bytes] : content_) server_.set_body("/android/" + name, bytes);
    server_.set_body("/android/_ads/logo.png", picture_);
    server_.set_body("/sd/extend", R"({"data":{"rpath_new":")" + server_.url("/") + R"("}})");
}

// A miss fails the test without stopping it, so the caller carries on with an empty name.
std::string E2e::module(const std::string& prefix) const {
    for (const std::string& m : modules_)
        if (m.starts_with(prefix)) return m;
    ADD_FAILURE() << "no module " << prefix;
    return {};
}

// Keep "sd_api=" and its value in one element: a test finds it by that prefix and replaces it.
std::vector<std::string> E2e::host_args(const std::string& data, double max_seconds,
                                        bool with_key) const {
    std::vector<std::string> args = {DLAUNCH_HOST,
                                     "--headless",
                                     "--data",
                                     path(data),
                                     "--virtual-time",
                                     "--max-seconds",
                                     std::to_string(max_seconds),
                                     "--set",
                                     "sd_api=" + server_.url("/")};
    if (with_key) {
        args.push_back("--set");
        args.push_back("manifest_key=" + key_);
    }
    return args;
}

// The exit code is left unchecked because some tests expect a boot to fail.
test::Run E2e::boot(const std::vector<std::string>& args) {
    return run_program(args, dir());
}

test::Run E2e::boot(const std::string& data, double max_seconds, bool with_key) {
    return boot(host_args(data, max_seconds, with_key));
}

test::Run E2e::publisher(std::vector<std::string> args) {
    args.insert(args.begin(), DLAUNCH_PUBLISH);
    const test::Run r = run_program(args, dir());
    EXPECT_EQ(r.code, 0) << r.err;
    return r;
}

void in_parallel(size_t n, const std::function<void(size_t)>& job) {
    // hardware_concurrency() may return 0, which becomes 2 workers; 16 becomes 8. With n = 1 a
    // single thread starts, with n = 0 none.
    const size_t workers = std::clamp<size_t>(std::thread::hardware_concurrency(), 2, 8);
    std::atomic<size_t> next = 0;
    std::vector<std::thread> pool;
    for (size_t w = 0; w < std::min(workers, n); ++w)
        pool.emplace_back([&] {
            // The atomic increment gives each index to one worker. An exception leaving job would
            // end the whole process.
            for (size_t i = next++; i < n; i = next++) job(i);
        });
    for (std::thread& t : pool) t.join();
}

// A missing log reads as empty, so a test can poll it before the boot has created it.
std::string E2e::app_log(const std::string& data) const {
    const std::string file = path(data + "/_user/app.log");
    return file_exists(file) ? read_file(file) : std::string();
}

std::vector<std::string> E2e::cache_files(const std::string& data) const {
    std::vector<std::string> out = list_dir(path(data + "/_d"));
    std::erase(out, "_releases");
    return out;
}

std::vector<std::string> E2e::requests_with(const std::string& part) const {
    std::vector<std::string> out;
    for (const std::string& line : server_.request_lines())
        if (line.find(part) != std::string::npos) out.push_back(line);
    return out;
}

std::vector<std::string> writing_pid(const std::string& pid_file, std::vector<std::string> host) {
    // "sh" fills $0 and the pid file $1; after the shift, "$@" is the host command. exec keeps the
    // process id, so the pid written is the host's own.
    std::vector<std::string> args = {"/bin/sh", "-c", "echo $$ > \"$1\"; shift; exec \"$@\"", "sh",
                                     pid_file};
    args.insert(args.end(), host.begin(), host.end());
    return args;
}

bool wait_until(const std::function<bool()>& done, std::chrono::seconds deadline) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    // The condition is tested before the clock, so it runs at least once even with a zero
    // deadline.
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

size_t count_of(const std::string& text, const std::string& part) {
    size_t n = 0;
    // The search moves on by one character, so overlapping matches count: "aa" occurs twice in
    // "aaa".
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

std::string unverified_files(const std::string& cache_dir) {
    std::string bad;
    for (const std::string& name : list_dir(cache_dir)) {
        if (name == "_releases") continue;
        const std::string bytes = read_file(cache_dir + "/" + name);
        const std::string md5 = Eutil::md5_bytes(
            std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
        if (!name.ends_with("_" + md5)) bad += name + " (md5 " + md5 + ")\n";
    }
    return bad;
}

}  // namespace dlaunch::test
