#pragma once
// Whole boots of the dlaunch program against a loopback server in the test process: the sample
// game is published once per test into a content folder, and the server answers the remote
// query and serves that folder under /android/, with the game's picture at
// /android/_ads/logo.png, so a test can swap in faults per path.
#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "apps/programs.h"
#include "support/test_env.h"
#include "support/test_http_server.h"

namespace dlaunch::test {

// The line dlaunch writes when the game's entry point has run.
inline constexpr const char* kGameStarted = "dlaunch: the game's entry point ran after ";
// The sample game's line once its picture, published as plain PNG bytes, is shown.
inline constexpr const char* kPictureArrived =
    "[sample game] the picture arrived: _ads/logo.png 96x48";

class E2e : public TestEnv {
  protected:
    void SetUp() override;

    // The published files: name on the server -> bytes ("_versionh", "_versionh.sig", the
    // empty "_patches" and one "name_md5" per module).
    std::map<std::string, std::string> content_;
    // The modules' cache names, sorted.
    std::vector<std::string> modules_;
    std::string key_;      // the manifest's public key, base64
    std::string picture_;  // the sample game's PNG
    TestHttpServer server_;

    // Serves every published file under /android/ and the remote query's answer.
    void serve_content();
    // The cache name of the module whose name starts with `prefix`.
    std::string module(const std::string& prefix) const;

    // One boot of dlaunch with its data folder under the test folder, the remote query pointed
    // at server_, virtual time and `max_seconds`; with_key adds the manifest key.
    std::vector<std::string> host_args(const std::string& data, double max_seconds,
                                       bool with_key = true) const;
    test::Run boot(const std::vector<std::string>& args);
    test::Run boot(const std::string& data = "data", double max_seconds = 60, bool with_key = true);
    // dlaunch-publish with `args`, run in the test folder, expected to succeed.
    test::Run publisher(std::vector<std::string> args);

    std::string app_log(const std::string& data = "data") const;
    // The files of the cache of data folder `data`, without the folder of saved manifests.
    std::vector<std::string> cache_files(const std::string& data = "data") const;
    // Request lines of the server that contain `part`.
    std::vector<std::string> requests_with(const std::string& part) const;
};

// Runs job(0) to job(n - 1) on a few threads at once, each job a process or two.
void in_parallel(size_t n, const std::function<void(size_t)>& job);

// A program run on a thread of its own, so the test can change what the server answers
// meanwhile; finish() waits for it.
class BackgroundBoot {
  public:
    BackgroundBoot(std::vector<std::string> args, std::string scratch)
        : thread_([this, args = std::move(args), scratch = std::move(scratch)] {
              run_ = run_program(args, scratch);
          }) {}
    ~BackgroundBoot() {
        if (thread_.joinable()) thread_.join();
    }
    const test::Run& finish() {
        thread_.join();
        return run_;
    }

  private:
    Run run_;
    std::thread thread_;
};

// `host` run through a shell that writes its pid into `pid_file` and becomes `host`, for a
// test that signals it.
std::vector<std::string> writing_pid(const std::string& pid_file, std::vector<std::string> host);

// Polls `done` until it holds or `deadline` passes; true when it held.
bool wait_until(const std::function<bool()>& done,
                std::chrono::seconds deadline = std::chrono::seconds(40));

size_t count_of(const std::string& text, const std::string& part);

// The cache's files that are not exactly name_md5 with the md5 of their bytes, as text; empty
// when every file verifies. The saved manifests (_releases/) are not among them.
std::string unverified_files(const std::string& cache_dir);

}  // namespace dlaunch::test
