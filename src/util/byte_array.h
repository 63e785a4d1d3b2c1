#pragma once
// ByteArray: the growable binary buffer. Writes append at the length; reads go from the public
// cursor `pos` and may read between the length and the capacity, but fail with
// std::out_of_range beyond the storage. Multi-byte values are big-endian unless bigEndian is set
// to false. Not safe for concurrent use; the big-endian reads share static scratch arrays, so
// they run on the main thread only.
#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "engine/export.h"
#include "util/bytes.h"

namespace dlaunch {

class DLAUNCH_EXPORT ByteArray {
  public:
    explicit ByteArray(int32_t cap = 1024);

    int32_t pos = 0;
    int32_t capAdd = 1024;

    bool bigEndian() const { return _bigEndian; }
    void bigEndian(bool v) {
        _bigEndian = v;
        _reverse = v;
    }

    int32_t getLength() const { return _len; }
    int32_t getCapacity() const { return _cap; }
    // _len - pos, negative when the cursor is beyond the content; the largest int32_t when a
    // negative cursor puts the difference beyond it.
    int32_t available() const {
        const int64_t a = static_cast<int64_t>(_len) - pos;
        return a > INT32_MAX ? INT32_MAX : static_cast<int32_t>(a);
    }
    // The storage itself (its size is the capacity); null when there is none.
    const BytesRef& getSource() const { return _byte; }
    Bytes getBytes() const;
    // Adopts b as the storage without copying: length = capacity = b's size, pos = 0.
    void setBytes(BytesRef b);
    void setBytes(Bytes&& b);
    void clear() {
        _len = 0;
        pos = 0;
    }
    void dispose();
    bool setCapacity(int32_t len);
    void addCapacity(int32_t len);
    // For content placed directly into getSource(); clamps (with an error line) at the capacity.
    void addLength2(int32_t len);
    void remove(int32_t startIndex, int32_t count);

    void writeBytes(std::span<const uint8_t> src, int32_t srcOffset, int32_t len);
    void writeBytes(std::span<const uint8_t> src) {
        writeBytes(src, 0, static_cast<int32_t>(src.size()));
    }
    void writeBytesIndex(int32_t index, std::span<const uint8_t> src, int32_t srcOffset,
                         int32_t len);
    void writeByteArray(const ByteArray& b);
    Bytes readBytes(int32_t len);
    void readBytes_(std::span<uint8_t> b);
    Bytes readBytes2(int32_t offset, int32_t len) const;

    void writeByte(uint8_t v) { put<uint8_t>(v); }
    void writeBool(bool v) { put<uint8_t>(v ? 1 : 0); }
    void writeChar(char16_t v) { put<uint16_t>(v); }
    void writeShort(int16_t v) { put(static_cast<uint16_t>(v)); }
    void writeUshort(uint16_t v) { put(v); }
    void writeInt(int32_t v) { put(static_cast<uint32_t>(v)); }
    void writeIntIndex(int32_t v, int32_t index);
    void writeUInt32(uint32_t v) { put(v); }
    void writeFloat(float v) { put(std::bit_cast<uint32_t>(v)); }
    void writeDouble(double v) { put(std::bit_cast<uint64_t>(v)); }
    void writeLong(int64_t v) { put(static_cast<uint64_t>(v)); }
    void writeULong(uint64_t v) { put(v); }
    // A signed 32-bit byte count, then the UTF-8 bytes; absent or empty writes the count 0.
    void writeUTF(const std::optional<std::string>& v);
    void writeUTF(std::string_view v);
    void writeUTF(const std::string& v) { writeUTF(std::string_view(v)); }
    void writeUTF(const char* v) { writeUTF(v ? std::string_view(v) : std::string_view()); }

    uint8_t readByte() { return get<uint8_t>(); }
    bool readBool() { return get<uint8_t>() != 0; }
    char16_t readChar() { return get<uint16_t>(); }
    int16_t readShort() { return static_cast<int16_t>(get<uint16_t>()); }
    uint16_t readUshort() { return get<uint16_t>(); }
    int32_t readInt() { return static_cast<int32_t>(get<uint32_t>()); }
    uint32_t readUInt32() { return get<uint32_t>(); }
    float readFloat() { return std::bit_cast<float>(get<uint32_t>()); }
    double readDouble() { return std::bit_cast<double>(get<uint64_t>()); }
    int64_t readLong() { return static_cast<int64_t>(get<uint64_t>()); }
    uint64_t readULong() { return get<uint64_t>(); }
    std::string readUTF();

    // Scratch for callers that decode values by hand; the buffer itself needs none.
    static uint8_t tmp8[8];
    static uint8_t tmp4[4];
    static uint8_t tmp2[2];

  private:
    int32_t _cap = 0;
    int32_t _len = 0;
    BytesRef _byte;
    bool _bigEndian = true;
    bool _reverse = true;

    bool _setCap(int32_t len);
    [[noreturn]] static void fail_read(int64_t at, int64_t len, int32_t cap);

    template <class U>
    static U order(U v, bool reverse) {
        if constexpr (sizeof(U) == 1)
            return v;
        else if constexpr (sizeof(U) == 2)
            return reverse ? static_cast<U>(__builtin_bswap16(v)) : v;
        else if constexpr (sizeof(U) == 4)
            return reverse ? static_cast<U>(__builtin_bswap32(v)) : v;
        else
            return reverse ? static_cast<U>(__builtin_bswap64(v)) : v;
    }
    // The value of width sizeof(U) at pos, in the buffer's byte order.
    template <class U>
    U get() {
        if (pos < 0 || static_cast<int64_t>(pos) + static_cast<int64_t>(sizeof(U)) > _cap)
            fail_read(pos, sizeof(U), _cap);
        U v;
        std::memcpy(&v, _byte->data() + pos, sizeof(U));
        pos += static_cast<int32_t>(sizeof(U));
        return order(v, _reverse);
    }
    template <class U>
    void put(U v) {
        if (_cap - _len < static_cast<int32_t>(sizeof(U))) addCapacity(sizeof(U));
        v = order(v, _reverse);
        std::memcpy(_byte->data() + _len, &v, sizeof(U));
        _len += static_cast<int32_t>(sizeof(U));
    }
};

}  // namespace dlaunch
