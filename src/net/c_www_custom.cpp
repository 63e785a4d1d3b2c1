/*
 * Tracks a picture's users through weak pointers, so being listed never keeps a scene object
 * alive.
 */
#include "net/c_www_custom.h"

namespace dlaunch {

void C_wwwCustom::add_ref(engine::SceneObject* g) {
    if (!g) return;
    for (const auto& r : _ref)
        if (r.lock().get() == g) return;
    _ref.push_back(g->weak());
}

void C_wwwCustom::rem_ref(engine::SceneObject* g) {
    // An expired entry locks to null, so a null g removes the dead ones.
    std::erase_if(_ref,
                  [g](const std::weak_ptr<engine::SceneObject>& r) { return r.lock().get() == g; });
}

}  // namespace dlaunch
