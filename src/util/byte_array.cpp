/*
 * Keeps binary content in a shared array whose size is _cap, with _len marking the end of the
 * content. Appends make room through addCapacity(), copy to _len and advance it; cursor reads
 * check against _cap, copy from pos and advance that. Growth goes through _setCap(), which swaps
 * in a new array, so a reference taken from getSource() earlier no longer sees later writes.
 */
#include "util/byte_array.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "util/eutil.h"

namespace dlaunch {

uint8_t ByteArray::tmp8[8];
uint8_t ByteArray::tmp4[4];
uint8_t ByteArray::tmp2[2];

namespace {

// put() and get() copy native bytes and swap them only when _reverse is set, which yields
// big-endian data only on a little-endian machine.
static_assert(std::endian::native == std::endian::little,
              "the buffer assumes a little-endian machine");

// The sum is taken in 64 bits, so a large offset plus a large length cannot wrap round and pass.
void check_range(std::span<const uint8_t> src, int32_t offset, int32_t len, const char* op) {
    if (offset < 0 || len < 0 ||
        static_cast<int64_t>(offset) + len > static_cast<int64_t>(src.size()))
        throw std::out_of_range(std::string("ByteArray.") + op + ": range " +
                                std::to_string(offset) + "+" + std::to_string(len) +
                                " outside a source of " + std::to_string(src.size()) + " bytes");
}

// Lengths and capacities are int32_t, so larger sizes are refused here before they are narrowed.
int32_t checked_size(size_t n) {
    if (n > static_cast<size_t>(std::numeric_limits<int32_t>::max()))
        throw std::length_error("ByteArray: more than 2 GiB of content");
    return static_cast<int32_t>(n);
}

}  // namespace

void ByteArray::fail_read(int64_t at, int64_t len, int32_t cap) {
    throw std::out_of_range("ByteArray: read of " + std::to_string(len) + " bytes at " +
                            std::to_string(at) + " is beyond the storage of " +
                            std::to_string(cap) + " bytes");
}

// A capacity below 1 leaves the buffer without storage; the first write that needs room allocates
// it.
ByteArray::ByteArray(int32_t cap) {
    if (cap >= 1) _setCap(cap);
}

// Copies the content from 0 to the length, wherever the cursor stands.
Bytes ByteArray::getBytes() const {
    return readBytes2(0, _len);
}

// The array stays shared with the caller: writes that fit show through the caller's reference
// until growth replaces the storage. Since capacity equals length, the next non-empty append
// already grows.
void ByteArray::setBytes(BytesRef b) {
    if (!b) throw std::invalid_argument("ByteArray.setBytes: no array");
    const int32_t n = checked_size(b->size());
    _byte = std::move(b);
    _cap = _len = n;
    pos = 0;
}

void ByteArray::setBytes(Bytes&& b) {
    setBytes(std::make_shared<Bytes>(std::move(b)));
}

// Drops only this buffer's reference, so other holders keep the array; later writes allocate a new
// one.
void ByteArray::dispose() {
    _byte.reset();
    _cap = _len = pos = 0;
}

// Only ever grows; a smaller request changes nothing and still returns true.
bool ByteArray::setCapacity(int32_t len) {
    if (_cap < len) _setCap(len);
    return true;
}

void ByteArray::addCapacity(int32_t len) {
    if (len < 0) throw std::invalid_argument("ByteArray.addCapacity: negative length");
    const int64_t need = static_cast<int64_t>(_len) + len;
    // Grows from the length, by at least capAdd, so small appends do not each reallocate: with
    // length 1000, capacity 1024 and capAdd 1024, adding 100 gives 1000 + 1024 = 2024.
    if (_cap < need) _setCap(checked_size(static_cast<size_t>(_len) + std::max(capAdd, len)));
}

void ByteArray::addLength2(int32_t len) {
    if (len < 0) throw std::invalid_argument("ByteArray.addLength2: negative length");
    const int64_t next = static_cast<int64_t>(_len) + len;
    if (next > _cap) {
        Eutil::logError("ByteArray.addLength2 超出设定的容量 cap=", _cap, next);
        _len = _cap;
        return;
    }
    _len = static_cast<int32_t>(next);
}

// With length 10, remove(3, 4) moves bytes 7 to 9 down to 3 and leaves length 6, while remove(3,
// 100) just cuts the length to 3. The cursor and the capacity stay as they are.
void ByteArray::remove(int32_t startIndex, int32_t count) {
    if (count < 1 || startIndex >= _len) return;
    if (startIndex < 0) throw std::out_of_range("ByteArray.remove: negative start");
    const int64_t end = static_cast<int64_t>(startIndex) + count;
    const int32_t removed = end > _len ? _len - startIndex : count;
    const int32_t old_len = _len;
    _len -= removed;
    if (end < old_len) {
        uint8_t* d = _byte->data();
        std::memmove(d + startIndex, d + end, static_cast<size_t>(old_len - end));
    }
}

void ByteArray::writeBytes(std::span<const uint8_t> src, int32_t srcOffset, int32_t len) {
    check_range(src, srcOffset, len, "writeBytes");
    if (len == 0) return;
    const BytesRef keep = _byte;  // src may be our own storage, which growth replaces
    addCapacity(len);
    // memmove: src may be our own storage, overlapping the bytes written.
    std::memmove(_byte->data() + _len, src.data() + srcOffset, static_cast<size_t>(len));
    _len += len;
}

// Overwrites from index and extends the length only when the range ends past it. An index beyond
// the length is accepted, and the bytes in between are not written here.
void ByteArray::writeBytesIndex(int32_t index, std::span<const uint8_t> src, int32_t srcOffset,
                                int32_t len) {
    check_range(src, srcOffset, len, "writeBytesIndex");
    if (index < 0) throw std::out_of_range("ByteArray.writeBytesIndex: negative index");
    const BytesRef keep = _byte;
    const int64_t reach = static_cast<int64_t>(index) + len;
    // Reserves reach bytes beyond the length, not merely up to reach: with length 100, capacity
    // 1024 and capAdd 1024, writing 4 bytes at 1000 gives 100 + 1024 = 1124.
    if (_cap < _len + reach)
        _setCap(checked_size(static_cast<size_t>(_len + std::max<int64_t>(capAdd, reach))));
    if (len > 0)  // memmove, for a range of our own storage moved within it
        std::memmove(_byte->data() + index, src.data() + srcOffset, static_cast<size_t>(len));
    if (reach > _len) _len = static_cast<int32_t>(reach);
}

void ByteArray::writeByteArray(const ByteArray& b) {
    // Read once, up front: when b is this buffer, the source 0 to n and the target n to 2n do not
    // overlap, and the content doubles.
    const int32_t n = b._len;
    if (n == 0) return;
    addCapacity(n);
    // After growth b's storage is still valid: it is ours when b is this buffer.
    std::memcpy(_byte->data() + _len, b._byte->data(), static_cast<size_t>(n));
    _len += n;
}

Bytes ByteArray::readBytes(int32_t len) {
    Bytes out = readBytes2(pos, len);
    // Advanced only after the copy succeeded, so a failed read leaves the cursor in place.
    pos += len;
    return out;
}

void ByteArray::readBytes_(std::span<uint8_t> b) {
    const int32_t n = checked_size(b.size());
    // Returns before touching _byte, which is null in a buffer without storage.
    if (n == 0) return;
    if (pos < 0 || static_cast<int64_t>(pos) + n > _cap) fail_read(pos, n, _cap);
    std::memcpy(b.data(), _byte->data() + pos, b.size());
    pos += n;
}

Bytes ByteArray::readBytes2(int32_t offset, int32_t len) const {
    if (len < 0) throw std::invalid_argument("ByteArray.readBytes2: negative length");
    if (len == 0) return {};
    // Checked before allocating, so a hostile count cannot make us allocate.
    if (offset < 0 || static_cast<int64_t>(offset) + len > _cap) fail_read(offset, len, _cap);
    const uint8_t* p = _byte->data() + offset;
    return Bytes(p, p + len);
}

// Follows the buffer's byte order, so it can fill in a count whose place was reserved earlier with
// writeInt: in big-endian order, 1 is stored as 00 00 00 01.
void ByteArray::writeIntIndex(int32_t v, int32_t index) {
    uint8_t b[4];
    const uint32_t w = order(static_cast<uint32_t>(v), _reverse);
    std::memcpy(b, &w, 4);
    writeBytesIndex(index, std::span<const uint8_t>(b, 4), 0, 4);
}
void ByteArray::writeUTF(const std::optional<std::string>& v) {
    writeUTF(v ? std::string_view(*v) : std::string_view());
}

void ByteArray::writeUTF(std::string_view v) {
    // Checked before the count is written, so text that is too long leaves the buffer unchanged.
    // In big-endian order "abc" becomes 00 00 00 03 61 62 63.
    const int32_t n = checked_size(v.size());
    writeInt(n);
    writeBytes(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(v.data()), v.size()), 0,
               n);
}

std::string ByteArray::readUTF() {
    const int32_t n = readInt();
    // A zero or negative count reads as empty text, with the cursor just past the count.
    if (n < 1) return {};
    if (static_cast<int64_t>(pos) + n > _cap) fail_read(pos, n, _cap);
    std::string s(reinterpret_cast<const char*>(_byte->data() + pos), static_cast<size_t>(n));
    pos += n;
    return s;
}

// Callers pass a len above the current capacity, so the whole content fits. Only the first _len
// bytes are carried over; anything placed beyond the length without addLength2() is left behind.
bool ByteArray::_setCap(int32_t len) {
    auto next = std::make_shared<Bytes>(static_cast<size_t>(len));
    if (_byte && _len >= 1)
        std::memcpy(next->data(), _byte->data(), static_cast<size_t>(std::min(_len, len)));
    _byte = std::move(next);
    _cap = len;
    return true;
}

}  // namespace dlaunch
