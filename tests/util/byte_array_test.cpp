/*
 * Tests ByteArray, a growable buffer whose writes append at the length while its reads move a
 * separate cursor, pos. Three numbers matter throughout: the length (bytes written), the capacity
 * (bytes of storage) and pos, which may lie outside both. The tests cover the encoding in both
 * byte orders, reads checked against the storage, growth, editing and sharing of the storage, and
 * copies whose source is the buffer itself.
 */
#include "util/byte_array.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>

#include "support/test_env.h"

namespace dlaunch {
namespace {

// Gives the written bytes up to the length, wherever the cursor stands.
Bytes content(const ByteArray& b) {
    return b.getBytes();
}

TEST(ByteArrayEncoding, ExactBytesInBothOrders) {
    // One write is run on two new buffers, one per byte order. Text is a four-byte count followed
    // by its UTF-8 bytes; the order affects the count alone, and the count is in bytes, so U+4E2D
    // gives 3. An absent text is written like an empty one.
    struct Row {
        const char* what;
        std::function<void(ByteArray&)> write;
        Bytes big;
        Bytes little;
    };
    const Row rows[] = {
        {"writeInt(1)", [](ByteArray& b) { b.writeInt(1); }, {0, 0, 0, 1}, {1, 0, 0, 0}},
        {"writeShort(-2)", [](ByteArray& b) { b.writeShort(-2); }, {0xFF, 0xFE}, {0xFE, 0xFF}},
        {"writeFloat(1.0)",
         [](ByteArray& b) { b.writeFloat(1.0f); },
         {0x3F, 0x80, 0, 0},
         {0, 0, 0x80, 0x3F}},
        {"writeDouble(1.0)",
         [](ByteArray& b) { b.writeDouble(1.0); },
         {0x3F, 0xF0, 0, 0, 0, 0, 0, 0},
         {0, 0, 0, 0, 0, 0, 0xF0, 0x3F}},
        {"writeChar('A')", [](ByteArray& b) { b.writeChar(u'A'); }, {0x00, 0x41}, {0x41, 0x00}},
        {"writeUTF(ab)",
         [](ByteArray& b) { b.writeUTF("ab"); },
         {0, 0, 0, 2, 0x61, 0x62},
         {2, 0, 0, 0, 0x61, 0x62}},
        {"writeUTF(empty)", [](ByteArray& b) { b.writeUTF(""); }, {0, 0, 0, 0}, {0, 0, 0, 0}},
        {"writeUTF(absent)",
         [](ByteArray& b) { b.writeUTF(std::optional<std::string>()); },
         {0, 0, 0, 0},
         {0, 0, 0, 0}},
        {"writeUTF(U+4E2D)",
         [](ByteArray& b) { b.writeUTF("\xE4\xB8\xAD"); },
         {0, 0, 0, 3, 0xE4, 0xB8, 0xAD},
         {3, 0, 0, 0, 0xE4, 0xB8, 0xAD}},
        {"writeLong(-1)", [](ByteArray& b) { b.writeLong(-1); }, Bytes(8, 0xFF), Bytes(8, 0xFF)},
        {"writeUInt32",
         [](ByteArray& b) { b.writeUInt32(0x01020304u); },
         {1, 2, 3, 4},
         {4, 3, 2, 1}},
        {"writeBool",
         [](ByteArray& b) {
             // A bool takes one byte, so both orders give the same result.
             b.writeBool(true);
             b.writeBool(false);
         },
         {1, 0},
         {1, 0}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        ByteArray big;
        r.write(big);
        EXPECT_EQ(content(big), r.big);
        ByteArray little;
        little.bigEndian(false);
        r.write(little);
        EXPECT_EQ(content(little), r.little);
    }
}

TEST(ByteArrayEncoding, EveryTypeReadsBackWhatWasWritten) {
    for (bool big : {true, false}) {
        SCOPED_TRACE(big ? "big-endian" : "little-endian");
        // Starts without storage, so the first write also has to allocate.
        ByteArray b(0);
        b.bigEndian(big);
        // The values sit where a wrong width or sign would show: 200 is above 127, 54321 above
        // 32767, 4000000000 above the int32 range, and 18000000000000000000 above the int64 range.
        b.writeByte(200);
        b.writeBool(true);
        b.writeChar(u'\x4E2D');
        b.writeShort(-12345);
        b.writeUshort(54321);
        b.writeInt(-7);
        b.writeUInt32(4000000000u);
        b.writeFloat(-2.5f);
        b.writeDouble(3.25);
        b.writeLong(-9000000000LL);
        b.writeULong(18000000000000000000ULL);
        b.writeUTF("中文 text");
        // The buffer holds no type marks, so the reads must follow the order of the writes. They
        // start at 0 because writing left the cursor there.
        EXPECT_EQ(b.readByte(), 200);
        EXPECT_TRUE(b.readBool());
        EXPECT_EQ(b.readChar(), u'\x4E2D');
        EXPECT_EQ(b.readShort(), -12345);
        EXPECT_EQ(b.readUshort(), 54321);
        EXPECT_EQ(b.readInt(), -7);
        EXPECT_EQ(b.readUInt32(), 4000000000u);
        EXPECT_EQ(b.readFloat(), -2.5f);
        EXPECT_EQ(b.readDouble(), 3.25);
        EXPECT_EQ(b.readLong(), -9000000000LL);
        EXPECT_EQ(b.readULong(), 18000000000000000000ULL);
        EXPECT_EQ(b.readUTF(), "中文 text");
        EXPECT_EQ(b.available(), 0);
    }
}

TEST(ByteArrayRead, CursorOrderAndNonZeroBool) {
    ByteArray b;
    b.writeInt(1);
    EXPECT_EQ(b.readInt(), 1);
    EXPECT_EQ(b.pos, 4);
    EXPECT_EQ(b.available(), 0);
    b.pos = 0;
    // The order applies at the time of the call, so the stored bytes 0, 0, 0, 1 now read as 1 <<
    // 24.
    b.bigEndian(false);
    EXPECT_EQ(b.readInt(), 1 << 24);

    ByteArray c;
    c.writeByte(2);
    EXPECT_TRUE(c.readBool());
}

TEST(ByteArrayRead, TextCountBelowOneIsEmptyAndConsumesOnlyTheCount) {
    ByteArray b;
    b.writeInt(-1);
    b.writeByte(0x61);
    EXPECT_EQ(b.readUTF(), "");
    // Only the four count bytes are consumed; the 0x61 behind them is left for the next read.
    EXPECT_EQ(b.pos, 4);
}

TEST(ByteArrayRead, ReadsBetweenLengthAndCapacityButNotBeyondStorage) {
    ByteArray b(8);
    b.writeInt(0x11223344);
    b.writeInt(0x55667788);
    // clear() sets the length back but keeps the storage and its old bytes, which the second read
    // below finds.
    b.clear();
    b.writeInt(7);
    EXPECT_EQ(b.readInt(), 7);
    EXPECT_EQ(b.readInt(), 0x55667788);  // stale bytes past the length are readable

    b.pos = 6;  // two bytes before the end of the storage
    EXPECT_THROW(b.readInt(), std::out_of_range);
    // With no storage at all, even one byte is out of range.
    ByteArray none(0);
    EXPECT_THROW(none.readByte(), std::out_of_range);
}

TEST(ByteArrayRead, HostileCountsFailBeforeAllocating) {
    ByteArray b;
    b.writeInt(0x7FFFFFF0);  // a text claiming ~2 GiB in a 1 KiB buffer
    EXPECT_THROW(b.readUTF(), std::out_of_range);
    // Puts the cursor back in front of the count, wherever the failed read left it.
    b.pos = 0;
    EXPECT_THROW(b.readBytes(0x7FFFFFF0), std::out_of_range);
    // A negative count is a bad argument, not a range error, so the exception type differs.
    EXPECT_THROW(b.readBytes2(0, -1), std::invalid_argument);
}

// When a write does not fit, the new capacity is the current length plus the larger of 1024 and
// the bytes needed. A full 1024 plus one byte therefore gives 2048, while 1025 bytes into an
// unused buffer give exactly 1025.
TEST(ByteArrayGrowth, CapacityFollowsTheGrowthRule) {
    ByteArray def;
    EXPECT_EQ(def.getCapacity(), 1024);
    EXPECT_EQ(def.getLength(), 0);

    ByteArray empty(0);
    EXPECT_EQ(empty.getCapacity(), 0);
    EXPECT_EQ(empty.getSource(), nullptr);
    empty.writeInt(5);
    EXPECT_EQ(empty.getCapacity(), 1024);
    EXPECT_EQ(empty.getLength(), 4);

    ByteArray full;
    full.writeBytes(Bytes(1024, 7));
    EXPECT_EQ(full.getCapacity(), 1024);
    full.writeByte(1);
    EXPECT_EQ(full.getCapacity(), 2048);

    ByteArray big;
    big.writeBytes(Bytes(1025, 1));
    EXPECT_EQ(big.getCapacity(), 1025);

    ByteArray huge;
    huge.writeBytes(Bytes(5000, 1));
    EXPECT_EQ(huge.getCapacity(), 5000);

    ByteArray idx(16);
    // Writing past the length extends it to the end of the value: 20 + 4 = 24.
    idx.writeIntIndex(9, 20);  // 0 + max(1024, 24)
    EXPECT_EQ(idx.getCapacity(), 1024);
    EXPECT_EQ(idx.getLength(), 24);
    EXPECT_EQ(idx.readBytes2(20, 4), (Bytes{0, 0, 0, 9}));

    // Asking for less than the present capacity succeeds without doing anything.
    EXPECT_TRUE(idx.setCapacity(10));
    EXPECT_EQ(idx.getCapacity(), 1024);  // never shrinks
}

TEST(ByteArrayContent, RemoveCases) {
    // A count that runs past the end is cut to what is there, and a start at the length removes
    // nothing.
    struct Row {
        int32_t start, count;
        Bytes expected;
    };
    const Row rows[] = {
        {1, 2, {1, 4, 5}},       {3, 10, {1, 2, 3}}, {5, 1, {1, 2, 3, 4, 5}},
        {0, 0, {1, 2, 3, 4, 5}}, {0, 5, {}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(::testing::Message() << "remove(" << r.start << ", " << r.count << ")");
        ByteArray b;
        b.writeBytes(Bytes{1, 2, 3, 4, 5});
        b.pos = 2;
        b.remove(r.start, r.count);
        EXPECT_EQ(content(b), r.expected);
        // The cursor is not adjusted, so after remove(0, 5) it stands at 2 in an empty buffer.
        EXPECT_EQ(b.pos, 2);
        EXPECT_EQ(b.getCapacity(), 1024);
    }
}

TEST(ByteArrayContent, SetBytesSharesTheArray) {
    auto arr = std::make_shared<Bytes>(10, 0);
    ByteArray b;
    // Earlier content, to show that setBytes drops it and takes the whole array as the new length.
    b.writeInt(3);
    b.setBytes(arr);
    EXPECT_EQ(b.getLength(), 10);
    EXPECT_EQ(b.getCapacity(), 10);
    EXPECT_EQ(b.pos, 0);
    (*arr)[4] = 0xAB;
    EXPECT_EQ(b.readBytes2(4, 1), Bytes{0xAB});
    EXPECT_THROW(b.setBytes(BytesRef()), std::invalid_argument);
}

TEST(ByteArrayContent, WriteByteArrayOfItselfDoublesAndOwnStorageAsSource) {
    ByteArray b;
    b.writeBytes(Bytes(700, 3));
    // 700 + 700 exceeds 1024, so the storage is replaced during the call, and the bytes must still
    // come from the old content.
    b.writeByteArray(b);  // grows while reading its own storage
    EXPECT_EQ(b.getLength(), 1400);
    EXPECT_EQ(content(b), Bytes(1400, 3));

    ByteArray c(4);
    c.writeBytes(Bytes{1, 2, 3, 4});
    // The argument refers to the storage itself, which is full at 4 bytes. Growth must not release
    // or change it before the copy is done.
    c.writeBytes(*c.getSource(), 0, 4);  // the source is replaced by growth mid-write
    EXPECT_EQ(content(c), (Bytes{1, 2, 3, 4, 1, 2, 3, 4}));
}

// Copies from the buffer's own storage into an overlapping range once went through memcpy.
TEST(ByteArrayContent, CopiesWithinItsOwnStorageMoveTheBytes) {
    // In each row the source and target ranges overlap. Appending bytes 6 to 9 at 8 must give 6,
    // 7, 0, 0, since bytes 8 and 9 were still zero; a plain forward copy would reread what it had
    // just written and give 6, 7, 6, 7.
    struct Row {
        const char* name;
        std::function<void(ByteArray&)> copy;
        Bytes expected;
    };
    const Row rows[] = {
        {"append bytes 6..9 of the storage at 8",
         [](ByteArray& b) { b.writeBytes(*b.getSource(), 6, 4); },
         {0, 1, 2, 3, 4, 5, 6, 7, 6, 7, 0, 0}},
        {"move the content two bytes up",
         [](ByteArray& b) { b.writeBytesIndex(2, *b.getSource(), 0, 6); },
         {0, 1, 0, 1, 2, 3, 4, 5}},
        {"move the content two bytes down",
         [](ByteArray& b) { b.writeBytesIndex(0, *b.getSource(), 2, 6); },
         {2, 3, 4, 5, 6, 7, 6, 7}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        ByteArray b(16);  // room enough: the storage is not replaced during the copy
        // Each byte equals its position, so the expected lists show where a byte came from.
        for (uint8_t i = 0; i < 8; ++i) b.writeByte(i);
        r.copy(b);
        EXPECT_EQ(b.getCapacity(), 16);
        EXPECT_EQ(content(b), r.expected);
    }
}

TEST(ByteArrayRead, AvailableOfAnyCursorWithoutOverflow) {
    // The result is the length, 8, minus pos, negative once the cursor is past the end. The
    // difference has to be formed in a wider type and then limited.
    struct Row {
        int32_t pos;
        int32_t available;
    } rows[] = {
        {0, 8},
        {9, -1},
        {INT32_MAX, 8 - INT32_MAX},
        {-8, 16},
        {INT32_MIN, INT32_MAX},  // 8 + 2^31, beyond the type: the largest it holds
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.pos);
        ByteArray b;
        b.writeLong(1);
        b.pos = r.pos;
        EXPECT_EQ(b.available(), r.available);
    }
}

TEST(ByteArrayContent, ClearDisposeAndRawRanges) {
    ByteArray b;
    // Offset 1, count 2: the 9 is skipped.
    b.writeBytes(Bytes{9, 8, 7}, 1, 2);
    EXPECT_EQ(content(b), (Bytes{8, 7}));
    // 1 + 2 runs past the two bytes of the source, which is refused, not shortened.
    EXPECT_THROW(b.writeBytes(Bytes{1, 2}, 1, 2), std::out_of_range);
    EXPECT_THROW(b.writeBytes(Bytes{1, 2}, -1, 1), std::out_of_range);

    Bytes into(2);
    // Fills the whole of the given buffer, so its size decides how many bytes are read and how far
    // pos moves.
    b.readBytes_(into);
    EXPECT_EQ(into, (Bytes{8, 7}));
    EXPECT_EQ(b.pos, 2);

    b.dispose();
    EXPECT_EQ(b.getCapacity(), 0);
    EXPECT_EQ(b.getSource(), nullptr);
    // A disposed buffer can be written again and grows as a new empty one does.
    b.writeByte(1);
    EXPECT_EQ(b.getCapacity(), 1024);
}

// TestEnv supplies console_, where the logged error is looked up.
class ByteArrayLog : public test::TestEnv {};

TEST_F(ByteArrayLog, AddLength2BeyondCapacityIsLoggedAndClamped) {
    ByteArray b;
    // addLength2 raises the length without writing, here within the default capacity of 1024.
    b.addLength2(1000);
    EXPECT_EQ(b.getLength(), 1000);
    EXPECT_TRUE(console_->lines.empty());
    // 1000 + 100 = 1100 exceeds the capacity. The buffer does not grow; the length stops at 1024.
    b.addLength2(100);
    EXPECT_EQ(b.getLength(), 1024);
    ASSERT_EQ(console_->lines.size(), 1u);
    EXPECT_EQ(console_->lines[0].kind, engine::LogKind::error);
    // The message ends with the capacity and the length that was asked for.
    EXPECT_EQ(console_->lines[0].text,
              "20240131 09:05:07.123 E ByteArray.addLength2 超出设定的容量 cap= 1024 1100");
}

}  // namespace
}  // namespace dlaunch
