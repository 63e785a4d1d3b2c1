// The hot-update loader through the whole boot: the launch scene, the remote query answered, the
// manifest and the modules served by the test's content server.
#include "boot/run_hybrid.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <latch>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "boot/boot_env.h"
#include "boot/boot_step.h"
#include "boot/release_book.h"
#include "config/e_debug.h"
#include "engine/app.h"
#include "engine/crash_mark.h"
#include "engine/hotfix_runtime.h"
#include "engine/key_value_store.h"
#include "support/hostile_inputs.h"
#include "support/signing.h"

namespace dlaunch {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

class RunHybridTest : public test::BootEnv {
  protected:
    size_t manifest_fetches() const { return server_.of(versionh_path()).size(); }
    // Requests for anything but the query, the manifest, its signature and the track envelope.
    std::vector<std::string> file_requests() const {
        std::vector<std::string> out;
        for (const auto& s : server_.seen) {
            const std::string p = test::ContentServer::path_of(s.url);
            if (p != extend_path() && p != versionh_path() && p != sig_path() &&
                !p.starts_with(std::string(kCdnPf) + "_tracks/"))
                out.push_back(s.url);
        }
        return out;
    }
    size_t assemblies() const { return engine::ManagedRuntime::assemblies().size(); }
    // A frame as frame() runs it, but without waiting for the workers: what a held worker
    // holds up must not hold up the frame.
    void frame_unwaited() {
        server_.answer(*http_, clock_->local_ms());
        clock_->advance(33);
        engine::FrameLoop::shared().frame();
    }
    // Occupies every worker of the shared pool until release_workers (the fixture's teardown at
    // the latest).
    void hold_workers() {
        engine::WorkerPool& pool = engine::WorkerPool::shared();
        ASSERT_GT(pool.workers(), 0u);
        for (size_t i = 0; i < pool.workers(); ++i)
            pool.submit([latch = latch_] { latch->wait(); });
    }
    void release_workers() {
        if (!latch_->try_wait()) latch_->count_down();
    }
    void TearDown() override {
        release_workers();
        BootEnv::TearDown();
    }
    static std::string store_value(const std::string& key) {
        return engine::KeyValueStore::shared().get(key, "");
    }
    std::shared_ptr<std::latch> latch_ = std::make_shared<std::latch>(1);
    // Boots and runs until the game has started or `frames` have passed.
    void boot_to_game(int frames = 100) {
        boot();
        run_until([&] { return launched(); }, frames);
    }
};

// The mark is seventeen digits: year, month, day, hour, minute, second and milliseconds, each
// padded with zeros. 1706691907123 is 2024-01-31 09:05:07.123, giving 20240131090507123. The input
// is already local time, so no zone shift is applied. The other rows pin a moment that is nearly
// all padding and the last millisecond of a leap day.
TEST(RunHybridAddress, TheTimeMarkIsTheLocalTimeToTheMillisecond) {
    struct Row {
        int64_t local_ms;
        const char* url;
    };
    const Row rows[] = {
        {1706691907123, "c/android/_versionh?_t20240131090507123"},
        {946684800000, "c/android/_versionh?_t20000101000000000"},
        {951868799999, "c/android/_versionh?_t20000229235959999"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.url);
        EXPECT_EQ(_run_hybrid::versionh_url("c/android/", r.local_ms), r.url);
    }
    EXPECT_EQ(_run_hybrid::default_manifest_key(), "");
}

TEST_F(RunHybridTest, WholeBootLoadsMetadataBeforeTheGameAndCallsItsEntry) {
    publish_game();
    serve_manifest();
    // The assembly is listed last, so it is requested and served first; it still loads only
    // after the metadata it needs.
    server_.routes[kCdnPf + cache_name(*manifest_.aot[0])].hold = true;
    boot();
    // Both requests are out while the metadata is held back, so the assembly can arrive first and
    // the checks below see the boot half done.
    ASSERT_TRUE(run_until([&] { return file_requests().size() == 2; }, 30));
    EXPECT_THAT(server_.of(versionh_path()).front().url,
                StartsWith(std::string(kCdnPf) + "_versionh?_t"));
    // Only the length is compared, because the digits depend on the clock while their number does
    // not.
    EXPECT_EQ(server_.of(versionh_path()).front().url.size(),
              versionh_path().size() + std::string("?_t20240131090507123").size());
    run_ms(300);
    // Exact comparison works here because 0.25 and 0.5 have exact binary forms.
    EXPECT_EQ(launch->pMax, 0.25f);  // one of two files in: half of the group's half
    EXPECT_EQ(assemblies(), 0u);
    // Lifting the hold lets the waiting metadata request complete. Only then is the group whole
    // and loading may begin.
    server_.routes[kCdnPf + cache_name(*manifest_.aot[0])].hold = false;
    ASSERT_TRUE(run_until([&] { return launched(); }, 30));

    EXPECT_TRUE(game_started());
    EXPECT_EQ(assemblies(), 1u);
    EXPECT_EQ(launch->pMax, 0.5f);
    EXPECT_FALSE(window_shown());
    for (const auto& [name, stored] : published_) {
        const auto& list = name == "meta.so" ? manifest_.aot : manifest_.hotfix;
        // The cache keeps the container exactly as it was served, not the decoded module, so a
        // later boot has to decode it again.
        EXPECT_EQ(test::bytes_of(test::read_file(cache_dir() + cache_name(*list[0]))), stored)
            << name;
    }
    EXPECT_EQ(E_ini::hybrid->hotfix.size(), 1u);
    // Each container is freed once decoded; only the modules made from them stay.
    for (const auto* list : {&E_ini::hybrid->aot, &E_ini::hybrid->hotfix})
        for (const auto& f : *list) EXPECT_EQ(f->b, nullptr) << f->name;
    // No key configured: the boot says so.
    EXPECT_EQ(count_lines(engine::LogKind::warning, "the manifest is not verified"), 1u);
}

// The cache reads, the digests, the cache writes and the decodes are the workers'; while they are
// held the frames go on (the launch screen keeps drawing) and the boot waits.
TEST_F(RunHybridTest, WhileTheWorkersAreHeldTheFramesGoOnAndTheBootWaits) {
    publish_game();
    serve_manifest();
    // One module is in the cache (read on a worker), the other is downloaded (hashed, written
    // and decoded on workers).
    const Ufile_item& meta = *manifest_.aot[0];
    test::write_file(cache_dir() + cache_name(meta),
                     std::string(published_["meta.so"].begin(), published_["meta.so"].end()));
    boot();
    hold_workers();
    for (int i = 0; i < 60; ++i) frame_unwaited();
    EXPECT_EQ(assemblies(), 0u);
    EXPECT_FALSE(launched());
    EXPECT_EQ(count_lines(engine::LogKind::info, "load_aot:"), 0u);
    release_workers();
    ASSERT_TRUE(run_until([&] { return launched(); }, 30));
    EXPECT_TRUE(game_started());
}

// The start's records are committed (and the crash mark armed) on a worker; no module loads
// before that commit is in, however many frames it takes.
TEST_F(RunHybridTest, NoModuleLoadsBeforeTheStartsRecordsAreCommittedOnAWorker) {
    publish_game();
    serve_manifest();
    boot();
    // The store's folder, which a device has.
    std::filesystem::create_directories(engine::App::persistent_data_path());
    ASSERT_TRUE(run_until([&] { return boot_step::current() == boot_step::Step::decoding; }, 60));
    // The loading starts from the main queue with the last decodes, which wait behind the held
    // workers; let them through alone, so the commit that follows them waits.
    hold_workers();
    for (int i = 0; i < 3; ++i) frame_unwaited();
    release_workers();
    engine::WorkerPool::shared().wait_idle();
    latch_ = std::make_shared<std::latch>(1);
    hold_workers();
    for (int i = 0; i < 30; ++i) frame_unwaited();
    EXPECT_EQ(boot_step::current(), boot_step::Step::decoding);
    EXPECT_EQ(store_value("release.open"), "");
    EXPECT_FALSE(test::file_exists(ReleaseBook::crash_mark_file()));
    EXPECT_EQ(count_lines(engine::LogKind::info, "load_aot:"), 0u);
    EXPECT_EQ(assemblies(), 0u);

    release_workers();
    engine::WorkerPool::shared().wait_idle();
    // The commit is in once the main queue has taken its end: the modules load in the frame
    // after, not before.
    EXPECT_EQ(assemblies(), 0u);
    EXPECT_THAT(store_value("release.open"), StartsWith(store_value("release.current") + " "));
    ASSERT_TRUE(run_until([&] { return launched(); }, 30));
    EXPECT_TRUE(game_started());
    EXPECT_EQ(assemblies(), 1u);
    // Armed, and empty: no fatal signal came.
    EXPECT_TRUE(test::file_exists(ReleaseBook::crash_mark_file()));
    EXPECT_EQ(engine::crash_mark::read(ReleaseBook::crash_mark_file()), "");
}

TEST_F(RunHybridTest, AFullyCachedManifestDownloadsNothingButTheManifest) {
    settings_["log"] = "3";
    publish_game();
    serve_manifest();
    for (const auto* list : {&manifest_.aot, &manifest_.hotfix}) {
        const Ufile_item& f = *list->front();
        // A cached file is found by its cache name, so writing the served bytes under that name
        // stands for an earlier download.
        test::write_file(cache_dir() + cache_name(f),
                         std::string(published_[f.name].begin(), published_[f.name].end()));
    }
    boot_to_game();
    EXPECT_TRUE(game_started());
    EXPECT_THAT(file_requests(), IsEmpty());
    EXPECT_EQ(manifest_fetches(), 1u);

    // The launch component keeps the loader until the launch screen is gone.
    EXPECT_EQ(count_lines(engine::LogKind::info, "_run_hybrid释放"), 0u);
    // A weak handle, taken before the splash is stopped, lets the test watch the component go
    // without keeping it alive.
    const std::weak_ptr<engine::Component> alive = launch->weak();
    Dlaunch::stopSplash(1);
    ASSERT_TRUE(run_until([&] { return alive.expired(); }, 200));
    // The release record was absent just before the splash was stopped and appears once now, which
    // ties the loader's end to that of the launch component.
    EXPECT_EQ(count_lines(engine::LogKind::info, " _run_hybrid释放"), 1u);
}

TEST_F(RunHybridTest, AFailedManifestIsFetchedAgainAfterAGrowingPauseUntilItArrives) {
    publish_game();
    serve_manifest();
    // Entries in `first` are answered before the standing body, and an empty one is a refused
    // connection. Three refusals and then the manifest make the four fetches expected below.
    for (int i = 0; i < 3; ++i) server_.routes[versionh_path()].first.push_back({std::nullopt});
    // The pauses alone add up to 7 s, more than the default number of frames covers.
    boot_to_game(400);
    EXPECT_TRUE(game_started());
    const auto fetches = server_.of(versionh_path());
    ASSERT_EQ(fetches.size(), 4u);
    for (size_t i = 1; i < fetches.size(); ++i) {
        SCOPED_TRACE(i);
        const int64_t pause = int64_t{1000} << (i - 1);  // 1 s, 2 s, 4 s
        EXPECT_GE(fetches[i].at - fetches[i - 1].at, pause);
        // The slack of 99 ms is three frames of 33 ms, for noticing the failure and starting the
        // next request.
        EXPECT_LE(fetches[i].at - fetches[i - 1].at, pause + 3 * 33);
        // The mark has millisecond resolution and the fetches are at least a second apart, so two
        // addresses cannot coincide.
        EXPECT_NE(fetches[i].url, fetches[i - 1].url);  // each with its own mark
    }
    // Each refusal leaves two records: the transport's reason with the address, and the tip with
    // its retry text.
    EXPECT_EQ(count_lines(engine::LogKind::error, std::string("E Connection refused ") + kCdnPf),
              3u);
    EXPECT_EQ(count_lines(engine::LogKind::error, "E  404 # retry:_versionh"), 3u);
}

TEST_F(RunHybridTest, ReRequestsAFileThatFailedAndGoesOn) {
    publish_game();
    serve_manifest();
    const Ufile_item& game = *manifest_.hotfix[0];
    // The first answer arrives but is not the file the manifest describes, so it counts as a
    // failure. The second request gets the real body.
    server_.routes[kCdnPf + cache_name(game)].first.push_back({std::string("short")});
    boot_to_game();
    EXPECT_TRUE(game_started());
    EXPECT_EQ(launch->pMax, 0.5f);
    const auto gets = server_.of(kCdnPf + cache_name(game));
    ASSERT_EQ(gets.size(), 2u);
    EXPECT_THAT(gets[1].url, HasSubstr("?t="));
    EXPECT_GE(gets[1].at - gets[0].at, 1000);  // the pass waits out its backoff
    // The record says that this is attempt 1 at reloading the group of failed files, here a group
    // of one.
    EXPECT_EQ(count_lines(engine::LogKind::error, "E 第 1 次尝试重新加载 失败资源组： size=1"), 1u);
    // The 404 is the loader's wording for a failed file, not the server's status: the server did
    // answer, with the five bytes of "short".
    EXPECT_EQ(count_lines(engine::LogKind::error, "E 404#retry:1 asset:game.dll"), 1u);
}

TEST_F(RunHybridTest, AnUnreadableManifestStopsWithTheVersionError) {
    publish_game();
    server_.routes[versionh_path()].body = "\x8b\x1f random bytes, not a container";
    boot();
    // Two seconds is longer than the first retry pause of 1 s, so a loader that retried would show
    // a second fetch. Bytes that arrive but cannot be read end the boot instead.
    run_ms(2000);
    EXPECT_EQ(manifest_fetches(), 1u);
    EXPECT_THAT(file_requests(), IsEmpty());
    EXPECT_TRUE(window_shown());
    EXPECT_EQ(tip(), "need update app");
    EXPECT_EQ(launch->err_txt_content->text, launch->err_str_ver);
    // The wait button goes with errors that are being retried. This one is final, so it stays
    // hidden.
    EXPECT_FALSE(wait_button_shown());
    EXPECT_EQ(count_lines(engine::LogKind::error, std::string("E 资源版本格式读取错误 ") + kCdnPf),
              1u);
    EXPECT_FALSE(launched());
}

TEST_F(RunHybridTest, AHostileEntryMakesTheManifestUnreadableBeforeAnyFileIsFetched) {
    publish_game();
    // The digest and length are borrowed from a good entry, leaving the name as the only thing
    // wrong with this one. It is the second in its list, hence hotfix[1] in the record.
    manifest_.add_hotfix("../escape.dll", manifest_.hotfix[0]->md5, manifest_.hotfix[0]->length);
    serve_manifest();
    boot();
    run_ms(2000);
    EXPECT_THAT(file_requests(), IsEmpty());
    EXPECT_EQ(tip(), "need update app");
    EXPECT_EQ(
        count_lines(engine::LogKind::error, "hostile manifest entry hotfix[1] \"../escape.dll\""),
        1u);
    // Reading is all or nothing: the good entries listed beside the bad one are not kept either.
    EXPECT_THAT(E_ini::hybrid->aot, IsEmpty());
    EXPECT_THAT(E_ini::hybrid->hotfix, IsEmpty());
    // A cache name is the entry's name, an underscore and its digest, so this is where the file
    // would have landed, outside the cache directory.
    EXPECT_FALSE(test::file_exists(cache_dir() + "../escape.dll_" + manifest_.hotfix[0]->md5));
}

TEST_F(RunHybridTest, AManifestClaimingMillionsOfEntriesIsUnreadableAtOnce) {
    // The payload is wrapped as a proper container, so decoding succeeds and it is the entry count
    // that gets refused: 10000000 against a limit of 100000.
    const Bytes bomb = Eutil::byte_encode(test::manifest_count_payload(10'000'000, 120'000));
    server_.routes[versionh_path()].body = std::string(bomb.begin(), bomb.end());
    boot();
    run_ms(2000);
    EXPECT_EQ(manifest_fetches(), 1u);
    EXPECT_THAT(file_requests(), IsEmpty());
    EXPECT_EQ(tip(), "need update app");
    EXPECT_FALSE(wait_button_shown());
    EXPECT_EQ(count_lines(engine::LogKind::error,
                          "Eversion_hybrid: aot count 10000000 passes the 100000 entries"),
              1u);
    EXPECT_THAT(E_ini::hybrid->aot, IsEmpty());
}

TEST_F(RunHybridTest, AManifestWithoutFilesGoesStraightToTheCompletion) {
    serve_manifest();
    boot();
    run_ms(500);
    EXPECT_THAT(file_requests(), IsEmpty());
    // With no files to count, progress still has to reach the end of the group's half.
    EXPECT_EQ(launch->pMax, 0.5f);
    // The completion ran: with no game loaded it can only report the missing entry class.
    EXPECT_EQ(tip(), "can not found Main class! ");
    EXPECT_EQ(count_lines(engine::LogKind::error, "找不到启动类Main"), 1u);
}

TEST_F(RunHybridTest, ADamagedCachedFileIsDownloadedAgainAndNothingLoadsTwice) {
    settings_["log"] = "3";
    publish_game();
    serve_manifest();
    const Ufile_item& meta = *manifest_.aot[0];
    const Ufile_item& game = *manifest_.hotfix[0];
    const std::string game_url = kCdnPf + cache_name(game);
    // The metadata, loaded first, is fine in the cache; the assembly after it is not.
    test::write_file(cache_dir() + cache_name(meta),
                     std::string(published_["meta.so"].begin(), published_["meta.so"].end()));
    // The name is right but the content is not, so the damage shows only when the file is decoded.
    test::write_file(cache_dir() + cache_name(game), "damaged on the device");
    // Holding the replacement back freezes the boot between finding the damage and loading, the
    // state the next checks look at.
    server_.routes[game_url].hold = true;
    boot();
    ASSERT_TRUE(run_until([&] { return !server_.of(game_url).empty(); }, 30));
    // Even the first request carries a time mark here, because it replaces a bad copy.
    EXPECT_THAT(server_.of(game_url)[0].url, StartsWith(game_url + "?t="));
    // The damaged copy is removed before its replacement arrives, so it cannot be picked up again.
    EXPECT_FALSE(test::file_exists(cache_dir() + cache_name(game)));
    EXPECT_EQ(count_lines(engine::LogKind::error, "cached file does not decode"), 1u);
    run_ms(300);
    // Nothing is loaded while one file is missing, not even the metadata that decoded.
    EXPECT_EQ(count_lines(engine::LogKind::info, "load_aot:"), 0u);
    EXPECT_EQ(assemblies(), 0u);

    server_.routes[game_url].hold = false;
    ASSERT_TRUE(run_until([&] { return launched(); }, 30));
    EXPECT_TRUE(game_started());
    EXPECT_EQ(count_lines(engine::LogKind::info, " load_aot:meta.so. mode:super_set ret:ok"), 1u);
    EXPECT_EQ(assemblies(), 1u);
    // The line comes from the assembly reading the metadata, so it shows that the metadata was in
    // place when the game ran.
    EXPECT_EQ(count_lines(engine::LogKind::info, "uses_metadata: metadata says 42"), 1u);
    EXPECT_EQ(test::bytes_of(test::read_file(cache_dir() + cache_name(game))),
              published_["game.dll"]);
    EXPECT_THAT(file_requests(), testing::SizeIs(1));
}

// A file's bytes are freed once decoded, so a decode under a key pair replaced before the
// loading step cannot be redone from them: the file is fetched again instead.
TEST_F(RunHybridTest, AFileDecodedUnderAReplacedKeyPairIsFetchedAgain) {
    constexpr const char* kOtherKey = "0ther#k8";
    const Ufile_item& meta = *publish("meta.so", test::module_bytes(TEST_MODULE_METADATA), true);
    // The key pair is global state. Switching it between the two publish calls encodes the
    // metadata under the default pair and the assembly under the other.
    Eutil::setCD_key_g(kOtherKey, Eutil::default_civ());
    const Ufile_item& game =
        *publish("game.dll", test::module_bytes(TEST_MODULE_USES_METADATA), false);
    // The boot has to start under the default pair, or the cached metadata would not decode in the
    // first place.
    Eutil::setCD_key_g(Eutil::default_key(), Eutil::default_civ());
    serve_manifest();
    const std::string meta_url = kCdnPf + cache_name(meta);
    const std::string game_url = kCdnPf + cache_name(game);
    test::write_file(cache_dir() + cache_name(meta),
                     std::string(published_["meta.so"].begin(), published_["meta.so"].end()));
    server_.routes[game_url].hold = true;
    boot();
    ASSERT_TRUE(run_until([&] { return !server_.of(game_url).empty(); }, 30));
    // The cached metadata has decoded by now; the assembly comes under the new pair.
    Eutil::setCD_key_g(kOtherKey, Eutil::default_civ());
    server_.routes[game_url].hold = false;
    // The metadata came from the cache, so any request for it at all is the refetch.
    ASSERT_TRUE(run_until([&] { return !server_.of(meta_url).empty(); }, 30));

    EXPECT_THAT(server_.of(meta_url)[0].url, StartsWith(meta_url + "?t="));
    EXPECT_EQ(count_lines(engine::LogKind::error, "the key pair changed after decoding"), 1u);
    // The cached copy is not at fault and stays.
    EXPECT_TRUE(test::file_exists(cache_dir() + cache_name(meta)));
    EXPECT_EQ(count_lines(engine::LogKind::info, "load_aot:"), 0u);
    EXPECT_EQ(assemblies(), 0u);
}

// A file that arrives verified but cannot be used stops the boot with the version error.
struct RefusedRow {
    const char* name;
    bool aot;            // where the bad file is listed
    bool raw;            // published as it is, not as a container
    const char* module;  // its content: a module path, or null for text
    // A fragment of the error record expected exactly once, which tells at what stage the file was
    // refused.
    const char* record;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of the
// type. Without it a failure would show the row as raw bytes.
void PrintTo(const RefusedRow& r, std::ostream* os) {
    *os << r.name;
}

class RefusedFileTest : public RunHybridTest, public ::testing::WithParamInterface<RefusedRow> {};

TEST_P(RefusedFileTest, ShowsTheVersionErrorNamingTheFile) {
    const RefusedRow& row = GetParam();
    const Bytes content = row.module ? test::module_bytes(row.module)
                                     : test::bytes_of("these bytes are no shared object");
    if (row.aot) {
        if (row.raw)
            publish_raw("bad.bin", content, true);
        else
            publish("bad.bin", content, true);
        // A good assembly is listed beside the bad metadata, so the check for zero assemblies also
        // shows that refused metadata keeps the game from loading.
        publish("game.dll", test::module_bytes(TEST_MODULE_GAME_A), false);
    } else {
        if (row.raw)
            publish_raw("bad.bin", content, false);
        else
            publish("bad.bin", content, false);
    }
    serve_manifest();
    boot();
    run_ms(1500);
    EXPECT_TRUE(window_shown());
    EXPECT_EQ(tip(), "load error asset:bad.bin");
    EXPECT_FALSE(wait_button_shown());
    EXPECT_EQ(launch->err_txt_content->text, launch->err_str_ver);
    // The record names the file by its cache name, so the underscore is followed by the digest.
    EXPECT_EQ(count_lines(engine::LogKind::error, "file cannot be used: bad.bin_"), 1u);
    EXPECT_EQ(count_lines(engine::LogKind::error, row.record), 1u);
    EXPECT_EQ(assemblies(), 0u);
    EXPECT_FALSE(launched());
}

// The rows fail at three successive stages: decoding the container, loading metadata and loading
// an assembly. Their names become part of the test names, so they must be unique and use only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Rows, RefusedFileTest,
    ::testing::Values(RefusedRow{"downloaded_not_a_container", false, true, nullptr,
                                 "does not decode"},
                      RefusedRow{"metadata_refused", true, false, nullptr,
                                 "load_aot:bad.bin. mode:super_set ret:not_shared_object"},
                      RefusedRow{"assembly_refused", false, false, TEST_MODULE_NO_DESCRIPTOR,
                                 "loadAssembly:bad.bin refused: "}),
    [](const ::testing::TestParamInfo<RefusedRow>& info) { return info.param.name; });

// The modules load on the main thread within the frame's budget, at least one a frame.
struct BudgetRow {
    const char* name;
    bool spent;                  // the budget's clock spends it all at every reading
    std::vector<size_t> frames;  // the modules loaded in each frame that loaded any
};
void PrintTo(const BudgetRow& r, std::ostream* os) {
    *os << r.name;
}
class LoadingBudgetTest : public RunHybridTest, public ::testing::WithParamInterface<BudgetRow> {};

TEST_P(LoadingBudgetTest, TheModulesLoadWithinTheFrameBudgetAtLeastOneAFrame) {
    const BudgetRow& row = GetParam();
    settings_["log"] = "1";
    publish_game();
    serve_manifest();
    boot();
    int64_t work_us = 0;
    if (row.spent) E_api::loader->workClockUs = [&work_us] { return work_us += 1000000; };
    std::vector<size_t> frames;
    size_t before = 0;
    for (int i = 0; i < 100 && !launched(); ++i) {
        frame();
        const size_t loaded = count_lines(engine::LogKind::info, " load_aot:") +
                              count_lines(engine::LogKind::info, " loadAssembly:");
        if (loaded > before) frames.push_back(loaded - before);
        before = loaded;
    }
    EXPECT_TRUE(game_started());
    EXPECT_EQ(frames, row.frames);
}

INSTANTIATE_TEST_SUITE_P(Rows, LoadingBudgetTest,
                         ::testing::Values(BudgetRow{"budget_spent_at_every_reading", true, {1, 1}},
                                           // The virtual clock stands still within a frame.
                                           BudgetRow{"clock_standing_still", false, {2}}),
                         [](const ::testing::TestParamInfo<BudgetRow>& info) {
                             return info.param.name;
                         });

// The manifest under a signing key: what the server holds beside it.
struct SignedRow {
    const char* name;
    enum Sig { none, good, other_key, tampered, short_sig } sig;
    // Read only in rows where a signature is served and refused. The good row returns before it is
    // used, and the unsigned row expects the record of a missing file.
    const char* check = "";  // the release gate's check that refuses it
};

void PrintTo(const SignedRow& r, std::ostream* os) {
    *os << r.name;
}

class SignedManifestTest : public RunHybridTest, public ::testing::WithParamInterface<SignedRow> {
  protected:
    // The public half of this key goes into the settings. The other key signs in one row only and
    // is never configured.
    test::SigningKey key_;
    test::SigningKey other_;
};

TEST_P(SignedManifestTest, IsReadOnlyWhenItsSignatureVerifies) {
    const SignedRow& row = GetParam();
    settings_["manifest_key"] = key_.public_key_base64();
    publish_game();
    const std::string signed_manifest = manifest_file();
    std::string served = signed_manifest;
    const Bytes message = test::bytes_of(signed_manifest);
    // Signed before the switch, so the tampered row serves a changed manifest beside a genuine
    // envelope made for the original.
    std::string sig = key_.envelope(message);
    switch (row.sig) {
        case SignedRow::none:
            break;
        case SignedRow::good:
            break;
        case SignedRow::other_key:
            sig = other_.envelope(message);
            break;
        case SignedRow::tampered: {
            // A manifest the publisher never signed, naming another game module.
            manifest_.hotfix.clear();
            publish("game.dll", test::module_bytes(TEST_MODULE_GAME_B), false);
            served = manifest_file();
            break;
        }
        case SignedRow::short_sig:
            sig.erase(sig.size() - 4, 1);  // one base64 digit of the signature fewer
            break;
    }
    server_.routes[versionh_path()].body = served;
    // Without a body the signature's address answers 404, which is the unsigned row.
    if (row.sig != SignedRow::none) server_.routes[sig_path()].body = sig;

    boot();
    ASSERT_TRUE(run_until([&] { return !server_.of(sig_path()).empty(); }, 10));
    const auto first = server_.of(versionh_path()).front();
    // One moment of the server for both halves.
    EXPECT_EQ(server_.of(sig_path()).front().url,
              sig_path() + first.url.substr(first.url.find('?')));
    if (row.sig == SignedRow::good) {
        ASSERT_TRUE(run_until([&] { return launched(); }, 60));
        EXPECT_TRUE(game_started());
        EXPECT_EQ(count_lines(engine::LogKind::warning, "not verified"), 0u);
        return;
    }

    // Long enough for exactly four fetches: the pauses of 1, 2 and 4 s end at about 7 s, and a
    // further doubling would put the fifth near 15 s.
    run_ms(8000);
    EXPECT_EQ(assemblies(), 0u);
    EXPECT_THAT(file_requests(), IsEmpty());
    EXPECT_THAT(E_ini::hybrid->hotfix, IsEmpty());
    const auto fetches = server_.of(versionh_path());
    ASSERT_EQ(fetches.size(), 4u);
    for (size_t i = 1; i < fetches.size(); ++i) {
        SCOPED_TRACE(i);
        // 1 s, 2 s, 4 s after the refusal, which comes a few frames after the fetch.
        const int64_t pause = int64_t{1000} << (i - 1);
        EXPECT_GE(fetches[i].at - fetches[i - 1].at, pause);
        EXPECT_LE(fetches[i].at - fetches[i - 1].at, pause + 5 * 33);
    }
    // Every attempt asks for both halves again; a signature is not reused for a later manifest.
    EXPECT_EQ(server_.of(sig_path()).size(), fetches.size());
    // An unsigned release fails while fetching, before the gate has anything to judge, so its
    // record and tip differ from those of a refusal.
    const bool missing = row.sig == SignedRow::none;
    EXPECT_GE(count_lines(engine::LogKind::error,
                          missing ? "E  404 # retry:_versionh.sig"
                                  : std::string("E [hybrid] release refused by its ") + row.check +
                                        " check:"),
              4u);
    EXPECT_TRUE(window_shown());
    EXPECT_EQ(tip(), missing ? " 404 # retry:_versionh.sig" : "sign error # retry:_versionh");
    // Unlike an unreadable manifest, a refused one is retried, since the server may yet publish a
    // matching pair. The window therefore offers waiting.
    EXPECT_TRUE(wait_button_shown());
}

// The named check shows which part failed. In the tampered row the envelope is genuine but the
// served manifest has another digest, so sha256 fails. In the wrongly signed row the digest fits
// and the signature does not.
INSTANTIATE_TEST_SUITE_P(
    Rows, SignedManifestTest,
    ::testing::Values(SignedRow{"good", SignedRow::good}, SignedRow{"unsigned", SignedRow::none},
                      SignedRow{"wrongly_signed", SignedRow::other_key, "signature"},
                      SignedRow{"tampered", SignedRow::tampered, "sha256"},
                      SignedRow{"short_signature", SignedRow::short_sig, "malformed"}),
    [](const ::testing::TestParamInfo<SignedRow>& info) { return info.param.name; });

TEST_F(RunHybridTest, AnEmptyKeySettingCannotSwitchTheBuildsKeyOff) {
    const std::string refused = "[hybrid] an empty manifest_key is refused";
    // The key can come from the build, the host's settings or a debug override. An absent optional
    // leaves that source unset, which is a different case from one that is set but empty. In the
    // second row the refused override falls back to BUILD, not to HOST.
    const struct {
        const char* name;
        const char* built_in;
        std::optional<std::string> host;
        std::optional<std::string> override_;
        std::string key;
        bool record;
    } rows[] = {
        {"empty override, build key", "BUILD", std::nullopt, "", "BUILD", true},
        {"empty override over a host key", "BUILD", "HOST", "", "BUILD", true},
        {"empty host setting is not set", "BUILD", "", std::nullopt, "BUILD", false},
        {"override replaces the build key", "BUILD", std::nullopt, "OVER", "OVER", false},
        {"no build key: empty stays empty", "", std::nullopt, "", "", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Records are counted per row, so those of the row before must go.
        console_->lines.clear();
        std::map<std::string, std::string> host;
        if (row.host) host["manifest_key"] = *row.host;
        engine::HostBridge::install_settings(std::string(engine::host_config_class), host);
        // The overrides are static, so each row starts from a fresh map or it would inherit the
        // previous row's value.
        E_debug::_d = std::make_unique<std::map<std::string, std::string>>();
        if (row.override_) E_debug::set_str("manifest_key", *row.override_);
        EXPECT_EQ(_run_hybrid::manifest_key(row.built_in), row.key);
        EXPECT_EQ(count_lines(engine::LogKind::error, refused), row.record ? 1u : 0u);
    }
    // Drops the overrides so that they do not reach later tests.
    E_debug::_d.reset();
}

// The loader on its own, with no launch screen at all: everything it has to say goes to the
// callbacks it was started with, and every call into it runs as one of their boot steps.
TEST_F(RunHybridTest, WithoutALaunchScreenTheLoaderReportsToTheCallbacksItStartedWith) {
    publish_game();
    serve_manifest();
    server_.routes[versionh_path()].first.push_back({std::nullopt});  // one refused fetch
    engine::HostBridge::install_settings(std::string(engine::host_config_class), settings_);
    engine::App::set_playing(true);
    E_api::init();
    ASSERT_NE(E_api::loader, nullptr);
    E_api::loader->retry = 0;
    E_ini::cdn_pf = kCdnPf;
    ASSERT_EQ(Dlaunch::inst, nullptr);

    std::vector<std::string> said;
    std::set<std::string> steps;
    _run_hybrid::Reports reports;
    reports.error = [&](const std::optional<std::string>& e, int32_t t) {
        said.push_back("error " + e.value_or("none") + " " + std::to_string(t));
    };
    reports.progress = [&](float p) { said.push_back("progress " + std::to_string(p)); };
    reports.step = [&](const char* label, const Action& f) {
        steps.insert(label);
        f();
    };
    bool done = false;
    auto loader = std::make_shared<_run_hybrid>();
    loader->start(std::move(reports), Action([&] { done = true; }));
    ASSERT_TRUE(run_until([&] { return done; }, 200));

    EXPECT_EQ(assemblies(), 1u);
    EXPECT_THAT(said, ::testing::ElementsAre("error  404 # retry:_versionh 0",
                                             "progress " + std::to_string(0.2f),
                                             "progress " + std::to_string(0.25f),
                                             "progress " + std::to_string(0.5f), "error none 0"));
    EXPECT_THAT(steps, ::testing::ElementsAre("files", "manifest", "modules", "track envelope"));
    EXPECT_EQ(Dlaunch::inst, nullptr);
}

TEST_F(RunHybridTest, AConfiguredKeyThatCannotBeUsedRefusesToBoot) {
    settings_["manifest_key"] = "c2hvcnQ=";  // base64, but of 5 bytes
    publish_game();
    serve_manifest();
    boot();
    run_ms(1000);
    // The key is checked before anything is requested. A key that is set but unusable stops the
    // boot, whereas having none only leaves a warning.
    EXPECT_EQ(manifest_fetches(), 0u);
    EXPECT_EQ(tip(), "need update app");
    EXPECT_EQ(count_lines(engine::LogKind::error, "is not the base64 of a 32-byte"), 1u);
}

}  // namespace
}  // namespace dlaunch
