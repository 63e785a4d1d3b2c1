#include "boot/delta_update.h"

#include <algorithm>
#include <exception>
#include <string_view>
#include <utility>

#include "boot/file_digests.h"
#include "config/e_ini.h"
#include "engine/chars.h"
#include "engine/files.h"
#include "io/folder_writes.h"
#include "io/ufile.h"
#include "net/c_www_data.h"
#include "net/sys_www.h"
#include "runtime/e_api.h"
#include "util/eutil.h"
#include "util/gzip_resync.h"
#include "util/zpatch.h"

namespace dlaunch {

namespace {

using Item = std::shared_ptr<Ufile_item>;

// name_<md5> of a cache file: the name and digest (in the case the manifest wrote it), or
// nothing for any other file.
std::optional<std::pair<std::string, std::string>> cache_file(const std::string& n) {
    if (n.size() < 34 || n[n.size() - 33] != '_') return std::nullopt;
    std::string md5 = n.substr(n.size() - 32);
    if (!std::all_of(md5.begin(), md5.end(), chars::is_hex)) return std::nullopt;
    return std::pair(n.substr(0, n.size() - 33), std::move(md5));
}

// The digest of `held` that is `md5`, as the cache names it; null when none is.
const std::string* held_digest(const std::set<std::string>& held, std::string_view md5) {
    for (const std::string& h : held)
        if (Eutil::same_digest(h, md5)) return &h;
    return nullptr;
}

// The index is not signed: a line only counts for an entry of the verified manifest, from a
// file this device holds, and when it is smaller than the file itself.
bool serves(const PatchLine& l, const Ufile_item& f) {
    return l.name == f.name && Eutil::same_digest(l.to_md5, f.md5) &&
           !Eutil::same_digest(l.from_md5, f.md5) && l.length != 0 && f.length > 0 &&
           l.length < static_cast<uint64_t>(f.length);
}

// A folder that is missing or cannot be listed gives an empty map, which only means that no patch
// has a base.
std::map<std::string, std::set<std::string>> list_cache() {
    std::map<std::string, std::set<std::string>> out;
    try {
        engine::FileBackend& fs = engine::files();
        if (!fs.is_dir(E_ini::rootData)) return out;
        for (const engine::DirEntry& e : fs.list(E_ini::rootData))
            if (!e.is_dir)
                if (auto f = cache_file(e.name)) out[f->first].insert(f->second);
    } catch (const std::exception& e) {
        Eutil::log2fileErr("[patch] the cache folder cannot be listed:", E_ini::rootData, e);
    }
    return out;
}

}  // namespace

// What a patch made: the rebuilt container and its digest, or why there is none.
struct DeltaUpdate::Rebuild {
    BytesRef bytes;
    std::string md5;
    // Why its SHA-256 is not the release's; looked at only once the MD5 matches.
    std::optional<std::string> sha256_fault;
    std::string failure;
};

DeltaUpdate::DeltaUpdate(std::string cdn_pf, std::string mark)
    : cdn_pf_(std::move(cdn_pf)), mark_(std::move(mark)), self_(this, [](DeltaUpdate*) {}) {
    const std::weak_ptr<DeltaUpdate> self = self_;
    on_index_ = Fn_www_getData([self](C_wwwData& e) {
        if (auto d = self.lock()) d->index_end(e, false);
    });
    on_raw_index_ = Fn_www_getData([self](C_wwwData& e) {
        if (auto d = self.lock()) d->index_end(e, true);
    });
    on_patch_ = Fn_www_getData([self](C_wwwData& e) {
        if (auto d = self.lock()) d->patch_end(e);
    });
}

DeltaUpdate::~DeltaUpdate() {
    if (SysWWW* www = E_api::loader) {
        for (const Pending& p : fetching_) www->stop(p.url, on_patch_);
        if (index_ == Index::fetching) {
            www->stop(cdn_pf_ + PatchIndex::file_name + mark_, on_index_);
            www->stop(cdn_pf_ + RawPatchIndex::file_name + mark_, on_raw_index_);
        }
    }
}

Fn_load_item DeltaUpdate::comparison() {
    const std::weak_ptr<DeltaUpdate> self = self_;
    return Fn_load_item([self](const Item& f, const Fn_load_check& complete) {
        // The step still answers when the object is gone, only without patches.
        if (auto d = self.lock())
            d->compare(f, complete);
        else
            Ufile::check_load(f, complete);
    });
}

std::set<std::string> DeltaUpdate::bases(const std::vector<Item>& entries) {
    std::set<std::string> out;
    const auto cache = list_cache();
    for (const Item& f : entries) {
        const auto it = cache.find(f->name);
        if (it == cache.end() || held_digest(it->second, f->md5)) continue;
        for (const std::string& md5 : it->second) out.insert(f->name + "_" + md5);
    }
    return out;
}

void DeltaUpdate::compare(const Item& f, const Fn_load_check& complete) {
    const std::weak_ptr<DeltaUpdate> self = self_;
    Ufile::check_load(f, Fn_load_check([self, f, complete](const std::string& path,
                                                           const BytesRef& b, int32_t code) {
                          auto d = self.lock();
                          if (!d) return complete(path, b, code);
                          if (code == 0 && d->usable(*f, b)) return complete(path, b, code);
                          d->consider(f, complete);
                      }));
}

bool DeltaUpdate::usable(const Ufile_item& f, const BytesRef& b) {
    // Once per cached file and SHA-256: a warm boot of a release does not hash its files again.
    if (f.sha256.empty() || !b || file_digests::remembered(f)) return true;
    const std::optional<std::string> fault = sha256_fault(f, *b);
    if (!fault) return true;
    const std::string path = E_ini::rootData + f.name + "_" + f.md5;
    Eutil::log2fileErr("[digests] cached file refused, fetching it again:", path, *fault);
    try {
        Ufile::del(path);
    } catch (const std::exception& e) {
        Eutil::log2fileErr("[digests] refused cached file not deleted:", path, e);
    }
    return false;
}

// The list is a snapshot and is not updated by later writes or removals. A base that has gone
// since then is noticed only when patch_end tries to use it.
const std::map<std::string, std::set<std::string>>& DeltaUpdate::held() {
    if (!held_) held_ = list_cache();
    return *held_;
}

void DeltaUpdate::consider(const Item& f, const Fn_load_check& complete) {
    Pending p{f, complete, {}, {}, {}, {}};
    const std::string cache = E_ini::rootData + f->name + "_" + f->md5;
    // A download cut off half way goes on from where it stopped, which costs less than a patch.
    if (engine::files().is_file(cache + ".part")) return whole_file(p, {});
    const auto it = held().find(f->name);
    if (it == held().end()) return whole_file(p, {});
    if (index_ == Index::read) return choose(std::move(p));
    waiting_.push_back(std::move(p));
    fetch_index();
}

void DeltaUpdate::fetch_index() {
    if (index_ != Index::unasked) return;
    SysWWW* www = E_api::loader;
    if (!www) {
        index_ = Index::read;
        for (Pending& p : std::exchange(waiting_, {})) whole_file(p, "no download manager");
        return;
    }
    index_ = Index::fetching;
    indexes_left_ = 2;
    const std::pair<const char*, const Fn_www_getData*> indexes[] = {
        {RawPatchIndex::file_name, &on_raw_index_}, {PatchIndex::file_name, &on_index_}};
    static_assert(RawPatchIndex::max_bytes == PatchIndex::max_bytes);
    for (const auto& [name, done] : indexes) {
        C_wwwreq* r = www->load(cdn_pf_ + name + mark_, *done, name, false);
        r->maxBytes = PatchIndex::max_bytes;
        // A server without patches answers 404 at every boot; asking again would only carry
        // each try through the CDN to the origin.
        r->absenceIsFinal = true;
    }
}

void DeltaUpdate::index_end(C_wwwData& e, bool raw) {
    if (!e.isComplete || index_ != Index::fetching) return;
    const std::string url = e.req ? e.req->url : std::string();
    if (raw) {
        // A publisher before raw patches writes none: nothing to warn of.
        if (!e.rawData) {
            Eutil::log2assert(E_ini::log > 0, "[patch] no raw patch index:", url);
        } else {
            size_t skipped = 0;
            raw_lines_ = RawPatchIndex::read(*e.rawData, skipped);
            if (skipped)
                Eutil::log2fileWarn("[patch] the raw patch index has", skipped,
                                    "lines that do not read as patches; they are skipped:", url);
        }
    } else if (!e.rawData) {
        // A server without patches is an ordinary one: every file comes whole.
        Eutil::log2fileWarn("[patch] no patch index, whole files are downloaded:", url,
                            e.overLimit ? std::string("it passes 1 MiB") : e.err_msg.value_or(""));
    } else {
        size_t skipped = 0;
        lines_ = PatchIndex::read(*e.rawData, skipped);
        if (skipped)
            Eutil::log2fileWarn("[patch] the patch index has", skipped,
                                "lines that do not read as patches; they are skipped:", url);
    }
    if (--indexes_left_ > 0) return;
    index_ = Index::read;
    for (Pending& p : std::exchange(waiting_, {})) choose(std::move(p));
}

const RawPatchLine* DeltaUpdate::raw_choice(const Ufile_item& f, const std::string*& base) {
    const auto held_it = held().find(f.name);
    if (held_it == held().end()) return nullptr;
    const RawPatchLine* best = nullptr;
    for (const RawPatchLine& r : raw_lines_) {
        if (!serves(r.patch, f)) continue;
        const std::string* b = held_digest(held_it->second, r.patch.from_md5);
        if (!b) continue;
        std::string why;
        if (r.encoder != gzip::resync_encoder())
            why = "its encoder " + r.encoder + " is not this build's " + gzip::resync_encoder();
        else if (r.raw_length > RawPatchIndex::max_raw_share * static_cast<uint64_t>(f.length))
            why = "its module of " + std::to_string(r.raw_length) + " bytes passes " +
                  std::to_string(RawPatchIndex::max_raw_share) + " times the file's length";
        if (!why.empty()) {
            Eutil::log2fileWarn("[patch] the raw patch", r.file_name(), "is not used:", why);
            continue;
        }
        if (!best || r.patch.length < best->patch.length) {
            best = &r;
            base = b;
        }
    }
    return best;
}

void DeltaUpdate::choose(Pending p) {
    const Ufile_item& f = *p.f;
    SysWWW* www = E_api::loader;
    const std::string* raw_base = nullptr;
    if (const RawPatchLine* raw = raw_choice(f, raw_base)) {
        if (!www) return whole_file(p, "no download manager");
        p.line = raw->patch;
        p.raw_length = raw->raw_length;
        p.base = f.name + "_" + *raw_base;
        p.url = cdn_pf_ + raw->file_name();
        C_wwwreq* r = www->load(p.url, on_patch_, f.name, false);
        r->maxBytes = raw->patch.length;
        fetching_.push_back(std::move(p));
        return;
    }
    const auto held_it = held().find(f.name);
    const PatchLine* best = nullptr;
    const std::string* best_base = nullptr;
    for (const PatchLine& l : lines_) {
        if (!serves(l, f)) continue;
        const std::string* base =
            held_it == held().end() ? nullptr : held_digest(held_it->second, l.from_md5);
        if (!base) continue;
        if (!best || l.length < best->length) {
            best = &l;
            best_base = base;
        }
    }
    if (!best) {
        const bool listed = std::any_of(lines_.begin(), lines_.end(), [&](const PatchLine& l) {
            return l.name == f.name && Eutil::same_digest(l.to_md5, f.md5);
        });
        return whole_file(p, listed ? "the patch index has no patch from a file this device holds"
                                    : std::string());
    }
    if (!www) return whole_file(p, "no download manager");
    p.line = *best;
    p.base = f.name + "_" + *best_base;
    p.url = cdn_pf_ + best->file_name();
    C_wwwreq* r = www->load(p.url, on_patch_, f.name, false);
    r->maxBytes = best->length;
    fetching_.push_back(std::move(p));
}

void DeltaUpdate::patch_end(C_wwwData& e) {
    if (!e.isComplete || !e.req) return;
    const auto it = std::find_if(fetching_.begin(), fetching_.end(),
                                 [&e](const Pending& p) { return p.url == e.req->url; });
    if (it == fetching_.end()) return;
    Pending p = std::move(*it);
    fetching_.erase(it);
    const BytesRef patch = e.rawData;
    if (!patch)
        return whole_file(p, "the patch did not arrive (" +
                                 (e.overLimit ? std::string("longer than its index line says")
                                              : e.err_msg.value_or("")) +
                                 "): " + p.url);
    if (patch->size() != p.line.length ||
        !Eutil::same_digest(Eutil::md5_bytes(*patch), p.line.patch_md5))
        return whole_file(p, "the patch is not the one its index line names: " + p.url);

    // Here, in the frame the patch arrived in, as a download is verified in the frame it
    // arrived in: applying a patch costs about what hashing the result costs, and a step the
    // frame loop waits for nowhere keeps virtual-time boots and their tests deterministic.
    Rebuild r;
    try {
        const Bytes old = engine::files().read(E_ini::rootData + p.base);
        r.bytes = std::make_shared<Bytes>(
            p.raw_length
                ? raw_patch::rebuild(old, *patch, *p.raw_length)
                : zpatch::rebuild_container(old, *patch, static_cast<size_t>(p.f->length)));
        r.md5 = Eutil::md5_bytes(*r.bytes);
        r.sha256_fault = sha256_fault(*p.f, *r.bytes);
    } catch (const std::exception& x) {
        r.failure = x.what();
    }
    rebuilt(p, r);
}

void DeltaUpdate::rebuilt(Pending& p, const Rebuild& r) {
    Ufile_item& f = *p.f;
    const std::string base = E_ini::rootData + p.base;
    std::string why = r.failure;
    // The index and the patch are not signed: this is what keeps bytes the manifest does not
    // name out of the cache.
    if (why.empty() &&
        (r.bytes->size() != static_cast<size_t>(f.length) || !Eutil::same_digest(r.md5, f.md5)))
        why = "the rebuilt file is not the manifest's (MD5 " + r.md5 + ")";
    if (why.empty() && r.sha256_fault)
        why = "the rebuilt file is not the release's: " + *r.sha256_fault;
    if (!why.empty()) {
        // Most likely the base is not what its name says: a damaged cache file is no use to
        // anyone, so it goes.
        if (!Eutil::same_digest(Eutil::md5file(base), p.line.from_md5)) {
            why += "; the cached base is damaged and removed";
            try {
                Ufile::del(base);
            } catch (const std::exception& e) {
                Eutil::log2fileErr("[patch] damaged cache file not removed:", base, e);
            }
        }
        return whole_file(p, why + ": " + p.url);
    }
    const std::string path = E_ini::rootData + f.name + "_" + f.md5;
    // As with a download: written and synced on a worker; the bytes are verified and in memory,
    // so a failed write costs only the cache.
    FolderWrites::write(path, r.bytes, [path](std::exception_ptr failure) {
        if (failure) Eutil::log2fileErr("[patch] 缓存写入失败", path, failure);
    });
    patched_[&f] = p.line.length;
    Eutil::log2assert(E_ini::log > 0, "[patch]", f.name + "_" + f.md5, "rebuilt from", p.base,
                      "with a patch of", p.line.length, "bytes");
    p.complete(f.name + "_" + f.md5, r.bytes, 0);
}

void DeltaUpdate::whole_file(Pending& p, const std::string& why) {
    if (!why.empty())
        Eutil::log2fileWarn("[patch]", p.f->name + "_" + p.f->md5, "comes as the whole file:", why);
    // No path, no bytes and a code other than 0 form a miss, which makes the group download the
    // file.
    p.complete({}, nullptr, -1);
}

}  // namespace dlaunch
