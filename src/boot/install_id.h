#pragma once
// The install id: 32 random lower-case hex digits made at the first start from the system's
// random source and kept in the key-value store ("install.id"). It places the device in the
// rollouts of staged releases (rollout_bucket), so it must stay for the life of the install;
// clearing the cache keeps it. Main thread only.
#include <string>

#include "engine/export.h"

namespace dlaunch {

// The install's id, made and stored when the store has none (or holds one not of the form). A
// store that cannot be read or written is logged and the id made for this process only.
std::string install_id();
// Whether `id` is 32 lower-case hex digits.
DLAUNCH_EXPORT bool valid_install_id(const std::string& id);

}  // namespace dlaunch
