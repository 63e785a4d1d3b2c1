// Delta updates end to end, with the real publisher and launcher: a second release whose assembly
// changed a little reaches a warm device as a raw patch (as a stream patch from a server without
// raw ones), and the cache then holds exactly the file a whole download gives; a damaged patch, an
// index naming a patch that is not there, a damaged base in the cache and a server without _patches
// each fall back to the whole file with a record. (Prune and its patches: releases_test.cpp.)
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "e2e/e2e.h"

namespace dlaunch::test {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;

class DeltaUpdates : public E2e {
  protected:
    void SetUp() override {
        E2e::SetUp();
        v1_ = module("Assembly-CSharp.so_");
        // Release 2: the sample's assembly with a few bytes more after its ELF segments, which
        // the loader ignores, so the game still loads.
        const std::string changed = path("v2/Assembly-CSharp.so");
        write_file(changed, read_file(SAMPLE_ASSEMBLY) + "release 2 data");
        const test::Run r =
            run_program({DLAUNCH_PUBLISH, "--out", path("content"), "--version-api", "2", "--key",
                         path("manifest.pem"), "--aot", SAMPLE_METADATA, "--hotfix", changed},
                        dir());
        ASSERT_EQ(r.code, 0) << r.err;
        published_ = r.out;
        for (const std::string& name : list_dir(path("content"))) {
            if (name.starts_with("Assembly-CSharp.so_") && name != v1_ &&
                !name.ends_with(".zpatch") && !name.ends_with(".rpatch"))
                v2_ = name;
            if (name.ends_with(".zpatch")) stream_patch_ = name;
            if (name.ends_with(".rpatch")) patch_ = name;
        }
        ASSERT_FALSE(v2_.empty());
        ASSERT_FALSE(patch_.empty());
        ASSERT_FALSE(stream_patch_.empty());
    }
    // Release 1 served, a cold boot of `data`; then release 2 served, as the content folder
    // holds it.
    void cold_boot_then_serve_v2(const std::string& data) {
        serve_content();
        const test::Run cold = boot(data, 20);
        ASSERT_EQ(cold.code, 0) << cold.err;
        for (const std::string& name : list_dir(path("content")))
            if (name != "_releases")
                server_.set_body("/android/" + name, read_file(path("content/" + name)));
    }
    size_t whole_file_requests() const { return requests_with("/android/" + v2_).size(); }
    std::string summary(const std::string& data) const {
        const std::string log = app_log(data);
        const size_t at = log.rfind("[boot] release ");
        return at == std::string::npos ? "" : log.substr(at, log.find('\n', at) - at);
    }

    // The patch a device takes: the raw one.
    std::string v1_, v2_, patch_, stream_patch_, published_;
};

TEST_F(DeltaUpdates, AWarmBootDownloadsThePatchAndCachesTheFileAWholeDownloadGives) {
    EXPECT_THAT(published_, HasSubstr("\npatch Assembly-CSharp.so from " + v1_.substr(19, 12)));
    EXPECT_THAT(published_, HasSubstr("\nraw patch Assembly-CSharp.so from " + v1_.substr(19, 12)));
    for (const char* name : {"_patches", "_patches2"}) {
        SCOPED_TRACE(name);
        const std::string index = read_file(path("content/") + name);
        EXPECT_THAT(index, testing::StartsWith("Assembly-CSharp.so " + v1_.substr(19) + " " +
                                               v2_.substr(19) + " "));
        EXPECT_EQ(count_of(index, "\n"), 1u);
    }

    cold_boot_then_serve_v2("data");
    const test::Run warm = boot("data", 20);
    ASSERT_EQ(warm.code, 0) << warm.err;
    EXPECT_THAT(warm.err, HasSubstr(kGameStarted));
    EXPECT_EQ(whole_file_requests(), 0u);
    EXPECT_THAT(requests_with("/android/" + patch_), SizeIs(1));
    EXPECT_THAT(requests_with("/android/" + stream_patch_), IsEmpty());
    // Each index is asked for once, with the manifest's time mark.
    for (const char* index : {"/android/_patches?_t", "/android/_patches2?_t"}) {
        const std::vector<std::string> asked = requests_with(index);
        ASSERT_THAT(asked, SizeIs(1));
        const std::string mark = asked[0].substr(asked[0].find("?_t"), 20);
        EXPECT_THAT(requests_with("/android/_versionh" + mark), SizeIs(1));
    }

    EXPECT_EQ(read_file(path("data/_d/" + v2_)), read_file(path("content/" + v2_)));
    EXPECT_EQ(unverified_files(path("data/_d")), "");
    const size_t patch_bytes = read_file(path("content/" + patch_)).size();
    const size_t whole = read_file(path("content/" + v2_)).size();
    EXPECT_THAT(summary("data"),
                HasSubstr("files 1 from cache, 0 downloaded (0 bytes), 1 patched (" +
                          std::to_string(patch_bytes) + " bytes, " +
                          std::to_string(whole - patch_bytes) + " saved)"));
}

TEST_F(DeltaUpdates, AServerWithoutRawPatchesServesTheStreamPatch) {
    cold_boot_then_serve_v2("data");
    server_.set_status("/android/_patches2", 404);
    const test::Run warm = boot("data", 20);
    ASSERT_EQ(warm.code, 0) << warm.err;
    EXPECT_EQ(whole_file_requests(), 0u);
    EXPECT_THAT(requests_with("/android/" + stream_patch_), SizeIs(1));
    EXPECT_THAT(requests_with("/android/" + patch_), IsEmpty());
    EXPECT_EQ(read_file(path("data/_d/" + v2_)), read_file(path("content/" + v2_)));
    EXPECT_THAT(summary("data"), HasSubstr("1 patched"));
}

TEST_F(DeltaUpdates, EveryFaultOfAPatchFallsBackToTheWholeFileWithARecord) {
    struct Row {
        std::string data;
        const char* record;
        std::function<void(const std::string& data)> fault;
    } const rows[] = {
        {"damaged-patch", "the patch is not the one its index line names",
         [this](const std::string&) {
             std::string p = read_file(path("content/" + patch_));
             p[p.size() / 2] ^= 1;
             server_.set_body("/android/" + patch_, p);
         }},
        {"missing-patch", "the patch did not arrive",
         [this](const std::string&) { server_.set_status("/android/" + patch_, 404); }},
        {"damaged-base", "the cached base is damaged and removed",
         [this](const std::string& data) {
             const std::string base = path(data + "/_d/" + v1_);
             std::string b = read_file(base);
             for (size_t i = 0; i < b.size(); i += 7) b[i] = static_cast<char>(~b[i]);
             write_file(base, b);
         }},
        {"no-index", "[patch] no patch index, whole files are downloaded",
         [this](const std::string&) {
             server_.set_status("/android/_patches", 404);
             server_.set_status("/android/_patches2", 404);
         }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.data);
        cold_boot_then_serve_v2(row.data);
        row.fault(row.data);
        const size_t before = whole_file_requests();
        const test::Run warm = boot(row.data, 20);
        ASSERT_EQ(warm.code, 0) << warm.err;
        EXPECT_EQ(whole_file_requests(), before + 1);
        EXPECT_THAT(app_log(row.data), HasSubstr(row.record));
        EXPECT_EQ(read_file(path(row.data + "/_d/" + v2_)), read_file(path("content/" + v2_)));
        EXPECT_EQ(unverified_files(path(row.data + "/_d")), "");
        EXPECT_THAT(summary(row.data), HasSubstr("1 downloaded"));
        EXPECT_THAT(summary(row.data), HasSubstr("0 patched"));
    }
}

}  // namespace
}  // namespace dlaunch::test
