#pragma once
// Cdes: the key pair of the scrambler. Both fields are absent until set (Eutil::setCD_key).
#include <optional>

#include "util/bytes.h"

namespace dlaunch {

class Cdes {
  public:
    // The scrambler key: the UTF-8 bytes of the key text; must not be empty when used.
    std::optional<Bytes> key;
    // Carried with the key for callers; no codec reads it.
    std::optional<Bytes> civ;
};

}  // namespace dlaunch
