#include "net/sys_www_plugins.h"

#include <algorithm>
#include <exception>
#include <stdexcept>
#include <utility>

#include "config/e_ini.h"
#include "config/host_settings.h"
#include "engine/asset_archive.h"
#include "engine/path_rules.h"
#include "io/ufile.h"
#include "net/c_www_data.h"
#include "net/sys_www.h"
#include "runtime/e_api.h"
#include "runtime/e_task.h"
#include "util/eutil.h"
#include "util/guarded_call.h"

namespace dlaunch {

namespace {

constexpr int64_t kKeepMs = 10000;

std::shared_ptr<engine::Texture> placeholder(const std::string& name) {
    auto t = engine::Texture::create(2, 2, false);
    t->aniso_level = 1;
    t->filter = engine::FilterMode::bilinear;
    t->wrap = engine::WrapMode::clamp;
    t->name = name;
    return t;
}

// "_tmp/" and the URL made one file name: no ":", every "/" a "_".
std::string tmp_name(const std::string& url) {
    std::string n = "_tmp/";
    for (const char c : url) {
        if (c == ':') continue;
        n.push_back(c == '/' ? '_' : c);
    }
    return n;
}

// Names become paths under the base root; one that would leave it is refused with a record.
bool usable_path(const char* op, const std::string& name, const std::string& url) {
    if (path_rules::stays_in_folder(name)) return true;
    Eutil::log2fileErr(
        std::string("[") + op + "] refused a picture name outside the base root:", name, url);
    return false;
}

// Every callback runs whatever the others do; the walk copies each one first, since a callback
// may add to the list it is on.
void call_each(const std::vector<Fn_www_getCustom>& list, const std::shared_ptr<C_wwwCustom>& d) {
    for (size_t i = list.size(); i-- > 0;) {
        if (i >= list.size()) continue;
        const Fn_www_getCustom cb = list[i];
        if (!cb) continue;
        call_guarded([&cb, &d] { cb(d); }, d->url);
    }
}

}  // namespace

SysWWW_plugins SysWWW_plugins::inst;

void SysWWW_plugins::downloadTexture(const std::string& url, const std::string& name,
                                     const Fn_www_getCustom& complete,
                                     const Fn_www_getCustom& progress, bool loadNow) {
    if (!E_api::loader)
        throw std::logic_error("downloadTexture '" + url + "': the service layer has not started");
    std::shared_ptr<C_wwwCustom>& slot = _db[url];
    if (slot) {
        if (!name.empty() && name != slot->_name)
            Eutil::logWarn(url, "(使用第一次的name)两次使用的name不一致", slot->_name, "=", name);
    } else {
        slot = std::make_shared<C_wwwCustom>();
        slot->url = url;
        slot->_name = name.empty() ? tmp_name(url) : name;
        slot->texture = placeholder(slot->_name);
    }
    const std::shared_ptr<C_wwwCustom> d = slot;
    if (d->isComplete) {
        call_each({complete}, d);
        return;
    }
    d->progress.push_back(progress);
    d->complete.push_back(complete);

    if (name.empty() || !usable_path("downloadTexture", name, url)) {
        request(d, name, loadNow);
        return;
    }
    const Fn_load_bytes found = [this, d, name, loadNow](const std::string&, const BytesRef& b) {
        // Another request may have finished the entry meanwhile (an asynchronous lookup).
        if (d->isComplete) return;
        if (!b) {
            request(d, name, loadNow);
            return;
        }
        std::string why;
        if (decode(*d, *b, why)) {
            finish(d);
            return;
        }
        // A torn or damaged copy would be read first on every later request and never fetched
        // again: it goes, and the picture is downloaded anew.
        const std::string file = E_ini::rootBase + name;
        Eutil::log2fileErr(
            "[downloadTexture] the local copy does not decode, fetching it again:", file, why);
        try {
            Ufile::del(file);
        } catch (const std::exception& e) {
            Eutil::log2fileErr("[downloadTexture] damaged copy not deleted:", file, e);
        }
        request(d, name, loadNow);
    };
    try {
        Ufile::load_local(name, found);
    } catch (const std::exception& e) {
        // An unreadable local copy must not leave the requesters waiting: download instead.
        Eutil::log2fileErr("[downloadTexture] could not read the local copy of", url, e);
        if (!d->isComplete) request(d, name, loadNow);
    }
}

void SysWWW_plugins::request(const std::shared_ptr<C_wwwCustom>& d, const std::string& name,
                             bool loadNow) {
    C_wwwreq* r =
        E_api::loader->load(d->url, Fn_www_getData(this, &SysWWW_plugins::on_data), name, loadNow);
    // A picture past this is no picture the game meant; its body is refused as it arrives.
    r->maxBytes = static_cast<uint64_t>(HostSettings::get_positive_int("max_picture_bytes"));
}

void SysWWW_plugins::on_data(C_wwwData& el) {
    if (el.isComplete)
        load_complete(el);
    else
        loader_progress(el);
}

void SysWWW_plugins::loader_progress(C_wwwData& el) {
    if (!el.req) return;
    const auto it = _db.find(el.req->url);
    if (it == _db.end()) return;
    const std::shared_ptr<C_wwwCustom> d = it->second;
    d->curinfo = &el;
    call_each(d->progress, d);
    d->curinfo = nullptr;
}

void SysWWW_plugins::load_complete(C_wwwData& el) {
    if (!el.req) return;
    const auto it = _db.find(el.req->url);
    // A repeated request of a finished picture reports after the first: nothing is left to do.
    if (it == _db.end() || it->second->isComplete) return;
    const std::shared_ptr<C_wwwCustom> d = it->second;
    if (el.rawData && usable_path("load_complete", d->_name, d->url)) keep_copy(*d, *el.rawData);
    parseTexture(d, el.rawData);
}

void SysWWW_plugins::keep_copy(const C_wwwCustom& d, const Bytes& b) {
    const std::string file = E_ini::rootBase + d._name;
    try {
        Ufile::dir_path(file);
        Ufile::write_atomic(file, b);
    } catch (const std::exception& e) {
        // The picture is still shown from memory; the next request downloads it again.
        Eutil::log2fileErr("[load_complete] could not keep the picture of", d.url, "at", file, e);
    }
}

bool SysWWW_plugins::decode(C_wwwCustom& d, const Bytes& b, std::string& why) {
    if (b.empty()) {
        why = "no bytes";
        return false;
    }
    std::string first;
    try {
        if (auto ab = engine::AssetArchive::load_from_memory(b, &first)) {
            // Only the first asset is kept, so only it is loaded.
            const std::shared_ptr<engine::Asset> asset = ab->load_asset_at(0);
            const bool texture = asset && asset->kind == engine::AssetKind::texture;
            std::shared_ptr<engine::Texture> tex = texture ? asset->texture : nullptr;
            ab->unload(false);
            // A texture that does not decode fails the archive, like any other fault of it.
            if (texture && !tex) {
                first = "asset '" + asset->name + "': " + engine::Texture::last_error();
            } else {
                if (tex) tex->name = d._name;
                if (d.texture && d.texture != tex) d.texture->destroy();
                d.texture = std::move(tex);
                return true;
            }
        }
    } catch (const std::exception& e) {
        first = e.what();
    }
    if (d.texture && d.texture->load_image(b, true)) return true;
    why = first + " ====> " + (d.texture ? engine::Texture::last_error() : "no texture");
    return false;
}

void SysWWW_plugins::parseTexture(const std::shared_ptr<C_wwwCustom>& d, const BytesRef& b) {
    std::string why;
    if (b && !b->empty() && !decode(*d, *b, why))
        Eutil::log2fileErr(d->url, d->_name, "Parese Texture err!", why);
    finish(d);
}

void SysWWW_plugins::finish(const std::shared_ptr<C_wwwCustom>& d) {
    d->isComplete = true;
    const std::vector<Fn_www_getCustom> waiting = std::exchange(d->complete, {});
    d->progress.clear();
    call_each(waiting, d);

    d->timeout = Eutil::getCurrentMS() + kKeepMs;
    if (std::find(_unused.begin(), _unused.end(), d) != _unused.end()) return;
    _unused.push_back(d);
    if (_unused.size() == 1) E_task::addUpdate(Action(this, &SysWWW_plugins::tick));
}

void SysWWW_plugins::tick() {
    for (size_t i = _unused.size(); i-- > 0;) {
        if (i >= _unused.size()) continue;
        const std::shared_ptr<C_wwwCustom> d = _unused[i];
        if (!d->_ref.empty()) {
            std::erase_if(d->_ref, [](const std::weak_ptr<engine::SceneObject>& r) {
                const auto g = r.lock();
                return !g || !g->alive();
            });
            d->timeout = E_api::timeNow + kKeepMs;
        } else if (d->timeout < E_api::timeNow) {
            if (const auto it = _db.find(d->url); it != _db.end() && it->second == d) _db.erase(it);
            _unused.erase(_unused.begin() + static_cast<std::ptrdiff_t>(i));
            dispose(*d);
        }
    }
    if (_unused.empty()) E_task::remUpdate(Action(this, &SysWWW_plugins::tick));
}

void SysWWW_plugins::dispose(C_wwwCustom& d) {
    if (d.texture) d.texture->destroy();
    if (d.obj && d.obj->texture) d.obj->texture->destroy();
    d.texture = nullptr;
    d.obj = nullptr;
}

}  // namespace dlaunch
