#pragma once
// Image_cdn: a UI component that shows a picture named by a short name (looked up in
// E_ini::img_dict), a relative path or a full URL, fetched through the texture cache from
// E_ini::cdn_pf + path. While it loads it shows the optional progress indicator; when the picture
// arrives it shows it sized by sizeType, or E_api::tex_err when the entry has no texture. Its
// object is a user of the shown cache entry until it is destroyed. Reports for an earlier URL are
// ignored, so the last request wins. Needs the started service layer. Main thread only.
#include <memory>
#include <optional>
#include <string>

#include "engine/component.h"
#include "engine/export.h"
#include "engine/ref.h"
#include "engine/texture.h"
#include "engine/ui_image.h"
#include "engine/ui_raw_image.h"
#include "net/c_www_custom.h"
#include "runtime/enum_size_match_type.h"

namespace dlaunch {

class DLAUNCH_EXPORT Image_cdn : public engine::Component {
  public:
    Image_cdn();

    // Set in the scene.
    std::string uname = "img_splash";
    // Derived from uname by _load: the relative path ("" for a full URL) and the address.
    std::optional<std::string> path;
    std::optional<std::string> url;
    // Where the picture is shown; the raw image on this object (added when missing) unless set.
    engine::Ref<engine::UiRawImage> img;
    engine::Ref<engine::UiImage> prog_img;
    // The cache entry shown now.
    std::shared_ptr<C_wwwCustom> custom;
    enumSizeMatchType sizeType = enumSizeMatchType::none;

    // Shows u in place of the current picture, unless u is the current url.
    void load(const std::string& u);
    void load_url2(const std::string& u) { load(u); }
    // Shows tex (null: nothing) and sizes it now and again 1 s later.
    void setTexture(const std::shared_ptr<engine::Texture>& tex);
    // Applies sizeType to img: native size, then E_api::update_size when the game set it, else
    // E_api::ui_size_adapter with the design size.
    void update_size();

    // Resolves uname and asks the cache for the picture; nothing for an empty uname.
    void _load();
    void load_progress(const std::shared_ptr<C_wwwCustom>& e);
    void load_complete(const std::shared_ptr<C_wwwCustom>& e);
    void onError();
    // Shows g's object and sets its fill amount (a filled image with a sprite) or its x scale.
    static void setProgress(engine::UiImage* g, float pg);

  protected:
    // Loads unless img already shows a texture from the scene; loads again once the service
    // layer has finished starting, for the final content root.
    void start() override;
    void on_destroy() override;
};

}  // namespace dlaunch
