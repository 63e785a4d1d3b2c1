// Placeholder until the buffer is written.
#include "util/byte_array.h"

namespace dlaunch {
uint8_t ByteArray::tmp8[8];
uint8_t ByteArray::tmp4[4];
uint8_t ByteArray::tmp2[2];
ByteArray::ByteArray(int32_t cap) {
    if (cap >= 1) {
        _byte = std::make_shared<Bytes>(static_cast<size_t>(cap));
        _cap = cap;
    }
}
}  // namespace dlaunch
