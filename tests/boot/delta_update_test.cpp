// Patches through the whole boot: release 1's game.dll in the cache, release 2's listed and
// served beside a patch between them and the index naming it. The patch serves whatever case
// the manifest and the cache write their digests in; what it rebuilds is kept only when it is
// the manifest's file; a patch no smaller than its file and a partial download of the file are
// never traded for a patch; an index the server does not have costs one request.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <ostream>
#include <string>

#include "boot/boot_env.h"
#include "util/gzip_resync.h"
#include "util/patch_index.h"
#include "util/raw_patch.h"
#include "util/zpatch.h"

namespace dlaunch {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;

std::string upper(std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}
std::string text(const Bytes& b) {
    return {b.begin(), b.end()};
}

class DeltaUpdateTest : public test::BootEnv {
  protected:
    void SetUp() override {
        BootEnv::SetUp();
        const Bytes meta = Eutil::byte_encode(test::module_bytes(TEST_MODULE_METADATA));
        publish_raw("meta.so", meta, true);
        test::write_file(cache_dir() + cache_name(*manifest_.aot[0]), text(meta));
        // Release 2: the module with bytes after its segments, which the loader ignores.
        Bytes game = test::module_bytes(TEST_MODULE_USES_METADATA);
        v1_ = Eutil::byte_encode(game);
        for (const char c : std::string("release 2 data")) game.push_back(static_cast<uint8_t>(c));
        v2_ = Eutil::byte_encode(game);
        patch_ = zpatch::make_between_containers(v1_, v2_);
        line_ = {"game.dll", Eutil::md5_bytes(v1_), Eutil::md5_bytes(v2_), Eutil::md5_bytes(patch_),
                 patch_.size()};
    }

    // Release 1's file in the cache under its digest in either case.
    void cache_v1(bool upper_case = false) {
        base_ = cache_dir() + "game.dll_" + (upper_case ? upper(line_.from_md5) : line_.from_md5);
        test::write_file(base_, text(v1_));
    }
    // Release 2 listed with its digest in either case, and the manifest served.
    void list_v2(bool upper_case = false) {
        listed_ = upper_case ? upper(line_.to_md5) : line_.to_md5;
        manifest_.add_hotfix("game.dll", listed_, static_cast<int32_t>(v2_.size()));
        server_.routes[whole_url()].body = text(v2_);
        serve_manifest();
    }
    // The index with `line` and the patch it names.
    void serve_patch(const PatchLine& line, const Bytes& patch) {
        server_.routes[index_url()].body = PatchIndex::write({line});
        server_.routes[kCdnPf + line.file_name()].body = text(patch);
    }
    void boot_to_game() {
        boot();
        ASSERT_TRUE(run_until([&] { return launched(); }, 200));
        EXPECT_TRUE(game_started());
    }

    // Release 1 and 2 as the resynchronising writer makes them, and the raw patch between them,
    // in place of the plain writer's.
    void resynchronising() {
        Bytes game = test::module_bytes(TEST_MODULE_USES_METADATA);
        v1_ = Eutil::encrypt(gzip::compress_resynchronising(game));
        for (const char c : std::string("release 2 data")) game.push_back(static_cast<uint8_t>(c));
        v2_ = Eutil::encrypt(gzip::compress_resynchronising(game));
        patch_ = zpatch::make_between_containers(v1_, v2_);
        line_ = {"game.dll", Eutil::md5_bytes(v1_), Eutil::md5_bytes(v2_), Eutil::md5_bytes(patch_),
                 patch_.size()};
        const raw_patch::Made m = raw_patch::make(v1_, v2_);
        rpatch_ = m.patch;
        raw_ = {line_, m.raw_length, gzip::resync_encoder()};
        raw_.patch.patch_md5 = Eutil::md5_bytes(rpatch_);
        raw_.patch.length = rpatch_.size();
    }
    void serve_raw_patch(const RawPatchLine& line, const Bytes& patch) {
        server_.routes[raw_index_url()].body = RawPatchIndex::write({line});
        server_.routes[kCdnPf + line.file_name()].body = text(patch);
    }

    static std::string index_url() { return std::string(kCdnPf) + PatchIndex::file_name; }
    static std::string raw_index_url() { return std::string(kCdnPf) + RawPatchIndex::file_name; }
    std::string raw_patch_url() const { return kCdnPf + raw_.file_name(); }
    std::string whole_url() const { return kCdnPf + std::string("game.dll_") + listed_; }
    std::string patch_url() const { return kCdnPf + line_.file_name(); }
    size_t asked(const std::string& url) const { return server_.of(url).size(); }
    // The cache holds release 2's file, as a whole download gives it, once the worker that
    // writes it is done (the game may start on the bytes in memory before that).
    void expect_v2_cached() const {
        engine::WorkerPool::shared().wait_idle();
        EXPECT_EQ(test::read_file(cache_dir() + "game.dll_" + listed_), text(v2_));
    }

    Bytes v1_, v2_, patch_, rpatch_;
    PatchLine line_;
    RawPatchLine raw_;
    std::string base_, listed_;
};

struct CaseRow {
    const char* name;
    bool upper_manifest;
    bool upper_base;
};

void PrintTo(const CaseRow& row, std::ostream* os) {
    *os << row.name;
}

class DeltaDigestCase : public DeltaUpdateTest, public ::testing::WithParamInterface<CaseRow> {};

TEST_P(DeltaDigestCase, ThePatchAppliesWhateverCaseTheDigestsAreWrittenIn) {
    cache_v1(GetParam().upper_base);
    list_v2(GetParam().upper_manifest);
    serve_patch(line_, patch_);
    boot_to_game();
    EXPECT_EQ(asked(index_url()), 1u);
    EXPECT_EQ(asked(patch_url()), 1u);
    EXPECT_EQ(asked(whole_url()), 0u);
    expect_v2_cached();
    EXPECT_THAT(lines(engine::LogKind::warning),
                testing::Not(testing::Contains(HasSubstr("[patch]"))));
}

INSTANTIATE_TEST_SUITE_P(Rows, DeltaDigestCase,
                         ::testing::Values(CaseRow{"lower", false, false},
                                           CaseRow{"upper", true, true},
                                           CaseRow{"upper_manifest_lower_base", true, false},
                                           CaseRow{"lower_manifest_upper_base", false, true}),
                         [](const ::testing::TestParamInfo<CaseRow>& info) {
                             return info.param.name;
                         });

TEST_F(DeltaUpdateTest, AValidPatchThatRebuildsAnotherFileIsRefusedAndTheFileComesWhole) {
    // The index and the patches are not signed: a patch with a good frame and checksum that
    // makes bytes of the right length but not the manifest's digest.
    Bytes forged = v2_;
    forged[forged.size() / 2] ^= 0x40;
    const Bytes patch = zpatch::make_between_containers(v1_, forged);
    ASSERT_EQ(zpatch::rebuild_container(v1_, patch, forged.size()), forged);
    PatchLine line = line_;
    line.patch_md5 = Eutil::md5_bytes(patch);
    line.length = patch.size();
    cache_v1();
    list_v2();
    serve_patch(line, patch);
    boot_to_game();
    EXPECT_EQ(asked(patch_url()), 1u);
    EXPECT_EQ(asked(whole_url()), 1u);
    EXPECT_EQ(count_lines(engine::LogKind::warning, "the rebuilt file is not the manifest's (MD5 " +
                                                        Eutil::md5_bytes(forged) + ")"),
              1u);
    expect_v2_cached();
    // The base is what its name says, so it stays.
    EXPECT_EQ(test::read_file(base_), text(v1_));
}

TEST_F(DeltaUpdateTest, APatchAsLongAsItsFileIsNeverAskedFor) {
    PatchLine line = line_;
    line.length = v2_.size();
    cache_v1();
    list_v2();
    serve_patch(line, patch_);
    boot_to_game();
    EXPECT_EQ(asked(patch_url()), 0u);
    EXPECT_EQ(asked(whole_url()), 1u);
    expect_v2_cached();
}

TEST_F(DeltaUpdateTest, APartialDownloadOfTheFileIsResumedRatherThanPatched) {
    settings_["resume_min_bytes"] = "1";
    cache_v1();
    list_v2();
    serve_patch(line_, patch_);
    const std::string part = cache_dir() + "game.dll_" + listed_ + ".part";
    test::write_file(part, text(v2_).substr(0, 100));
    boot_to_game();
    EXPECT_EQ(asked(index_url()), 0u);
    EXPECT_EQ(asked(patch_url()), 0u);
    ASSERT_EQ(asked(whole_url()), 1u);
    EXPECT_EQ(http_->find(server_.of(whole_url())[0].url)->partial_file, part);
    expect_v2_cached();
}

TEST_F(DeltaUpdateTest, AnIndexTheServerDoesNotHaveIsAskedForOnce) {
    cache_v1();
    list_v2();
    boot();
    E_api::loader->retry = 3;
    ASSERT_TRUE(run_until([&] { return launched(); }, 200));
    EXPECT_TRUE(game_started());
    EXPECT_EQ(asked(index_url()), 1u);
    EXPECT_EQ(asked(whole_url()), 1u);
    EXPECT_EQ(count_lines(engine::LogKind::warning, "[patch] no patch index"), 1u);
    expect_v2_cached();
}

TEST_F(DeltaUpdateTest, AnIndexThatFailsOtherwiseIsAskedAgainAndThenServes) {
    cache_v1();
    list_v2();
    serve_patch(line_, patch_);
    auto& first = server_.routes[index_url()].first;
    first.push_back({std::nullopt, 503});
    first.push_back({std::nullopt});  // a refused connection
    first.push_back({std::nullopt, 503});
    boot();
    E_api::loader->retry = 3;
    ASSERT_TRUE(run_until([&] { return launched(); }, 200));
    EXPECT_TRUE(game_started());
    EXPECT_EQ(asked(index_url()), 4u);
    EXPECT_EQ(asked(patch_url()), 1u);
    EXPECT_EQ(asked(whole_url()), 0u);
    expect_v2_cached();
}

TEST_F(DeltaUpdateTest, ARawPatchIsPreferredToAStreamPatch) {
    resynchronising();
    cache_v1();
    list_v2();
    serve_patch(line_, patch_);
    serve_raw_patch(raw_, rpatch_);
    boot_to_game();
    EXPECT_EQ(asked(raw_index_url()), 1u);
    EXPECT_EQ(asked(raw_patch_url()), 1u);
    EXPECT_EQ(asked(patch_url()), 0u);
    EXPECT_EQ(asked(whole_url()), 0u);
    expect_v2_cached();
    EXPECT_THAT(lines(engine::LogKind::warning),
                testing::Not(testing::Contains(HasSubstr("[patch]"))));
}

TEST_F(DeltaUpdateTest, ARawPatchOfAnotherEncoderGivesWayToTheStreamPatch) {
    resynchronising();
    RawPatchLine other = raw_;
    other.encoder = "zlib-1.2.13-l9-p64k";
    cache_v1();
    list_v2();
    serve_patch(line_, patch_);
    serve_raw_patch(other, rpatch_);
    boot_to_game();
    EXPECT_EQ(asked(raw_patch_url()), 0u);
    EXPECT_EQ(asked(patch_url()), 1u);
    EXPECT_EQ(asked(whole_url()), 0u);
    EXPECT_EQ(count_lines(engine::LogKind::warning, "its encoder zlib-1.2.13-l9-p64k"), 1u);
    expect_v2_cached();
}

enum class RawFault {
    other_base,
    damaged,
    not_the_lines,
    other_encoder,
    over_bound,
    wrong_raw_length,
    forged
};

struct RawFaultRow {
    const char* name;
    RawFault fault;
    size_t asked;  // requests for the raw patch
    const char* says;
};

void PrintTo(const RawFaultRow& row, std::ostream* os) {
    *os << row.name;
}

class RawPatchFault : public DeltaUpdateTest, public ::testing::WithParamInterface<RawFaultRow> {};

TEST_P(RawPatchFault, GivesTheWholeFileWithARecord) {
    resynchronising();
    Bytes game = test::module_bytes(TEST_MODULE_USES_METADATA);
    RawPatchLine line = raw_;
    Bytes patch = rpatch_;
    // A patch file the line names truly, unless the fault is that it does not.
    const auto name_it = [&line, &patch] {
        line.patch.patch_md5 = Eutil::md5_bytes(patch);
        line.patch.length = patch.size();
    };
    switch (GetParam().fault) {
        case RawFault::other_base:
            // A good frame made from another base than the line names: the module and a few
            // bytes more, so every copy the patch makes from it reaches back too far.
            game.insert(game.end(), 100, 0);
            patch =
                raw_patch::make(Eutil::encrypt(gzip::compress_resynchronising(game)), v2_).patch;
            name_it();
            break;
        case RawFault::damaged:
            patch[patch.size() - 2] ^= 0x10;  // in the frame's checksum
            name_it();
            break;
        case RawFault::not_the_lines:
            patch[patch.size() / 2] ^= 0x10;
            break;
        case RawFault::other_encoder:
            line.encoder = "zlib-1.3-l9-p64k";
            break;
        case RawFault::over_bound:
            line.raw_length = RawPatchIndex::max_raw_share * v2_.size() + 1;
            break;
        case RawFault::wrong_raw_length:
            line.raw_length += 1;
            break;
        case RawFault::forged:
            // A good frame that makes another module than the manifest's, of its length.
            for (const char c : std::string("release 2 data"))
                game.push_back(static_cast<uint8_t>(c));
            game[game.size() / 2] ^= 1;
            patch =
                raw_patch::make(v1_, Eutil::encrypt(gzip::compress_resynchronising(game))).patch;
            name_it();
            break;
    }
    cache_v1();
    list_v2();
    serve_raw_patch(line, patch);
    boot_to_game();
    EXPECT_EQ(asked(raw_patch_url()), GetParam().asked);
    EXPECT_EQ(asked(whole_url()), 1u);
    EXPECT_EQ(count_lines(engine::LogKind::warning, GetParam().says), 1u);
    expect_v2_cached();
}

INSTANTIATE_TEST_SUITE_P(
    Rows, RawPatchFault,
    ::testing::Values(
        RawFaultRow{"other_base", RawFault::other_base, 1, "raw patch: zpatch: apply"},
        RawFaultRow{"damaged", RawFault::damaged, 1, "raw patch: zpatch:"},
        RawFaultRow{"not_the_lines", RawFault::not_the_lines, 1,
                    "is not the one its index line names"},
        RawFaultRow{"other_encoder", RawFault::other_encoder, 0, "is not this build's"},
        RawFaultRow{"over_bound", RawFault::over_bound, 0, "times the file's length"},
        RawFaultRow{"wrong_raw_length", RawFault::wrong_raw_length, 1, "raw patch: zpatch:"},
        RawFaultRow{"forged", RawFault::forged, 1, "the rebuilt file is not the manifest's"}),
    [](const ::testing::TestParamInfo<RawFaultRow>& info) { return info.param.name; });

}  // namespace
}  // namespace dlaunch
