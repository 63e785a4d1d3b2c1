#pragma once
// A failure of a codec: a stream that is not gzip, output beyond the decoding limit, ...
#include <stdexcept>
#include <string>

#include "engine/export.h"

namespace dlaunch {

class DLAUNCH_EXPORT CodecError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

}  // namespace dlaunch
