// The texture cache over the real HTTP client and a loopback server: one entry per URL, local
// copies before downloads, what the bytes decode to, disposal on the virtual clock, and the
// names and disk failures that must not stop a picture from being shown.
#include "net/sys_www_plugins.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/asset_archive.h"
#include "engine/files.h"
#include "engine/host_bridge.h"
#include "engine/scene.h"
#include "engine/testing/fault_file_backend.h"
#include "net/c_www_data.h"
#include "net/picture_env.h"
#include "runtime/e_task.h"
#include "support/hostile_inputs.h"
#include "support/peak_rss.h"

namespace dlaunch {
namespace {

using engine::LogKind;
using test::png;
using ::testing::AllOf;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Pictures are requested from the shared texture cache, and the tests check the entry, its
// texture, the copy on disk, the server's request count and the error log. A named picture with a
// usable local copy completes inside the request call; otherwise the transfer needs frames, so
// tests wait on the recorded completions. Disposal depends on the virtual clock, which some tests
// set to an exact millisecond. Red, or a different size, marks pictures planted on disk or packed
// in an archive, since the served ones are blue by default.
constexpr test::Rgba kRed{255, 0, 0, 255};

// What one requester was told: every completion and the fraction done at each progress report
// (-1 when the report carried no transfer record).
struct Calls {
    // Holding the shared pointers keeps an entry open to inspection after the cache has dropped
    // it.
    std::vector<std::shared_ptr<C_wwwCustom>> done;
    std::vector<float> progress;

    // The callbacks capture this object, so it has to outlive every request it is passed to.
    Fn_www_getCustom on_done() {
        return [this](const std::shared_ptr<C_wwwCustom>& e) { done.push_back(e); };
    }
    Fn_www_getCustom on_progress() {
        return [this](const std::shared_ptr<C_wwwCustom>& e) {
            // Real progress lies above 0 and up to 1, so the -1 of a report without a record
            // cannot pass for one.
            progress.push_back(e->curinfo ? e->curinfo->progress : -1);
        };
    }
};

class CacheTest : public test::PictureEnv {
  protected:
    void request(const std::string& url, const std::string& name, Calls& c) {
        cache().downloadTexture(url, name, c.on_done(), c.on_progress());
    }
    // Serves a picture at `path` and requests it.
    std::string serve_and_request(const std::string& path, const std::string& bytes,
                                  const std::string& name, Calls& c) {
        // The answer is in place before the request is made. The function does not wait: unless a
        // local copy exists, the entry it leaves behind is still unfinished.
        server_.set_body(path, bytes);
        const std::string url = server_.url(path);
        request(url, name, c);
        return url;
    }
    // One frame stamped exactly at `ms`.
    void frame_at(int64_t ms) {
        // Unlike frame(), this neither waits for the network nor moves the clock by a step, so a
        // test can land on either side of a time limit.
        clock_->set(ms);
        engine::FrameLoop::shared().frame();
    }
    bool cached(const std::string& url) const { return cache()._db.count(url) == 1; }
    std::vector<std::string> errors() const { return console_->texts(LogKind::error); }
};

TEST_F(CacheTest, TwoRequestsOfOneUrlShareTheFirstEntryAndItsNameWithAWarning) {
    Calls first, second;
    const std::string url = serve_and_request("/p/a.png", png(3, 2), "pics/first.png", first);
    request(url, "pics/second.png", second);

    // The second request adds no entry, so its name has no place to be kept; the warning is all
    // that remains of it.
    EXPECT_EQ(cache()._db.size(), 1u);
    const std::vector<std::string> warnings = console_->texts(LogKind::warning);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_THAT(warnings[0], HasSubstr(" W " + url +
                                       " (使用第一次的name)两次使用的name不一致 pics/first.png = "
                                       "pics/second.png"));

    // Waits for the manager to go idle rather than for the completions: the first download
    // completes both requesters, and the second one must also have ended before requests are
    // counted.
    ASSERT_TRUE(frames_until_idle());
    ASSERT_EQ(first.done.size(), 1u);
    ASSERT_EQ(second.done.size(), 1u);
    // Both requesters receive the same entry object, not two entries with equal contents.
    EXPECT_EQ(first.done[0], second.done[0]);
    const auto& tex = first.done[0]->texture;
    EXPECT_EQ(tex->name, "pics/first.png");
    EXPECT_EQ(tex->width(), 3);
    // Each request of an unfinished entry fetches on its own; the later report changes nothing.
    EXPECT_EQ(gets("/p/a.png"), 2u);
    EXPECT_EQ(test::read_file(base("pics/first.png")), png(3, 2));
    EXPECT_FALSE(test::file_exists(base("pics/second.png")));
}

TEST_F(CacheTest, AFinishedEntryAnswersBeforeTheCallReturnsAndLeavesProgressAlone) {
    // With a copy on disk the first request finishes without a frame, which gives the second a
    // finished entry to meet.
    test::write_file(base("pics/a.png"), png(3, 3));
    Calls first, later;
    request(server_.url("/p/a.png"), "pics/a.png", first);
    ASSERT_EQ(first.done.size(), 1u);

    request(server_.url("/p/a.png"), "pics/a.png", later);
    ASSERT_EQ(later.done.size(), 1u);
    EXPECT_EQ(later.done[0], first.done[0]);
    EXPECT_THAT(later.progress, IsEmpty());
    // Neither callback is stored in a finished entry; the completion is called directly and the
    // progress one is dropped.
    EXPECT_THAT(later.done[0]->progress, IsEmpty());
    EXPECT_THAT(later.done[0]->complete, IsEmpty());
    EXPECT_THAT(server_.request_lines(), IsEmpty());
}

TEST_F(CacheTest, ANamelessPictureIsKeptUnderTheFlattenedUrlAndNeverReadBack) {
    const std::string tmp = "_tmp/http__127.0.0.1" + std::to_string(server_.port()) + "_p_b.png";
    // A copy left by an earlier run: the cache writes it but does not look for it.
    test::write_file(base(tmp), png(9, 9, kRed));
    Calls c;
    serve_and_request("/p/b.png", png(4, 4), "", c);
    ASSERT_TRUE(frames_until([&] { return !c.done.empty(); }));

    EXPECT_EQ(c.done[0]->texture->name, tmp);
    // The picture left on disk is 9 wide and the served one 4, so the width shows which was
    // decoded.
    EXPECT_EQ(c.done[0]->texture->width(), 4);
    EXPECT_EQ(gets("/p/b.png"), 1u);
    // The download overwrote the older copy.
    EXPECT_EQ(test::read_file(base(tmp)), png(4, 4));
}

TEST_F(CacheTest, ANamedLocalCopyIsDecodedWithoutARequest) {
    // A name is looked up below the base root and among the packaged assets; each row puts its
    // file in just one of the two.
    const struct {
        const char* name;
        std::string file;
    } rows[] = {
        {"pics/in_base.png", base("pics/in_base.png")},
        {"pics/packaged.png", path("assets/pics/packaged.png")},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        test::write_file(row.file, png(5, 4));
        Calls c;
        request(server_.url("/p/" + std::string(row.name)), row.name, c);
        // No frame has run, so the picture was decoded inside the request call.
        ASSERT_EQ(c.done.size(), 1u);
        const auto& tex = c.done[0]->texture;
        EXPECT_EQ(tex->width(), 5);
        EXPECT_EQ(tex->height(), 4);
        EXPECT_FALSE(tex->readable());
        EXPECT_EQ(tex->name, row.name);
    }
    EXPECT_THAT(server_.request_lines(), IsEmpty());
}

TEST_F(CacheTest, DownloadedBytesAreAnArchiveTextureOrAnImageOrLeaveThePlaceholder) {
    using engine::AssetArchive;
    using engine::AssetKind;
    // An archive is tried for its first asset only: a texture there replaces the placeholder,
    // while a text there leaves no texture at all, even if a texture follows. Other bytes are
    // decoded as an image into the placeholder, which stays as it was when that fails.
    enum class Shown { archive_texture, nothing, decoded_in_place, placeholder };
    const struct {
        const char* what;
        std::string bytes;
        Shown shown;
        int width, height;
    } rows[] = {
        {"archive, texture first",
         test::text_of(
             AssetArchive::write({{"pic", AssetKind::texture, test::png_bytes(6, 3, kRed)},
                                  {"note", AssetKind::text, {'x'}}})),
         Shown::archive_texture, 6, 3},
        {"archive, text first",
         test::text_of(
             AssetArchive::write({{"note", AssetKind::text, {'x'}},
                                  {"pic", AssetKind::texture, test::png_bytes(6, 3, kRed)}})),
         Shown::nothing, 0, 0},
        {"png", png(7, 2), Shown::decoded_in_place, 7, 2},
        {"jpeg", test::text_of(test::jpeg_bytes(5, 5, kRed)), Shown::decoded_in_place, 5, 5},
        {"neither", "not a picture", Shown::placeholder, 2, 2},
    };
    int i = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        Calls c;
        // The names have no extension, so the kind of content can only be found from the bytes.
        const std::string name = "dec/" + std::to_string(i);
        const std::string url = serve_and_request("/d/" + std::to_string(i++), row.bytes, name, c);
        // Taken before any frame runs, while the entry still holds its placeholder. The later
        // checks compare against this object to tell replacement from decoding in place.
        const std::shared_ptr<engine::Texture> placeholder = cache()._db.at(url)->texture;
        ASSERT_TRUE(frames_until([&] { return !c.done.empty(); }));
        const auto& tex = c.done[0]->texture;
        switch (row.shown) {
            case Shown::nothing:
                EXPECT_EQ(tex, nullptr);
                EXPECT_FALSE(placeholder->alive());
                // There is no texture to measure here, so the row ends before the size checks.
                continue;
            case Shown::archive_texture:
                ASSERT_NE(tex, nullptr);
                EXPECT_NE(tex, placeholder);
                EXPECT_FALSE(placeholder->alive());
                EXPECT_EQ(tex->name, name);
                // The archive picture is red and the default one blue, so a full red channel shows
                // whose pixels these are. Reading them also needs a texture that has stayed
                // readable.
                EXPECT_EQ(tex->pixel(0, 0)[0], 255);
                break;
            case Shown::decoded_in_place:
                // The pixels were loaded into the same object, so whoever already holds the
                // placeholder now sees the picture.
                EXPECT_EQ(tex, placeholder);
                EXPECT_FALSE(tex->readable());
                break;
            case Shown::placeholder:
                EXPECT_EQ(tex, placeholder);
                EXPECT_TRUE(tex->alive());
                EXPECT_THAT(
                    errors(),
                    Contains(AllOf(HasSubstr(" E " + url + " " + name + " Parese Texture err! "),
                                   HasSubstr(" ====> "))));
                break;
        }
        EXPECT_EQ(tex->width(), row.width);
        EXPECT_EQ(tex->height(), row.height);
    }
}

// Pictures that once cost gigabytes or crashed the decoder: each leaves the placeholder with the
// record, at little cost. Of an archive only the first texture, the one kept, is decoded.
TEST_F(CacheTest, HostilePicturesLeaveThePlaceholderAtLittleCost) {
    const struct {
        const char* what;
        std::vector<uint8_t> bytes;
        const char* why;
    } rows[] = {
        {"141-byte JPEG claiming 16384 x 16384", test::truncated_jpeg(16384, 16384),
         "passes the limit"},
        {"archive of three of them", test::truncated_jpeg_archive(3, 16384),
         "asset 'bomb0': picture size 16384 x 16384 passes the limit"},
        {"archive of three claiming 4096 x 4096", test::truncated_jpeg_archive(3, 4096),
         "asset 'bomb0': JPEG: Corrupt JPEG data: premature end of data segment"},
        {"9-byte JPEG with a short Huffman table", test::short_huffman_jpeg(), "JPEG: "},
        {"16-bit PGM", test::short_pgm16(), "not a PNG or JPEG file"},
    };
    int i = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        // The entry is built by hand and passed straight to the parser, so no transfer or frame
        // adds to the memory measured.
        auto d = std::make_shared<C_wwwCustom>();
        d->url = "http://pictures.test/" + std::to_string(i++);
        // The counter has already moved on, so the first row pairs address 0 with name 1. The log
        // check reads both from the entry and does not depend on them matching.
        d->_name = "hostile/" + std::to_string(i);
        d->texture = engine::Texture::create(2, 2);
        const std::shared_ptr<engine::Texture> placeholder = d->texture;
        const test::PeakRss peak;
        cache().parseTexture(d, std::make_shared<Bytes>(row.bytes));
        // The bound is 16 MiB. At four bytes a pixel, 16384 x 16384 would take 1 GiB and even 4096
        // x 4096 takes 64 MiB, so filling one whole picture already breaks it.
        EXPECT_LT(peak.rise(), size_t{16} << 20);
        // A failed decode still completes the entry, so its requesters are not left waiting.
        EXPECT_TRUE(d->isComplete);
        ASSERT_EQ(d->texture, placeholder);
        EXPECT_TRUE(placeholder->alive());
        EXPECT_EQ(placeholder->width(), 2);
        EXPECT_THAT(
            errors(),
            Contains(AllOf(HasSubstr(" E " + d->url + " " + d->_name + " Parese Texture err! "),
                           HasSubstr(row.why))));
    }
}

TEST_F(CacheTest, AFailedDownloadCompletesWithThePlaceholder) {
    server_.set_status("/p/missing.png", 404);
    const std::string url = server_.url("/p/missing.png");
    Calls c;
    request(url, "", c);
    ASSERT_TRUE(frames_until([&] { return !c.done.empty(); }));

    ASSERT_EQ(c.done.size(), 1u);
    const C_wwwCustom& e = *c.done[0];
    EXPECT_TRUE(e.isComplete);
    // The texture is checked field by field because a requester may show the placeholder for good:
    // 2 x 2, no mipmaps, bilinear and clamped.
    const engine::Texture& tex = *e.texture;
    EXPECT_TRUE(tex.alive());
    EXPECT_EQ(tex.width(), 2);
    EXPECT_EQ(tex.height(), 2);
    EXPECT_FALSE(tex.mipmaps());
    EXPECT_EQ(tex.aniso_level, 1);
    EXPECT_EQ(tex.filter, engine::FilterMode::bilinear);
    EXPECT_EQ(tex.wrap, engine::WrapMode::clamp);
    EXPECT_EQ(tex.name, "_tmp/http__127.0.0.1" + std::to_string(server_.port()) + "_p_missing.png");
    // The texture carries the name of its would-be copy, but a failed download writes no file
    // there.
    EXPECT_FALSE(test::file_exists(base(tex.name)));
    // The callback lists are emptied on failure as well, so nothing captured by them is kept by
    // the entry.
    EXPECT_THAT(e.progress, IsEmpty());
    EXPECT_THAT(e.complete, IsEmpty());
}

TEST_F(CacheTest, APicturePastItsByteLimitIsRefusedOnceAndLeavesThePlaceholder) {
    // The limit comes from the host settings, so it has to be installed before the request. A 64 x
    // 64 picture takes more than 100 bytes even when compressed.
    engine::HostBridge::install_settings(std::string(engine::host_config_class),
                                         {{"max_picture_bytes", "100"}});
    Calls c;
    const std::string url = serve_and_request("/p/big.png", png(64, 64), "", c);
    ASSERT_TRUE(frames_until([&] { return !c.done.empty(); }));
    EXPECT_EQ(c.done[0]->texture->width(), 2);
    EXPECT_EQ(gets("/p/big.png"), 1u);  // the same address would send the same body
    EXPECT_THAT(errors(), Contains(AllOf(HasSubstr(url), HasSubstr("limit of 100 bytes"))));
}

TEST_F(CacheTest, ProgressIsReportedWhileTheDownloadRunsAndForgottenAtCompletion) {
    test::Reply slow;
    slow.body = png(64, 64);
    // A trickled body keeps the transfer running over many frames, so there is progress to report
    // before it ends.
    slow.fault = test::Fault::drip;
    server_.set("/p/slow.png", slow);
    Calls c;
    request(server_.url("/p/slow.png"), "", c);
    ASSERT_TRUE(frames_until([&] { return !c.done.empty(); }));

    ASSERT_FALSE(c.progress.empty());
    for (const float p : c.progress) {
        // This also rules out the -1 that the recorder stores for a report without a transfer
        // record.
        EXPECT_GT(p, 0);
        EXPECT_LE(p, 1);
    }
    EXPECT_EQ(c.done[0]->curinfo, nullptr);
    EXPECT_THAT(c.done[0]->progress, IsEmpty());
    // Half a second of further frames must not add a report: the entry has let go of both the
    // transfer record and the callbacks.
    const size_t reports = c.progress.size();
    run_for(500);
    EXPECT_EQ(c.progress.size(), reports);
}

TEST_F(CacheTest, AnEntryWithoutUsersIsDisposedTenSecondsAfterItFinished) {
    // Other parts may have updates registered already, so the checks compare with this starting
    // count.
    const size_t updates = E_task::_update.size();
    test::write_file(base("pics/a.png"), png(3, 3));
    const std::string url = server_.url("/p/a.png");
    Calls c;
    request(url, "pics/a.png", c);
    ASSERT_EQ(c.done.size(), 1u);
    // The request finished inside the call and the virtual clock has not moved, so this is the
    // entry's finishing time.
    const int64_t finished = clock_->local_ms();
    const std::shared_ptr<C_wwwCustom> e = c.done[0];
    const auto tex = e->texture;
    // The sprite gets a texture of its own, so the test can see that disposal destroys both that
    // one and the entry's.
    e->obj = std::make_shared<engine::Sprite>(engine::Sprite{"a", engine::Texture::create(1, 1)});
    const auto sprite_tex = e->obj->texture;
    EXPECT_EQ(E_task::_update.size(), updates + 1);

    // The limit is strict: at exactly 10000 ms the entry stays, and one millisecond later it goes.
    frame_at(finished + 10000);
    EXPECT_TRUE(cached(url));
    EXPECT_TRUE(tex->alive());

    frame_at(finished + 10001);
    EXPECT_FALSE(cached(url));
    EXPECT_THAT(cache()._unused, IsEmpty());
    EXPECT_FALSE(tex->alive());
    EXPECT_FALSE(sprite_tex->alive());
    // The test still holds the entry, so the object lives on, but disposal has cleared its texture
    // and sprite.
    EXPECT_EQ(e->texture, nullptr);
    EXPECT_EQ(e->obj, nullptr);
    // The disposal check is unregistered once no entry is left to watch.
    EXPECT_EQ(E_task::_update.size(), updates);
}

TEST_F(CacheTest, AnEntryIsDisposedTenSecondsAfterItsLastUserIsGone) {
    test::write_file(base("pics/a.png"), png(3, 3));
    const std::string url = server_.url("/p/a.png");
    engine::SceneObject* user = engine::Scene::current().create("user");
    engine::SceneObject* other = engine::Scene::current().create("other");
    cache().downloadTexture(
        url, "pics/a.png",
        [&](const std::shared_ptr<C_wwwCustom>& e) {
            // Added twice on purpose: a user counts once, so the three calls leave two references.
            // The local copy makes this callback run inside the call, before any tick could find
            // the entry without users.
            e->add_ref(user);
            e->add_ref(user);
            e->add_ref(other);
        },
        nullptr);
    ASSERT_TRUE(cached(url));
    const std::shared_ptr<C_wwwCustom> e = cache()._db.at(url);
    EXPECT_EQ(e->_ref.size(), 2u);

    // Three times the disposal delay, to show that time alone does not remove an entry in use.
    run_for(30000);
    other->destroy();
    run_for(30000);
    EXPECT_TRUE(cached(url));
    // The destroyed user has been dropped from the list without anyone releasing it; the remaining
    // one keeps the entry.
    EXPECT_EQ(e->_ref.size(), 1u);

    user->destroy();
    const int64_t gone = clock_->local_ms();
    // The ten seconds count from this tick and not from the destruction itself. Without a frame at
    // this moment the delay would start later and the check at 10001 ms would fail.
    frame_at(gone);  // the tick that finds the last user gone
    frame_at(gone + 10000);
    EXPECT_TRUE(cached(url));
    frame_at(gone + 10001);
    EXPECT_FALSE(cached(url));
}

TEST_F(CacheTest, ANameOutsideTheBaseRootIsNeverUsedAsAPath) {
    // Where a plain join would reach: files there are other programs' and must stay as they are.
    const std::string outside = path("x.png");
    const std::string absolute = path("abs.png");
    test::write_file(outside, png(3, 3, kRed));
    test::write_file(absolute, png(3, 3, kRed));
    // Covers a direct climb, a climb hidden behind a subdirectory, backslashes as separators, an
    // absolute path and a leading backslash.
    const std::string names[] = {"../x.png", "sub/../../x.png", "..\\x.png", absolute, "\\x.png"};
    int i = 0;
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        Calls c;
        const std::string path = "/h/" + std::to_string(i++);
        const std::string url = serve_and_request(path, png(5, 5), name, c);
        ASSERT_TRUE(frames_until([&] { return !c.done.empty(); }));
        // The planted files are 3 wide, so a width of 5 shows that the bytes came from the server.
        // Refusing the name only skips the disk; the picture is still downloaded and shown.
        EXPECT_EQ(c.done[0]->texture->width(), 5);
        EXPECT_EQ(gets(path), 1u);
        EXPECT_THAT(errors(),
                    Contains(HasSubstr("[downloadTexture] refused a picture name outside the "
                                       "base root: " +
                                       name + " " + url)));
    }
    // Nothing was written inside the base root either (a literal backslash name, a copy of the
    // absolute path below it).
    EXPECT_THAT(test::list_dir(E_ini::rootBase), ElementsAre("_ads", "_d", "_user"));
    EXPECT_THAT(test::list_dir(E_ini::rootAds), IsEmpty());
    EXPECT_EQ(test::read_file(outside), png(3, 3, kRed));
    EXPECT_EQ(test::read_file(absolute), png(3, 3, kRed));
}

TEST_F(CacheTest, AFailedDiskCopyIsLoggedAndThePictureStillArrives) {
    const struct {
        const char* what;
        std::string name;
        bool full_disk;
    } rows[] = {
        {"full disk", "pics/full.png", true},
        {"name too long", "pics/" + std::string(300, 'n') + ".png", false},
    };
    int i = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        auto faults = std::make_shared<engine::FaultFileBackend>();
        // Only the first row runs out of space. In the second the file name itself fails, as 300
        // characters exceed the 255 that common file systems allow.
        if (row.full_disk) faults->set_space(0);
        engine::set_files(faults);
        Calls c;
        const std::string url =
            serve_and_request("/f/" + std::to_string(i++), png(5, 5), row.name, c);
        ASSERT_TRUE(frames_until([&] { return !c.done.empty(); }));
        engine::set_files(nullptr);

        // The texture is decoded from the downloaded bytes in memory, so it does not depend on the
        // copy.
        EXPECT_EQ(c.done[0]->texture->width(), 5);
        EXPECT_THAT(errors(), Contains(HasSubstr("[load_complete] could not keep the picture of " +
                                                 url + " at " + base(row.name))));
        // Neither the picture nor a temporary file is left.
        EXPECT_THAT(test::list_dir(base("pics")), IsEmpty());
    }
}

// Reads fail as on a damaged disk; everything else is the real file system.
class UnreadableFiles : public engine::RealFileBackend {
  public:
    // Only reading is overridden, so the fresh download can still be written over the copy that
    // could not be read.
    std::vector<uint8_t> read(const std::string& path) override {
        throw engine::FileError("read", path, EIO);
    }
};

TEST_F(CacheTest, AnUnreadableLocalCopyIsDownloadedInstead) {
    test::write_file(base("pics/u.png"), png(3, 3, kRed));
    // Installed after the copy is written and before the request, whose lookup then finds the file
    // but fails to read it.
    engine::set_files(std::make_shared<UnreadableFiles>());
    Calls c;
    const std::string url = serve_and_request("/p/u.png", png(5, 5), "pics/u.png", c);
    ASSERT_TRUE(frames_until([&] { return !c.done.empty(); }));
    engine::set_files(nullptr);

    EXPECT_EQ(c.done[0]->texture->width(), 5);
    EXPECT_THAT(errors(),
                Contains(HasSubstr("[downloadTexture] could not read the local copy of " + url)));
    // The red 3 x 3 copy has been replaced by the served picture.
    EXPECT_EQ(test::read_file(base("pics/u.png")), png(5, 5));
}

TEST_F(CacheTest, ALocalCopyThatDoesNotDecodeIsDeletedAndFetchedAgain) {
    // Serves both as the answer of the server and as the source of the torn copy, so the final
    // comparison proves a full replacement.
    const std::string whole = png(5, 5);
    const struct {
        const char* what;
        std::string copy;
    } rows[] = {
        {"torn halfway", whole.substr(0, whole.size() / 2)},
        {"empty", ""},
    };
    int i = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        const std::string name = "pics/torn" + std::to_string(i) + ".png";
        test::write_file(base(name), row.copy);
        Calls c;
        const std::string path = "/t/" + std::to_string(i++);
        serve_and_request(path, whole, name, c);
        ASSERT_TRUE(frames_until([&] { return !c.done.empty(); }));
        // The failed local decode must not count as a completion: the requester hears once, with
        // the downloaded picture.
        ASSERT_EQ(c.done.size(), 1u);
        EXPECT_EQ(c.done[0]->texture->width(), 5);
        EXPECT_EQ(gets(path), 1u);
        EXPECT_THAT(
            errors(),
            Contains(HasSubstr("[downloadTexture] the local copy does not decode, fetching it "
                               "again: " +
                               base(name))));
        // The whole picture replaced the torn copy, so the next boot reads it from disk.
        EXPECT_EQ(test::read_file(base(name)), whole);
    }
}

TEST_F(CacheTest, AFailingCallbackIsLoggedAndTheOthersStillRun) {
    const std::string url = server_.url("/p/a.png");
    server_.set_body("/p/a.png", png(3, 3));
    // Completion callbacks run from the last added; the thrower is added last.
    std::vector<std::string> ran;
    // Both requests are made before any frame, so the two callbacks wait in the same entry.
    cache().downloadTexture(
        url, "", [&](const std::shared_ptr<C_wwwCustom>&) { ran.push_back("first"); }, nullptr);
    cache().downloadTexture(
        url, "",
        [&](const std::shared_ptr<C_wwwCustom>&) {
            ran.push_back("thrower");
            // Thrown by the callback that runs first; if the exception escaped the loop over the
            // callbacks, the other would never be recorded and the wait below would time out.
            throw std::runtime_error("boom");
        },
        nullptr);
    ASSERT_TRUE(frames_until([&] { return ran.size() == 2; }));

    EXPECT_THAT(ran, ElementsAre("thrower", "first"));
    // The log line gives the URL, the type of the exception and its message.
    EXPECT_THAT(errors(), Contains(HasSubstr(" E " + url + " std::runtime_error: boom")));
}

}  // namespace
}  // namespace dlaunch
