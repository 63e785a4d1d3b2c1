#pragma once
// The system's byte array. Codecs return new arrays by value; a buffer that must share its
// storage with a caller (ByteArray::setBytes, getSource) holds it through BytesRef.
#include <cstdint>
#include <memory>
#include <vector>

namespace dlaunch {

using Bytes = std::vector<uint8_t>;
using BytesRef = std::shared_ptr<Bytes>;

}  // namespace dlaunch
