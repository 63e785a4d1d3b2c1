// The byte buffer: a script of reads, writes and moves run over a buffer. The first byte is the
// script's length; the script follows, and the rest is the buffer's content. The buffer refuses
// with a logic error (out of range, a negative length) or std::length_error past 2 GiB; anything
// else (a crash, a sanitizer's report) is a fault.
#include <stdexcept>

#include "fuzz_env.h"
#include "util/byte_array.h"

namespace {

// The script's bytes, then zeros.
class Script {
  public:
    Script(const uint8_t* p, size_t n) : p_(p), n_(n) {}
    bool done() const { return at_ >= n_; }
    uint8_t op() { return at_ < n_ ? p_[at_++] : 0; }
    // A small signed count, so that offsets land near the edges of the buffer.
    int32_t count() { return static_cast<int8_t>(op()); }

  private:
    const uint8_t* p_;
    size_t n_;
    size_t at_ = 0;
};

void step(dlaunch::ByteArray& ba, Script& s) {
    // Writing the buffer into itself doubles it: past 64 KiB those steps read instead, so that a
    // script stays small.
    const uint8_t op = s.op() % 22;
    const bool grows = op == 13 || op == 14 || op == 15 || op == 20 || op == 21;
    switch (grows && ba.getCapacity() > (1 << 16) ? 0 : op) {
        case 0:
            (void)ba.readByte();
            break;
        case 1:
            (void)ba.readShort();
            break;
        case 2:
            (void)ba.readInt();
            break;
        case 3:
            (void)ba.readLong();
            break;
        case 4:
            (void)ba.readDouble();
            break;
        case 5:
            (void)ba.readUTF();
            break;
        case 6:
            (void)ba.readBytes(s.count());
            break;
        case 7:
            (void)ba.readBytes2(s.count(), s.count());
            break;
        case 8:
            ba.pos = s.count();
            break;
        case 9:
            ba.bigEndian(!ba.bigEndian());
            break;
        case 10:
            ba.writeInt(s.count());
            break;
        case 11:
            ba.writeUTF(std::string(static_cast<uint8_t>(s.count()), 'u'));
            break;
        case 12:
            ba.remove(s.count(), s.count());
            break;
        case 13: {
            const dlaunch::Bytes src = ba.getBytes();
            ba.writeBytesIndex(s.count(), src, s.count(), s.count());
            break;
        }
        case 14: {
            const dlaunch::Bytes src = ba.getBytes();
            ba.writeBytes(src, s.count(), s.count());
            break;
        }
        case 15:
            ba.writeByteArray(ba);
            break;
        case 16:
            ba.setCapacity(s.count());
            break;
        case 17:
            ba.addLength2(s.count());
            break;
        case 18:
            ba.writeIntIndex(s.count(), s.count());
            break;
        // From the buffer's own storage, as writeByteArray(itself) does.
        case 20:
            if (const dlaunch::BytesRef src = ba.getSource())
                ba.writeBytesIndex(s.count(), *src, s.count(), s.count());
            break;
        case 21:
            if (const dlaunch::BytesRef src = ba.getSource())
                ba.writeBytes(*src, s.count(), s.count());
            break;
        default:
            (void)ba.readUInt32();
            break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    dlaunch::fuzz::quiet();
    if (size == 0) return 0;
    const size_t script = std::min<size_t>(data[0], size - 1);
    Script s(data + 1, script);
    dlaunch::ByteArray ba(0);
    ba.setBytes(dlaunch::Bytes(data + 1 + script, data + size));
    while (!s.done()) {
        try {
            step(ba, s);
        } catch (const std::logic_error&) {
        }
    }
    return 0;
}
