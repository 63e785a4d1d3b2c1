// The hot-update manifest: its payload byte for byte, the container around it, the listing, and
// the refusal of entries whose names would escape the cache folder.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <stdexcept>

#include "boot/eversion_hybrid.h"
#include "config/e_ini.h"
#include "engine/files.h"
#include "io/ufile.h"
#include "support/hostile_inputs.h"
#include "support/test_env.h"
#include "util/alloc_probe.h"
#include "util/byte_array.h"
#include "util/codec_error.h"
#include "util/eutil.h"

namespace dlaunch {
namespace {

using engine::LogKind;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;

// Literal form of one manifest entry. Tests write these as expectations, and expect_list compares
// them field by field with the Ufile_item objects a manifest holds.
struct Entry {
    std::string name;
    std::string md5;
    int32_t length;
};

// Describes a whole manifest as plain values. make() turns it into a real one and expect_shape()
// checks a manifest against it, so one literal serves as both input and expected result.
struct Shape {
    std::string version_api;
    std::vector<Entry> aot;
    std::vector<Entry> hotfix;
};

// Builds through add_aot and add_hotfix, which update an entry whose name is already listed. A
// Shape that repeats a name within one list therefore gives a single entry; tests that need
// duplicates read twice or push onto the list directly.
Eversion_hybrid make(const Shape& s) {
    Eversion_hybrid m;
    m.version_api = s.version_api;
    for (const Entry& e : s.aot) m.add_aot(e.name, e.md5, e.length);
    for (const Entry& e : s.hotfix) m.add_hotfix(e.name, e.md5, e.length);
    return m;
}

// "00 00 00 01 31" -> bytes.
Bytes hex(std::string_view text) {
    Bytes out;
    std::string digits;
    for (const char c : text) {
        if (c == ' ') continue;
        digits += c;
        // Digits are paired regardless of spacing, so "6D31" and "6D 31" both give the bytes 6D
        // 31. Rows need an even number of digits, because an unpaired last one is never pushed.
        if (digits.size() == 2) {
            out.push_back(static_cast<uint8_t>(std::stoi(digits, nullptr, 16)));
            digits.clear();
        }
    }
    return out;
}

// The utf encoding of `text` in the notation of hex(): its count, then its bytes.
std::string utf(std::string_view text) {
    char count[16];
    // The count is written as 8 hex digits, matching the four-byte big-endian integers of the
    // payload: utf("a") gives "00000001 61 ".
    std::snprintf(count, sizeof count, "%08zX ", text.size());
    std::string out = count;
    for (const char c : text) {
        // The cast matters for non-ASCII text: where char is signed, a byte such as E7 would
        // otherwise be widened to a negative int and print as FFFFFFE7.
        std::snprintf(count, sizeof count, "%02X", static_cast<unsigned char>(c));
        out += count;
    }
    return out + " ";
}

// Serializes into a fresh ByteArray of its own, so the result is the bare payload, with no
// container around it and nothing from the shared buffer.
Bytes payload_of(Eversion_hybrid& m) {
    ByteArray ba(0);
    m.write(ba);
    return ba.getBytes();
}

void expect_list(const std::vector<std::shared_ptr<Ufile_item>>& got,
                 const std::vector<Entry>& want) {
    // The sizes must match before the loop, which indexes both lists by want's size. A failed
    // ASSERT leaves only this helper; the calling test runs on.
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        SCOPED_TRACE(i);
        ASSERT_NE(got[i], nullptr);
        EXPECT_EQ(got[i]->name, want[i].name);
        EXPECT_EQ(got[i]->md5, want[i].md5);
        EXPECT_EQ(got[i]->length, want[i].length);
        // An Entry has no place for these three fields. They are checked to be still at their
        // defaults, so building or reading a manifest must fill in only name, md5 and length.
        EXPECT_EQ(got[i]->url, std::nullopt);
        EXPECT_EQ(got[i]->b, nullptr);
        EXPECT_EQ(got[i]->aaa, 0);
    }
}

void expect_shape(const Eversion_hybrid& m, const Shape& s) {
    EXPECT_EQ(m.version_api, s.version_api);
    {
        // Each list is checked in its own block so that the trace label ends with it, and a
        // failure in hotfix is not also tagged "aot".
        SCOPED_TRACE("aot");
        expect_list(m.aot, s.aot);
    }
    {
        SCOPED_TRACE("hotfix");
        expect_list(m.hotfix, s.hotfix);
    }
}

// The reader refuses an md5 that is not 32 hexadecimal digits, so payloads meant to be read back
// use these two. One is lower case and one upper case, and both have to come back unchanged.
const std::string kMd5a = "0123456789abcdef0123456789abcdef";
const std::string kMd5b = "FEDCBA9876543210FEDCBA9876543210";

class ManifestTest : public test::TestEnv {
  protected:
    void TearDown() override {
        // The flag is static and one test sets it to 1. Without this reset, later tests that
        // expect a silent console would see log lines from read_file2.
        E_ini::log = 0;
        TestEnv::TearDown();
    }
    std::vector<std::string> infos() const { return console_->texts(LogKind::info); }
};

// Rows here use digests such as "b" or an empty one. Writing does not check them, only reading
// does, so these payloads are compared as bytes and never read back into a manifest.
TEST_F(ManifestTest, PayloadIsWrittenByteForByte) {
    struct Case {
        const char* row;
        Shape shape;
        const char* payload;
    } cases[] = {
        {"version 1, one aot entry (a, b, 7), no hotfix: 27 bytes",
         {"1", {{"a", "b", 7}}, {}},
         "00000001 31  00000001  00000001 61 00000001 62 00000007  00000000"},
        {"empty manifest: an empty version and two zero counts",
         {"", {}, {}},
         "00000000 00000000 00000000"},
        {"an empty md5 is its zero count alone; negative length two's complement",
         {"", {}, {{"x", "", -2}}},
         "00000000 00000000  00000001  00000001 78 00000000 FFFFFFFE"},
        {"counts are UTF-8 bytes, not characters",
         {"版", {{"武", "d", 256}}, {}},
         "00000003 E7 89 88  00000001  00000003 E6 AD A6 00000001 64 00000100  00000000"},
        {"aot entries, then hotfix entries, each in list order",
         {"", {{"m1", "1", 1}, {"m2", "2", 2}}, {{"h", "3", 3}}},
         "00000000  00000002  00000002 6D31 00000001 31 00000001  00000002 6D32 00000001 32 "
         "00000002  00000001  00000001 68 00000001 33 00000003"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.row);
        Eversion_hybrid m = make(c.shape);
        EXPECT_EQ(payload_of(m), hex(c.payload));

        // write_file puts the same payload in the container, on disk and in its result.
        const Bytes encoded = m.write_file(path("out/_versionh"));
        // Decoding the returned container has to give the payload again, and the next check ties
        // the file on disk to that same container, so all three forms agree.
        EXPECT_EQ(Eutil::byte_decode(encoded), hex(c.payload));
        EXPECT_EQ(Ufile::ReadAllBytes(path("out/_versionh")), encoded);
    }
    // The count promised in the row's text: version 4+1, aot count 4, the entry 4+1 + 4+1 + 4 =
    // 14, hotfix count 4, together 27.
    EXPECT_EQ(hex(cases[0].payload).size(), 27u);
}

TEST_F(ManifestTest, WriteFileThenReadFileGivesTheSameManifest) {
    std::vector<Entry> many;
    for (int i = 0; i < 300; ++i)
        many.push_back({"f" + std::to_string(i) + ".dll", kMd5a, i * 977});
    // Covers empty lists, one entry in each, non-ASCII names with zero and negative lengths, and
    // 300 entries in the hotfix list alone.
    const Shape cases[] = {
        {"", {}, {}},
        {"1.0.3", {{"mscorlib.dll", kMd5a, 1234}}, {{"Assembly-CSharp.dll", kMd5b, 99}}},
        {"热更 v2", {{"系统.dll", kMd5b, 0}, {"a", kMd5a, -1}}, {}},
        {"", {}, many},
    };
    for (const Shape& s : cases) {
        SCOPED_TRACE(s.version_api + " aot=" + std::to_string(s.aot.size()) +
                     " hotfix=" + std::to_string(s.hotfix.size()));
        Eversion_hybrid out = make(s);
        const Bytes written = out.write_file(path("_versionh"));

        // Each way of reading gets a new manifest, because reading appends to the lists and a
        // reused one would hold every entry twice.
        Eversion_hybrid from_bytes;
        from_bytes.read_file(written);
        expect_shape(from_bytes, s);

        Eversion_hybrid from_file;
        // read_file2 returns the encoded bytes as they lie in the file, not the decoded payload,
        // which is why they equal what write_file returned.
        EXPECT_EQ(from_file.read_file2(path("_versionh")), written);
        expect_shape(from_file, s);
    }
}

TEST_F(ManifestTest, ReaderFollowsTheFormatsLooseEnds) {
    // Payloads are put together by hand, since writing a manifest cannot produce a negative count.
    // 80000000 is the lowest int32 and FFFFFFFF is -1; the version count FFFFFFF6 is -10, so the
    // aot count is read from the four bytes right after it.
    struct Case {
        const char* row;
        std::string payload;
        Shape want;
    } cases[] = {
        {"negative counts are no entries", "00000000 80000000 FFFFFFFF", {"", {}, {}}},
        {"a text count of 0 or less is the empty text and consumes nothing more",
         "FFFFFFF6  00000001 " + utf("a") + utf(kMd5a) + "00000005  00000000",
         {"", {{"a", kMd5a, 5}}, {}}},
        {"bytes after the last hotfix entry are ignored",
         "00000001 39 00000000 00000001 " + utf("h") + utf(kMd5b) + "00000002 DEADBEEF 00",
         {"9", {}, {{"h", kMd5b, 2}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.row);
        Eversion_hybrid m;
        m.read_file(Eutil::byte_encode(hex(c.payload)));
        expect_shape(m, c.want);
    }
}

TEST_F(ManifestTest, ReadAppendsToWhatTheManifestHolds) {
    const Bytes file = make({"2", {{"a", kMd5a, 1}}, {{"h", kMd5b, 2}}}).write_file(path("v"));
    Eversion_hybrid m = make({"1", {{"old", kMd5a, 9}}, {}});
    m.read_file(file);
    // The second read shows that the reader does not replace by name as add_aot does: "a" is then
    // listed twice. The version, by contrast, is overwritten by each read.
    m.read_file(file);
    EXPECT_EQ(m.version_api, "2");
    expect_list(m.aot, {{"old", kMd5a, 9}, {"a", kMd5a, 1}, {"a", kMd5a, 1}});
    expect_list(m.hotfix, {{"h", kMd5b, 2}, {"h", kMd5b, 2}});
    EXPECT_NE(m.aot[1], m.aot[2]);  // separate entries, not one shared twice

    m.clear();
    EXPECT_TRUE(m.aot.empty());
    EXPECT_TRUE(m.hotfix.empty());
    // clear() empties the two lists but leaves the version as it was.
    EXPECT_EQ(m.version_api, "2");
    // One info line in the whole test means that it came from clear() and that neither read_file
    // wrote one.
    ASSERT_EQ(infos().size(), 1u);
    EXPECT_THAT(infos()[0], EndsWith(" D Eversion_hybrid，我被清理了"));
}

TEST_F(ManifestTest, AddReplacesTheLastEntryOfThatNameAndKeepsItsOtherFields) {
    Eversion_hybrid m;
    m.add_aot("a", "d1", 1);
    m.add_aot("b", "d2", 2);
    // Keeps hold of the entry itself, so the checks below can tell an update in place from a new
    // object put in its position.
    const std::shared_ptr<Ufile_item> a = m.aot[0];
    a->url = "http://cdn/a_d1";
    a->b = std::make_shared<Bytes>(Bytes{1, 2});
    a->aaa = 2;
    m.add_aot("a", "d3", 3);
    ASSERT_EQ(m.aot.size(), 2u);
    EXPECT_EQ(m.aot[0], a);
    EXPECT_EQ(a->ToString(), "name=a,md5=d3,length=3");
    EXPECT_EQ(a->url, "http://cdn/a_d1");
    EXPECT_EQ(*a->b, (Bytes{1, 2}));
    EXPECT_EQ(a->aaa, 2);
    EXPECT_TRUE(m.hotfix.empty());  // the lists are separate

    // With a name listed twice (as read appends), only the later one changes.
    m.hotfix.push_back(std::make_shared<Ufile_item>("h", "x", 1));
    // Pushed straight onto the list, because add_hotfix would update the "h" already there instead
    // of adding a second one.
    m.hotfix.push_back(std::make_shared<Ufile_item>("h", "x", 1));
    m.add_hotfix("h", "y", 2);
    expect_list(m.hotfix, {{"h", "x", 1}, {"h", "y", 2}});
}

TEST_F(ManifestTest, ListingGoesToTheConsoleOrReplacesTheFile) {
    Eversion_hybrid m = make({"3", {{"a", "d1", 10}}, {}});
    const std::string listing = "3\naot:\na=d1=10\nhotfix:";
    // No file name and an empty file name mean the same: the listing goes to the console.
    for (const std::optional<std::string>& file :
         {std::optional<std::string>(), std::optional<std::string>("")}) {
        console_->lines.clear();
        EXPECT_EQ(m.write_info_file(file), listing);
        ASSERT_EQ(infos().size(), 1u);
        EXPECT_THAT(infos()[0], EndsWith(" D " + listing));
    }

    Eversion_hybrid both =
        make({"", {{"元数据.dll", kMd5a, 1}, {"b", "", 0}}, {{"Assembly-CSharp.dll", kMd5b, -4}}});
    // An empty version leaves the first line blank, an empty md5 leaves two equals signs side by
    // side ("b==0"), and no newline follows the last line.
    const std::string both_listing =
        "\naot:\n元数据.dll=" + kMd5a + "=1\nb==0\nhotfix:\nAssembly-CSharp.dll=" + kMd5b + "=-4";
    // The old content is longer than the listing, so a write that did not truncate the file would
    // leave x's at its end.
    test::write_file(path("list.txt"), std::string(500, 'x'));
    console_->lines.clear();
    EXPECT_EQ(both.write_info_file(path("list.txt")), both_listing);
    EXPECT_EQ(test::read_file(path("list.txt")), both_listing);
    EXPECT_TRUE(console_->lines.empty());
}

// The shared buffer keeps its storage between users, and its reads may run up to the storage's
// end. A truncated payload must fail even when an earlier, larger payload left its tail there.
TEST_F(ManifestTest, TruncatedPayloadFailsAfterALargerOneUsedTheSharedBuffer) {
    std::vector<Entry> hot;
    for (int i = 0; i < 40; ++i) hot.push_back({"h" + std::to_string(i), kMd5a, i});
    Eversion_hybrid big = make({"big", {{"a", kMd5b, 5}}, hot});
    const Bytes full = payload_of(big);
    // The last entry, "h39", takes 4+3 + 4+32 + 4 = 47 bytes. Cutting 6 removes its length and two
    // md5 digits. The 40 hotfix entries still have 1864 bytes, more than the 40 * 45 = 1800 their
    // count requires, so the count is accepted and the failure has to come from reading the md5.
    const Bytes cut(full.begin(), full.end() - 6);  // the last entry loses its length and more

    struct Case {
        const char* row;
        // Fills the shared buffer with the full manifest before the truncated one is read. The
        // lambdas capture nothing, so they convert to this plain function pointer.
        void (*earlier)(Eversion_hybrid& big, const std::string& file);
    } cases[] = {
        {"after write_file of the full manifest",
         [](Eversion_hybrid& b, const std::string& f) { b.write_file(f); }},
        {"after read_file of the full manifest",
         [](Eversion_hybrid& b, const std::string& f) {
             Eversion_hybrid other;
             other.read_file(b.write_file(f));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.row);
        c.earlier(big, path("full"));
        // Precondition of the case: the storage is large enough to hold the whole earlier payload,
        // including the tail that the truncated one lacks.
        ASSERT_GE(Eutil::byteArray().getCapacity(), static_cast<int32_t>(full.size()));

        Eversion_hybrid m;
        EXPECT_THROW(m.read_file(Eutil::byte_encode(cut)), std::out_of_range);
        // Entries read before the failure stay.
        EXPECT_EQ(m.version_api, "big");
        EXPECT_EQ(m.aot.size(), 1u);
        // h0 to h38 were read whole and stay in the list; the cut h39 is not added.
        EXPECT_EQ(m.hotfix.size(), hot.size() - 1);
    }
}

TEST_F(ManifestTest, MalformedPayloadFailsCleanly) {
    // Entries are padded to the 45 bytes the smallest readable entry takes, so the reads fail
    // rather than the count.
    const std::string pad(80, '0');
    // The smallest readable entry is a one-byte name (4+1), a 32-digit md5 (4+32) and a length
    // (4), 45 bytes. pad is 40 bytes. In the name row, 0x2A claims 42 bytes where 41 are left, yet
    // count and rest together make exactly 45, so the entry count passes and the text read fails.
    struct Case {
        const char* row;
        std::string payload;
    } cases[] = {
        {"empty payload", ""},
        {"version cut inside its count", "0000"},
        {"version claims 2 GiB", "7FFFFFFF 31"},
        {"md5 claims nearly 2 GiB", "00000000 00000001 " + utf("a") + "7FFFFFF0 " + pad},
        {"name claims one byte more than is left", "00000000 00000001 0000002A " + pad + "00"},
        {"length cut to two bytes", "00000000 00000001 " + utf("abc") + utf(kMd5a) + "0000"},
        {"hotfix count missing", "00000000 00000000"},
        {"hotfix entry cut after its name",
         "00000000 00000000 00000001 " + utf(std::string(41, 'h'))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.row);
        Eversion_hybrid m;
        // A try block rather than EXPECT_THROW, because the message is checked too. An exception
        // of another type, such as the invalid_argument of a refused count, is not caught here and
        // fails the test.
        try {
            m.read_file(Eutil::byte_encode(hex(c.payload)));
            ADD_FAILURE() << "read";
        } catch (const std::out_of_range& e) {
            EXPECT_THAT(e.what(), HasSubstr("beyond the storage"));
        }
    }
}

TEST_F(ManifestTest, CountsTheBytesCannotHoldAndRefusedEntriesStopTheReader) {
    // This entry takes 6 + 36 + 4 = 46 bytes. With a four-byte hotfix count after it, 50 bytes are
    // left where two claimed entries need 90, the figures in the third row's message.
    const std::string good = utf("ok") + utf(kMd5a) + "00000001 ";
    // Two checks precede the entries: first the limit of 100000, then 45 bytes per claimed entry.
    // 000186A1 (100001) has no bytes after it and still gets the limit message, which shows the
    // order. The row of zeros supplies exactly 3 * 45 bytes, so its count passes and the first
    // entry is refused for its empty name.
    struct Case {
        const char* row;
        std::string payload;
        std::string message;
        size_t aot, hotfix;  // entries read before the refusal
    } cases[] = {
        {"aot count claims 2^31-1 entries, one follows", "00000000 7FFFFFFF " + good,
         "Eversion_hybrid: aot count 2147483647 passes the 100000 entries a manifest may list", 0,
         0},
        {"one entry more than a manifest may list", "00000000 000186A1",
         "Eversion_hybrid: aot count 100001 passes the 100000 entries a manifest may list", 0, 0},
        {"two entries claimed, the bytes of one left", "00000000 00000002 " + good + "00000000",
         "Eversion_hybrid: aot count 2 needs at least 90 bytes, and 50 are left", 0, 0},
        {"hotfix count beyond the bytes after the aot list",
         "00000000 00000001 " + good + "00000001 " + std::string(88, '0'),
         "Eversion_hybrid: hotfix count 1 needs at least 45 bytes, and 44 are left", 1, 0},
        {"zeros where entries should be: the first is refused",
         "00000000 00000003 " + std::string(2 * 3 * 45, '0'),
         "hostile manifest entry aot[0] \"\": name is empty", 0, 0},
        {"a name the download address cannot carry, after a good entry",
         "00000000 00000002 " + good + utf("a?b") + utf(kMd5a) + "00000001 00000000",
         "hostile manifest entry aot[1] \"a?b\": name holds \"?\", which a download address "
         "cannot carry unescaped",
         1, 0},
        {"a digest that is not one, in the hotfix list",
         "00000000 00000000 00000001 " + utf("h") + utf(kMd5a.substr(1) + "g") + "00000001",
         "hostile manifest entry hotfix[0] \"h\": md5 is not 32 hexadecimal digits", 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.row);
        Eversion_hybrid m;
        try {
            m.read_file(Eutil::byte_encode(hex(c.payload)));
            ADD_FAILURE() << "read";
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(e.what(), c.message);
        }
        // A refused entry is never added, but entries accepted before it remain, so a caller that
        // catches the exception can be left with a partly filled manifest.
        EXPECT_EQ(m.aot.size(), c.aot);
        EXPECT_EQ(m.hotfix.size(), c.hotfix);
    }
}

// A payload of aot + hotfix readable entries.
Bytes many_entries(int32_t aot, int32_t hotfix) {
    // 8 MiB up front is enough for the largest payload built here: an entry takes at most 4+10 +
    // 4+32 + 4 = 54 bytes, about 5.4 MB for 100,001 of them.
    ByteArray ba(8 << 20);
    ba.writeUTF(std::string_view("1"));
    for (const int32_t n : {aot, hotfix}) {
        ba.writeInt(n);
        for (int32_t i = 0; i < n; ++i) {
            ba.writeUTF("m" + std::to_string(i) + ".dll");
            ba.writeUTF(kMd5a);
            ba.writeInt(i);
        }
    }
    return ba.getBytes();
}

// A payload claiming 10,000,000 entries followed by zeros (117 KB encoded) once took 1.86 GB
// to read. Reading costs at most 300 bytes per entry read beyond the decoded payload (which
// the decoder may hold twice over while it grows); a refused manifest at most 1 MiB beyond it.
TEST_F(ManifestTest, ReadingCostsMemoryByTheEntriesReadNeverByTheirCount) {
    constexpr size_t kMiB = size_t{1} << 20;
    {
        SCOPED_TRACE("10,000,000 entries claimed");
        // Twelve bytes is the least an entry can take in the format, two empty texts and a length,
        // so the zeros really could be parsed as 10,000,000 entries. Only the limits on the count
        // and the entry checks stand in the way.
        const size_t decoded = 8 + size_t{12} * 10'000'000;
        const Bytes file =
            Eutil::byte_encode(test::manifest_count_payload(10'000'000, decoded - 8));
        EXPECT_LT(file.size(), 200'000u);
        Eversion_hybrid m;
        // Reset after the file has been built, so that the large payload made for encoding it does
        // not count towards the peak.
        test::reset_peak_alloc();
        EXPECT_THROW(m.read_file(file), std::invalid_argument);
        EXPECT_LE(test::peak_alloc(), 2 * decoded + kMiB);
        EXPECT_TRUE(m.aot.empty());

        // The reader itself, given the decoded payload.
        ByteArray ba(0);
        ba.setBytes(test::manifest_count_payload(10'000'000, decoded - 8));
        test::reset_peak_alloc();
        EXPECT_THROW(m.read(ba), std::invalid_argument);
        // The decoded payload was in place before the reset, so the bound covers only what the
        // reader itself allocates before it refuses the count.
        EXPECT_LE(test::peak_alloc(), kMiB);
    }
    struct Case {
        int32_t aot, hotfix;
        bool refused;
    } cases[] = {{100'000, 0, false}, {60'000, 40'000, false}, {60'000, 40'001, true}};
    // The limit of 100,000 applies to both lists together: 60,000 + 40,000 is read, one more
    // hotfix entry is refused although neither list alone passes the limit.
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.aot << " aot and " << c.hotfix << " hotfix entries");
        ByteArray ba(0);
        ba.setBytes(many_entries(c.aot, c.hotfix));
        Eversion_hybrid m;
        test::reset_peak_alloc();
        if (c.refused) {
            EXPECT_THROW(m.read(ba), std::invalid_argument);
        } else {
            m.read(ba);
            EXPECT_EQ(m.aot.size() + m.hotfix.size(), 100'000u);
            // Numbering restarts at 0 in each list, so the last name is m99999.dll in the first
            // row and m39999.dll in the second.
            EXPECT_EQ(m.hotfix.empty() ? m.aot.back()->name : m.hotfix.back()->name,
                      "m" + std::to_string((c.hotfix ? c.hotfix : c.aot) - 1) + ".dll");
        }
        // The bound follows the entries the manifest holds at the end, 30,000,000 bytes for
        // 100,000. In the refused row it rests on the entries read before the hotfix count was
        // rejected.
        EXPECT_LE(test::peak_alloc(), size_t{300} * (m.aot.size() + m.hotfix.size()));
    }
}

TEST_F(ManifestTest, ContainerThatDoesNotDecodeFails) {
    Eutil::setCD_key_g("k2", "c2");
    Eversion_hybrid good = make({"1", {{"a", kMd5a, 1}}, {}});
    const Bytes payload = payload_of(good);
    // Only the key differs from the global pair; the second argument is the same, so the failure
    // is due to the key alone.
    const std::shared_ptr<Cdes> other = Eutil::setCD_key("zz", "c2");
    const Bytes cases[] = {
        Eutil::byte_encode(payload, other.get()),   // another key
        Eutil::compress(payload),                   // gzip, not scrambled
        Bytes{0x13, 0x37, 0xc0, 0xde, 0x00, 0x01},  // junk
    };
    for (const Bytes& b : cases) {
        SCOPED_TRACE(::testing::PrintToString(b.size()));
        Eversion_hybrid m;
        EXPECT_THROW(m.read_file(b), CodecError);
        EXPECT_TRUE(m.aot.empty());
    }
    // The global pair is the one used both ways.
    Eversion_hybrid m;
    m.read_file(good.write_file(path("v")));
    // Decoding with the global pair passed explicitly shows that write_file encoded with it, and
    // the read just above shows that read_file uses it too.
    EXPECT_EQ(Eutil::byte_decode(Ufile::ReadAllBytes(path("v")), Eutil::_cdkey.get()), payload);
    expect_shape(m, {"1", {{"a", kMd5a, 1}}, {}});
}

TEST_F(ManifestTest, ReadFile2LogsWhenAskedAndPassesAMissingFileFailure) {
    make({"1", {}, {}}).write_file(path("_versionh"));
    Eversion_hybrid quiet;
    quiet.read_file2(path("_versionh"));
    // With E_ini::log at 0 a successful read writes nothing to the console.
    EXPECT_TRUE(console_->lines.empty());

    E_ini::log = 1;
    Eversion_hybrid loud;
    loud.read_file2(path("_versionh"));
    EXPECT_EQ(loud.version_api, "1");
    ASSERT_EQ(infos().size(), 1u);
    EXPECT_THAT(infos()[0], EndsWith(" [本地]读取aot版本数据文件 " + path("_versionh")));
    // The message goes to the log file as well as to the console.
    EXPECT_THAT(test::read_file(Eutil::logFile), HasSubstr("[本地]读取aot版本数据文件"));

    EXPECT_THROW(loud.read_file2(path("missing")), engine::FileError);
}

TEST_F(ManifestTest, WriteFileReplacesTheFileAndAFailureLeavesItAlone) {
    // Longer than the new container, so any remainder of the old file would show up in the
    // comparison.
    test::write_file(path("_versionh"), std::string(4096, 'o'));
    Eversion_hybrid m = make({"new", {}, {}});
    const Bytes encoded = m.write_file(path("_versionh"));
    EXPECT_EQ(Ufile::ReadAllBytes(path("_versionh")), encoded);

    // A null entry makes the write fail. The container of the previous write must then still be on
    // disk, byte for byte.
    m.hotfix.push_back(nullptr);
    try {
        m.write_file(path("_versionh"));
        ADD_FAILURE() << "written";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Eversion_hybrid: hotfix[0] holds no entry");
    }
    EXPECT_EQ(Ufile::ReadAllBytes(path("_versionh")), encoded);
    // The folder holds nothing else, so neither the successful write nor the failed one leaves a
    // temporary file behind.
    EXPECT_EQ(test::list_dir(dir()), (std::vector<std::string>{"_versionh"}));
}

TEST_F(ManifestTest, FirstHostileEntryNamesListPositionAndReason) {
    // nullopt means that no entry is hostile. Otherwise the text gives list, index, quoted name
    // and reason, the same wording read_file puts after "hostile manifest entry". "..x" passes, as
    // leading dots alone are no reason for refusal, while "../x" fails for its slash.
    struct Case {
        const char* row;
        Shape shape;
        std::optional<std::string> want;
    } cases[] = {
        {"empty manifest", {"", {}, {}}, std::nullopt},
        {"good names everywhere",
         {"1", {{"元数据.dll", kMd5a, 1}, {"a.b.c", kMd5b, 2}}, {{"..x", kMd5a, 3}}},
         std::nullopt},
        {"aot is checked before hotfix",
         {"", {{"ok", kMd5a, 1}, {"../x", kMd5a, 1}}, {{"", kMd5a, 1}}},
         "aot[1] \"../x\": name holds \"/\""},
        {"hotfix entry with a short digest",
         {"", {{"ok", kMd5a, 1}}, {{"ok2", kMd5a, 1}, {"h", "d1", 1}}},
         "hotfix[1] \"h\": md5 is not 32 hexadecimal digits"},
        {"control characters, quotes and backslashes are escaped in the name",
         {"", {{"a\nb\"\\", kMd5a, 1}}, {}},
         "aot[0] \"a\\x0Ab\\\"\\\\\": name holds the control character 0x0A"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.row);
        EXPECT_EQ(make(c.shape).first_hostile_entry(), c.want);
    }

    Eversion_hybrid holey = make({"", {{"ok", kMd5a, 1}}, {}});
    // A null entry is reported at its position instead of being dereferenced; write_file throws
    // for the same state.
    holey.aot.push_back(nullptr);
    EXPECT_EQ(holey.first_hostile_entry(), "aot[1]: no entry");
}

TEST_F(ManifestTest, PublishedUnderItsFileNameWithItsDescription) {
    // Spelled out as literals so that a change to either constant shows up here. The doc text is
    // also part of the line read_file2 logs.
    EXPECT_EQ(Eversion_hybrid::fileName, "_versionh");
    EXPECT_EQ(Eversion_hybrid().doc, "aot版本数据文件");
}

}  // namespace
}  // namespace dlaunch
