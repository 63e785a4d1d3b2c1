// The loader's decode pipeline on bytes: containers decoded into memory files, in place or from
// the caller's bytes, and the decodes of manifest entries on a pool of workers, with the bytes
// taken from their entries and the results read back on this thread.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "boot/module_decoder.h"
#include "engine/worker_pool.h"
#include "io/ufile_item.h"
#include "support/payload.h"
#include "support/test_env.h"
#include "util/codec_error.h"
#include "util/eutil.h"

namespace dlaunch {
namespace {

using test::payload;

using Item = std::shared_ptr<Ufile_item>;

Bytes bytes(std::string_view s) {
    return Bytes(s.begin(), s.end());
}

Bytes content_of(const engine::ModuleImage& image) {
    return Bytes(image.bytes().begin(), image.bytes().end());
}

// The name the memory file was made with, as the process's descriptor table shows it.
std::string file_name(const engine::ModuleImage& image) {
    char target[256] = {};
    const std::string link = "/proc/self/fd/" + std::to_string(image.fd());
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    return n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string();
}

Item entry(const std::string& name, const Bytes& stored) {
    auto f = std::make_shared<Ufile_item>(name, Eutil::md5_bytes(stored),
                                          static_cast<int32_t>(stored.size()));
    f->b = std::make_shared<Bytes>(stored);
    f->aaa = 2;
    return f;
}

class ModuleDecoderTest : public test::TestEnv {
  protected:
    void TearDown() override {
        Eutil::decode_limit = size_t{1} << 30;
        Eutil::_cdkey.reset();
        test::TestEnv::TearDown();
    }
};

// What a module decoded into a memory file holds, or why it fails, is what byte_decode gives,
// whether the container is unscrambled in place or left as it was.
TEST_F(ModuleDecoderTest, DecodingIntoAMemoryFileGivesWhatByteDecodeGives) {
    const Bytes small = Eutil::byte_encode(payload(2000, true));
    Bytes truncated = small;
    truncated.resize(truncated.size() - 5);
    Bytes damaged = small;
    damaged[damaged.size() / 2] ^= 0x40;
    const Cdes own = *Eutil::setCD_key(Eutil::default_key(), Eutil::default_civ());
    ModuleDecoder::Scratch scratch;
    const struct {
        const char* name;
        Bytes in;
        size_t limit;
    } rows[] = {
        // Large first, so those after it decode through scratch that holds stale bytes.
        {"large", Eutil::byte_encode(payload(3 << 20, false)), size_t{1} << 30},
        {"small", small, size_t{1} << 30},
        {"larger than the scratch", Eutil::byte_encode(payload(9 << 20, true)), size_t{1} << 30},
        {"empty payload", Eutil::byte_encode({}), size_t{1} << 30},
        {"empty container", {}, size_t{1} << 30},
        {"truncated", truncated, size_t{1} << 30},
        {"damaged", damaged, size_t{1} << 30},
        {"text", bytes("this is not a container of any kind"), size_t{1} << 30},
        {"unscrambled gzip", Eutil::compress(payload(100, true)), size_t{1} << 30},
        {"past the limit, in scratch larger than it", small, 1000},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Eutil::decode_limit = row.limit;
        std::string want_error;
        Bytes want;
        try {
            want = Eutil::byte_decode(row.in);
        } catch (const CodecError& e) {
            want_error = e.what();
        }
        for (const bool in_place : {false, true}) {
            SCOPED_TRACE(in_place ? "in place" : "from the caller's bytes");
            std::string error;
            Bytes in = row.in;
            try {
                int64_t ms = -1;
                const engine::ModuleImage image =
                    in_place ? ModuleDecoder::decode_in_place(in, "test-decode", scratch, ms, &own)
                             : ModuleDecoder::decode(in, "test-decode", scratch, ms, &own);
                EXPECT_GE(ms, 0);
                ASSERT_GE(image.fd(), 0);
                EXPECT_TRUE(content_of(image) == want);
                Bytes file(want.size());
                EXPECT_EQ(::pread(image.fd(), file.data(), file.size(), 0),
                          static_cast<ssize_t>(file.size()));
                EXPECT_TRUE(file == want);
            } catch (const CodecError& e) {
                error = e.what();
            }
            EXPECT_EQ(error, want_error);
            if (!in_place) {
                EXPECT_TRUE(in == row.in);
            }
        }
    }
    EXPECT_TRUE(console_->lines.empty());
}

TEST_F(ModuleDecoderTest, AnEmptyKeyIsRefusedAsTheCodecRefusesIt) {
    Cdes empty;
    empty.key.emplace();
    ModuleDecoder::Scratch scratch;
    Bytes in = Eutil::byte_encode(payload(100, true));
    int64_t ms = 0;
    EXPECT_THROW(ModuleDecoder::decode(in, "x", scratch, ms, &empty), std::out_of_range);
    EXPECT_THROW(ModuleDecoder::decode_in_place(in, "x", scratch, ms, &empty), std::out_of_range);
}

// Entries decode on the workers as they are handed over, each into a memory file named by its
// label; their bytes leave them at once and are freed by the decode; what fails is kept for the
// owner to read, as the error the codec gave.
TEST_F(ModuleDecoderTest, EntriesDecodeOnTheWorkersAndTheirBytesAreTakenAndFreed) {
    engine::WorkerPool pool(3);
    ModuleDecoder decoder(&pool);
    std::vector<Item> files;
    std::vector<Bytes> contents;
    std::vector<std::weak_ptr<Bytes>> containers;
    for (int i = 0; i < 8; ++i) {
        contents.push_back(payload(size_t{200000} + static_cast<size_t>(i) * 1000, i % 2 == 0,
                                   static_cast<uint64_t>(i) + 1));
        files.push_back(entry("m" + std::to_string(i), Eutil::byte_encode(contents.back())));
    }
    Bytes bad = Eutil::byte_encode(payload(5000, true));
    bad.resize(bad.size() - 7);
    const Item broken = entry("broken", bad);
    const Item empty = std::make_shared<Ufile_item>("not here", std::string(32, '0'), 0);

    for (const Item& f : files) {
        containers.push_back(f->b);
        decoder.start(f, f->name == "m0" ? "dlaunch-metadata" : "dlaunch-assembly");
        EXPECT_EQ(f->b, nullptr) << f->name;
        EXPECT_EQ(f->aaa, 2) << f->name;
    }
    decoder.start(broken, "dlaunch-assembly");
    decoder.start(empty, "dlaunch-assembly");  // no bytes: nothing to decode
    decoder.wait();

    int64_t ms = 0;
    for (size_t i = 0; i < files.size(); ++i) {
        SCOPED_TRACE(files[i]->name);
        ModuleDecoder::Decoded* d = decoder.find(files[i]);
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(d->f, files[i]);
        EXPECT_FALSE(d->failure);
        ASSERT_TRUE(d->image);
        EXPECT_TRUE(content_of(*d->image) == contents[i]);
        EXPECT_THAT(file_name(*d->image),
                    ::testing::HasSubstr(i == 0 ? "dlaunch-metadata" : "dlaunch-assembly"));
        EXPECT_GE(d->ms, 0);
        ms += d->ms;
        EXPECT_TRUE(containers[i].expired());
    }
    ModuleDecoder::Decoded* b = decoder.find(broken);
    ASSERT_NE(b, nullptr);
    EXPECT_FALSE(b->image);
    ASSERT_TRUE(b->failure);
    EXPECT_THROW(std::rethrow_exception(b->failure), CodecError);
    ms += b->ms;
    EXPECT_EQ(decoder.find(empty), nullptr);
    EXPECT_EQ(decoder.decompress_ms(), ms);
    EXPECT_TRUE(console_->lines.empty());
}

// The hand-over is decided when the bytes leave their entry: a container the entry held alone is
// the decode's to unscramble in place, one that another holder shares (a packaged copy still
// being written to the cache) is read and left as it was.
TEST_F(ModuleDecoderTest, AContainerSharedWithAnotherHolderIsLeftAsItWas) {
    engine::WorkerPool pool(2);
    ModuleDecoder decoder(&pool);
    const Bytes content = payload(300000, true);
    const Bytes stored = Eutil::byte_encode(content);
    const Item shared = entry("shared", stored);
    const Item alone = entry("alone", stored);
    const BytesRef writer = shared->b;  // the other holder
    decoder.start(shared, "dlaunch-assembly");
    decoder.start(alone, "dlaunch-assembly");
    decoder.wait();
    EXPECT_TRUE(*writer == stored);
    for (const Item& f : {shared, alone}) {
        SCOPED_TRACE(f->name);
        ModuleDecoder::Decoded* d = decoder.find(f);
        ASSERT_NE(d, nullptr);
        ASSERT_TRUE(d->image);
        EXPECT_TRUE(content_of(*d->image) == content);
    }
    EXPECT_EQ(writer.use_count(), 1);
}

// An entry that gets new bytes and is started again (a damaged cached copy fetched anew) is read
// back as its latest decode; the earlier one no longer counts, and a forgotten entry has none.
TEST_F(ModuleDecoderTest, TheLatestDecodeOfAnEntryIsTheOneReadBack) {
    engine::WorkerPool pool(2);
    ModuleDecoder decoder(&pool);
    const Item f = entry("game.dll", bytes("a cached copy that is not a container"));
    const Item other = entry("meta.so", Eutil::byte_encode(payload(1000, true)));
    decoder.start(f, "dlaunch-assembly");
    decoder.start(other, "dlaunch-metadata");
    decoder.wait();
    ASSERT_NE(decoder.find(f), nullptr);
    EXPECT_TRUE(decoder.find(f)->failure);

    const Bytes content = payload(4000, false);
    f->b = std::make_shared<Bytes>(Eutil::byte_encode(content));
    decoder.start(f, "dlaunch-assembly");
    decoder.wait();
    ModuleDecoder::Decoded* d = decoder.find(f);
    ASSERT_NE(d, nullptr);
    EXPECT_FALSE(d->failure);
    ASSERT_TRUE(d->image);
    EXPECT_TRUE(content_of(*d->image) == content);
    EXPECT_EQ(decoder.decompress_ms(), d->ms + decoder.find(other)->ms);

    decoder.forget({f});
    EXPECT_EQ(decoder.find(f), nullptr);
    EXPECT_NE(decoder.find(other), nullptr);
}

// Each decode keeps the key pair it started under, a copy: the global pair replaced while it
// runs changes neither, and the owner can tell that a decode is of the pair before.
TEST_F(ModuleDecoderTest, EachDecodeKeepsTheKeyPairItStartedUnder) {
    // Before any global pair: the build's default.
    const std::shared_ptr<const Cdes> builtin = ModuleDecoder::key_pair();
    ASSERT_TRUE(builtin->key);
    EXPECT_TRUE(*builtin->key == bytes(Eutil::default_key()));

    Eutil::setCD_key_g("f1rst k3y", Eutil::default_civ());
    const std::shared_ptr<const Cdes> first = ModuleDecoder::key_pair();
    EXPECT_NE(first.get(), Eutil::_cdkey.get());
    EXPECT_TRUE(first->key == Eutil::_cdkey->key);

    engine::WorkerPool pool(0);  // no workers: the decodes run in wait
    ModuleDecoder decoder(&pool);
    const Bytes content = payload(1000, true);
    const Item f = entry("a", Eutil::byte_encode(content, first.get()));
    decoder.start(f, "dlaunch-assembly");
    Eutil::setCD_key_g("s3cond k3y", Eutil::default_civ());
    decoder.wait();
    ModuleDecoder::Decoded* d = decoder.find(f);
    ASSERT_NE(d, nullptr);
    ASSERT_TRUE(d->image);
    EXPECT_TRUE(content_of(*d->image) == content);
    EXPECT_TRUE(d->pair->key == first->key);
    EXPECT_FALSE(d->pair->key == ModuleDecoder::key_pair()->key);

    // A global pair without a key gives an empty one, which the codec refuses.
    Eutil::_cdkey->key.reset();
    const std::shared_ptr<const Cdes> keyless = ModuleDecoder::key_pair();
    ASSERT_TRUE(keyless->key);
    EXPECT_TRUE(keyless->key->empty());
    const Item g = entry("b", Eutil::byte_encode(content, first.get()));
    decoder.start(g, "dlaunch-assembly");
    decoder.wait();
    ASSERT_NE(decoder.find(g), nullptr);
    EXPECT_THROW(std::rethrow_exception(decoder.find(g)->failure), std::out_of_range);
}

// A decoder dropped while its decodes run waits for them; those not started are dropped.
TEST_F(ModuleDecoderTest, DroppingTheDecoderWaitsForItsDecodes) {
    engine::WorkerPool pool(2);
    std::vector<Item> files;
    for (uint64_t i = 0; i < 6; ++i)
        files.push_back(entry(std::to_string(i), Eutil::byte_encode(payload(1 << 20, false, i))));
    std::vector<std::weak_ptr<Bytes>> containers;
    {
        ModuleDecoder decoder(&pool);
        for (const Item& f : files) {
            containers.push_back(f->b);
            decoder.start(f, "dlaunch-assembly");
        }
    }
    for (const auto& c : containers) EXPECT_TRUE(c.expired());
    for (const Item& f : files) EXPECT_EQ(f->b, nullptr);
}

}  // namespace
}  // namespace dlaunch
