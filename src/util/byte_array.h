#pragma once
// ByteArray: the growable binary buffer. Writes append at the length; reads go from the public
// cursor `pos` and may read between the length and the capacity, but fail with
// std::out_of_range beyond the storage. Multi-byte values are big-endian unless bigEndian is set
// to false. Not safe for concurrent use; the big-endian reads share static scratch arrays, so
// they run on the main thread only.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "util/bytes.h"

namespace dlaunch {

class ByteArray {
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
    int32_t available() const { return _len - pos; }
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

    void writeByte(uint8_t v);
    void writeBool(bool v);
    void writeChar(char16_t v);
    void writeShort(int16_t v);
    void writeUshort(uint16_t v);
    void writeInt(int32_t v);
    void writeIntIndex(int32_t v, int32_t index);
    void writeUInt32(uint32_t v);
    void writeFloat(float v);
    void writeDouble(double v);
    void writeLong(int64_t v);
    void writeULong(uint64_t v);
    // A signed 32-bit byte count, then the UTF-8 bytes; absent or empty writes the count 0.
    void writeUTF(const std::optional<std::string>& v);
    void writeUTF(std::string_view v);
    void writeUTF(const char* v) { writeUTF(v ? std::string_view(v) : std::string_view()); }

    uint8_t readByte();
    bool readBool();
    char16_t readChar();
    int16_t readShort();
    uint16_t readUshort();
    int32_t readInt();
    uint32_t readUInt32();
    float readFloat();
    double readDouble();
    int64_t readLong();
    uint64_t readULong();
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
};

}  // namespace dlaunch
