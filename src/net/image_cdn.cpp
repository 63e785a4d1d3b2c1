/*
 * Resolves a picture name to an address, requests it from the texture cache and shows what comes
 * back. start and load both go through _load, which sets url before asking; load_progress and
 * load_complete compare each report's address with url, so a late answer to an earlier request
 * changes nothing. The shown entry is held in custom with this object listed among its users, and
 * on_destroy takes the object off that list.
 */
#include "net/image_cdn.h"

#include "config/e_ini.h"
#include "engine/scene_object.h"
#include "engine/ui_rect.h"
#include "net/c_www_data.h"
#include "net/sys_www_plugins.h"
#include "runtime/e_api.h"

namespace dlaunch {

namespace {

void set_shown(engine::UiGraphic* g, bool shown) {
    if (g) g->object()->set_active(shown);
}

}  // namespace

Image_cdn::Image_cdn() {
    // The second sizing, 1 s after a picture is set, arrives as a delayed call by this name.
    register_method("update_size", Method(this, &Image_cdn::update_size));
}

void Image_cdn::start() {
    set_shown(prog_img.get(), false);
    if (!img) img = object()->get_or_add_component<engine::UiRawImage>();
    // A texture set beforehand is left alone: neither of the two requests below is made.
    if (img->texture) return;
    img->enabled = false;
    _load();
    // The cache holds no reference to a view, so a view destroyed before the service layer
    // finished starting is simply skipped.
    E_api::try_init(Rtn_int([self = engine::Ref<Image_cdn>(this)]() -> int32_t {
        if (Image_cdn* v = self.get()) v->_load();
        return 1;
    }));
}

void Image_cdn::_load() {
    if (uname.empty()) return;
    if (uname.starts_with("http")) {
        url = uname;
        path = "";
    } else {
        std::string p = uname;
        // A bare name goes through the dictionary first. Without an entry there, "img_splash"
        // becomes "img_splash.png" and then "_ads/img_splash.png"; "shop/a" has a slash, so it
        // gains just the extension.
        if (p.find('/') == std::string::npos) {
            const auto it = E_ini::img_dict.find(uname);
            if (it != E_ini::img_dict.end() && !it->second.empty()) p = it->second;
        }
        if (p.find('.') == std::string::npos) p += ".png";
        if (p.find('/') == std::string::npos) p = "_ads/" + p;
        url = E_ini::cdn_pf.value_or("") + p;
        path = std::move(p);
    }
    // Callbacks hold the view weakly: the cache may outlive it.
    const engine::Ref<Image_cdn> self(this);
    SysWWW_plugins::inst.downloadTexture(
        *url, *path, Fn_www_getCustom([self](const std::shared_ptr<C_wwwCustom>& e) {
            if (Image_cdn* v = self.get()) v->load_complete(e);
        }),
        Fn_www_getCustom([self](const std::shared_ptr<C_wwwCustom>& e) {
            if (Image_cdn* v = self.get()) v->load_progress(e);
        }),
        false);
}

void Image_cdn::load(const std::string& u) {
    // The comparison is with the resolved address, so a short name such as "img_splash" does not
    // match, and giving it again clears the picture and requests it anew.
    if (url == u) return;
    setTexture(nullptr);
    uname = u;
    _load();
}

void Image_cdn::load_progress(const std::shared_ptr<C_wwwCustom>& e) {
    if (!e || !url || e->url != *url || !e->curinfo) return;
    setProgress(prog_img.get(), e->curinfo->progress);
}

void Image_cdn::setProgress(engine::UiImage* g, float pg) {
    if (!g) return;
    g->object()->set_active(true);
    if (g->sprite && g->type == engine::ImageType::filled) {
        g->fill_amount = pg;
    } else if (auto* rt = g->object()->get_component<engine::UiRect>()) {
        rt->local_scale.x = pg;
    }
}

void Image_cdn::load_complete(const std::shared_ptr<C_wwwCustom>& e) {
    if (!e || !url || e->url != *url) return;
    set_shown(prog_img.get(), false);
    if (!e->texture) {
        onError();
        return;
    }
    setTexture(e->texture);
    // When both requests made by start bring the same entry, this object is already among its
    // users and the swap is skipped. Otherwise the new entry gains its user before the old one
    // loses it.
    if (e != custom) {
        e->add_ref(object());
        if (custom) custom->rem_ref(object());
        custom = e;
    }
}

void Image_cdn::setTexture(const std::shared_ptr<engine::Texture>& tex) {
    if (!img) return;
    img->texture = tex;
    img->enabled = tex != nullptr;
    if (!tex) return;
    update_size();
    // The name must match the one registered in the constructor.
    invoke("update_size", 1);
}

void Image_cdn::update_size() {
    if (sizeType == enumSizeMatchType::none || !img || !img->texture) return;
    auto* rt = img->object()->get_component<engine::UiRect>();
    if (!rt) return;
    rt->size_delta = {static_cast<float>(img->texture->width()),
                      static_cast<float>(img->texture->height())};
    if (sizeType == enumSizeMatchType::nativeSize) return;
    const auto t = static_cast<int32_t>(sizeType);
    if (E_api::update_size)
        E_api::update_size(rt, t);
    else
        E_api::ui_size_adapter(rt, t, E_api::design_w, E_api::design_h);
}

void Image_cdn::onError() {
    if (!img) return;
    // Set directly and not through setTexture, so the error picture is sized once, with no second
    // call a second later.
    img->texture = E_api::tex_err;
    img->enabled = true;
    update_size();
}

void Image_cdn::on_destroy() {
    if (!custom) return;
    custom->rem_ref(object());
    custom = nullptr;
}

}  // namespace dlaunch
