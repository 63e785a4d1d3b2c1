#pragma once
// C_wwwCustom: one picture of the texture cache (SysWWW_plugins), shared by every requester of
// its URL. The cache owns it until it disposes of it; a user may keep the shared pointer longer,
// but disposal destroys the texture and `obj` for every holder. Main thread only.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/export.h"
#include "engine/scene_object.h"
#include "engine/sprite.h"
#include "engine/texture.h"
#include "util/callbacks.h"

namespace dlaunch {

class C_wwwData;

class DLAUNCH_EXPORT C_wwwCustom {
  public:
    // The key in the cache.
    std::string url;
    // The shared picture: a 2x2 placeholder until decoded; null when an asset archive held no
    // texture first.
    std::shared_ptr<engine::Texture> texture;
    // What a user attaches (a sprite of the texture, say); its texture is destroyed with the entry.
    std::shared_ptr<engine::Sprite> obj;
    // Engine-clock ms after which a finished entry without users is disposed of.
    int64_t timeout = 0;
    // The picture has been handled (decoded or not) and the completion callbacks have run.
    bool isComplete = false;
    // The transfer record of the progress event being reported; null at all other times.
    C_wwwData* curinfo = nullptr;
    // Waiting callbacks, called from the last added to the first; emptied at completion.
    std::vector<Fn_www_getCustom> progress;
    std::vector<Fn_www_getCustom> complete;
    // The users that keep the finished entry alive; destroyed ones are dropped by the cache.
    std::vector<std::weak_ptr<engine::SceneObject>> _ref;
    // The name given with the first request: the texture's name and the relative path of the
    // disk copy under E_ini::rootBase. Kept apart, since an archive may replace the texture.
    std::string _name;

    // Adds g to the users unless it is one (or null).
    void add_ref(engine::SceneObject* g);
    void rem_ref(engine::SceneObject* g);
};

}  // namespace dlaunch
