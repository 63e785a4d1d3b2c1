#pragma once
// The application's built-in resources: the files of one folder shipped with the application,
// looked up by a relative path without the file's extension. "ui/logo" is the file of the
// folder "ui/" whose name up to its last "." is "logo": ".png", ".jpg" or ".jpeg" make a texture
// asset (decoded at load), ".txt" a text asset, anything else (or no extension) a bytes asset.
// When several files match, a picture wins over a text and a text over the rest; ties go by name.
// Loaded assets are cached by path until released as unused. Main thread only.
#include <functional>
#include <memory>
#include <string>

#include "engine/asset_archive.h"
#include "engine/export.h"

namespace dlaunch::engine {

class DLAUNCH_EXPORT Resources {
  public:
    // The folder, ending with "/": the one set, else App::data_path() + "/Resources/".
    static std::string folder();
    // An empty folder restores the default. Empties the cache (holders keep their assets).
    static void set_folder(std::string folder);

    // The asset at `path`, shared with the cache: the same object while it stays cached. Null
    // when nothing matches, and for a path that is not a plain relative one inside the folder
    // (empty, absolute, an empty, "." or ".." component, a backslash); a file that cannot be read
    // is also null, with a console error naming it. A picture that fails to decode is an asset
    // with a null texture.
    static std::shared_ptr<Asset> load(const std::string& path);

    // Starts releasing the cached assets that only the cache holds (for a texture asset, nobody
    // else holds its texture either). The release runs at the next drain of the main queue, and
    // `on_done` (may be empty) at the drain after it, so it always completes on a later frame.
    static void unload_unused(std::function<void()> on_done);
};

}  // namespace dlaunch::engine
