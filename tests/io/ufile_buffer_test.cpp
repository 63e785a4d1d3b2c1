// Encoded buffer files and object files.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "engine/testing/fault_file_backend.h"
#include "io/ufile.h"
#include "support/hostile_inputs.h"
#include "support/test_env.h"
#include "util/byte_array.h"
#include "util/eutil.h"

namespace dlaunch {
namespace {

using engine::LogKind;
using ::testing::HasSubstr;

class UfileBufferTest : public test::TestEnv {
  protected:
    std::vector<std::string> errors() const { return console_->texts(LogKind::error); }
};

// Both cases use the same file and the same shared buffer. The empty one comes second, so bytes
// left over from the first, in either place, would show up.
TEST_F(UfileBufferTest, ByteFileWriteReadsBackIntoTheSharedBuffer) {
    struct Case {
        const char* name;
        Bytes content;
        int32_t capacity;
        int32_t cursor;
    } cases[] = {
        {"content with a moved cursor and spare capacity", {1, 2, 3, 0, 255, 7}, 1024, 4},
        {"no storage at all", {}, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ByteArray bs(c.capacity);
        if (!c.content.empty()) bs.writeBytes(c.content);
        // The cursor sits at 4 of 6 bytes, yet all six must be saved: the write goes by the
        // content, not by the position.
        bs.pos = c.cursor;
        Ufile::byte_fileWrite(path("buf.bin"), bs);

        ByteArray* shared = &Eutil::byteArray();
        ByteArray* got = Ufile::byte_fileRead(path("buf.bin"));
        // The caller gets the shared buffer itself and not a copy, so a later read into it
        // replaces what this pointer shows. A null result has to stop the test here, before it is
        // dereferenced.
        ASSERT_EQ(got, shared);
        EXPECT_EQ(got->getLength(), static_cast<int32_t>(c.content.size()));
        EXPECT_EQ(got->pos, 0);
        EXPECT_EQ(got->getBytes(), c.content);
    }
    EXPECT_TRUE(errors().empty());
}

// A missing file is an ordinary outcome: null comes back, with no console line of any kind and no
// log file created.
TEST_F(UfileBufferTest, ByteFileReadOfAMissingFileIsSilent) {
    EXPECT_EQ(Ufile::byte_fileRead(path("missing.bin")), nullptr);
    EXPECT_TRUE(console_->lines.empty());
    EXPECT_FALSE(test::file_exists(Eutil::logFile));
}

TEST_F(UfileBufferTest, ByteFileReadOfADamagedFileWritesOneErrorRecord) {
    test::write_file(path("junk.bin"), std::string("\x13\x37\xc0\xde not a container", 20));
    EXPECT_EQ(Ufile::byte_fileRead(path("junk.bin")), nullptr);
    // Fatal on a wrong count, since the next check indexes the first record.
    ASSERT_EQ(errors().size(), 1u);
    EXPECT_THAT(errors()[0], HasSubstr(" E " + path("junk.bin") + " "));
    EXPECT_THAT(test::read_file(Eutil::logFile), HasSubstr(path("junk.bin")));
}

TEST_F(UfileBufferTest, ByteFileWriteFailureReachesTheCaller) {
    ByteArray bs(8);
    EXPECT_THROW(Ufile::byte_fileWrite(path("no/folder.bin"), bs), engine::FileError);
}

TEST_F(UfileBufferTest, FileEncodeRoundTripAndReplace) {
    test::write_file(path("o.bin"), "an older, longer file that must go away entirely");
    // Covers value kinds that a text form would lose or alter, above all the binary value, along
    // with null, a fraction and text outside ASCII.
    const nlohmann::json o = {{"name", "武侠"},  {"level", 42},
                              {"ratio", 0.5},    {"tags", {"a", "b"}},
                              {"none", nullptr}, {"raw", nlohmann::json::binary({0, 1, 254})}};
    Ufile::file_encode(path("o.bin"), o);
    const std::optional<nlohmann::json> back =
        Ufile::file_decode(Ufile::ReadAllBytes(path("o.bin")));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, o);
    EXPECT_TRUE(errors().empty());
    EXPECT_THROW(Ufile::file_encode(path("no/o.bin"), o), engine::FileError);
}

TEST_F(UfileBufferTest, AFailedFileEncodeKeepsTheOldFile) {
    const nlohmann::json old = {{"level", 1}};
    Ufile::file_encode(path("o.bin"), old);
    auto faults = std::make_shared<engine::FaultFileBackend>();
    engine::set_files(faults);
    // Four bytes of space cannot hold the new object, so the write fails after the old file
    // already exists.
    faults->set_space(4);
    EXPECT_THROW(Ufile::file_encode(path("o.bin"), {{"level", 2}, {"name", "a longer value"}}),
                 engine::FileError);
    // Drops the faulty backend before reading back, so the check looks at the file without its
    // limits.
    engine::set_files(nullptr);
    EXPECT_EQ(Ufile::file_decode(Ufile::ReadAllBytes(path("o.bin"))), old);
}

TEST_F(UfileBufferTest, FileDecodeOfBadBytesLogsAndGivesNothing) {
    // Empty, junk, a cut-off map, and 100,000 nested arrays (which once overflowed the stack).
    const Bytes cases[] = {{}, {0xff, 0x00, 0x12}, {0xa1, 0x61}, test::deep_cbor(100000)};
    // In CBOR, 0xa1 opens a map of one pair and 0x61 announces a one-byte key that never comes.
    // The console is cleared for each input, so the count of one holds per input.
    for (const Bytes& b : cases) {
        SCOPED_TRACE(::testing::PrintToString(b.size()));
        console_->lines.clear();
        EXPECT_EQ(Ufile::file_decode(b), std::nullopt);
        EXPECT_EQ(errors().size(), 1u);
    }
}

}  // namespace
}  // namespace dlaunch
