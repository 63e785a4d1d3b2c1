#include "boot/delta_update.h"

#include <algorithm>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "boot/file_digests.h"
#include "config/e_ini.h"
#include "engine/chars.h"
#include "engine/files.h"
#include "engine/worker_pool.h"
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

// What a patch made, on a worker: the rebuilt container and its digest, or why there is none
// (the patch is not the index line's; it does not apply or verify, and whether the base's own
// digest is wrong then).
struct DeltaUpdate::Rebuild {
    BytesRef bytes;
    std::string md5;
    bool wrong_patch = false;
    std::string failure;
    bool base_damaged = false;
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
    // checked: the bytes' SHA-256 was judged already, on the worker that read them.
    const auto answer = [self, f, complete](const std::string& path, const BytesRef& b,
                                            int32_t code, bool checked) {
        auto d = self.lock();
        if (!d) return complete(path, b, code);
        if (code == 0 && (checked || d->usable(*f, b))) return complete(path, b, code);
        d->consider(f, complete);
    };
    const Fn_load_check unchecked([answer](const std::string& path, const BytesRef& b,
                                           int32_t code) { answer(path, b, code, false); });
    // A warm boot reads every file from the cache: on a worker, the answer coming back through
    // the main queue, hashed there too when its release names a SHA-256 not yet found right. A
    // file not there is looked up as check_load does (the packaged assets).
    const std::string name = f->name + "_" + f->md5;
    struct Read {
        BytesRef bytes;
        std::string failure;
        std::optional<std::string> fault;
    };
    auto read = std::make_shared<Read>();
    const bool hash = !f->sha256.empty() && !file_digests::remembered(*f);
    auto job = [read, path = E_ini::rootData + name, hash, item = f] {
        try {
            engine::FileBackend& fs = engine::files();
            if (fs.is_file(path)) read->bytes = std::make_shared<Bytes>(fs.read(path));
            if (hash && read->bytes) read->fault = sha256_fault(*item, *read->bytes);
        } catch (const std::exception& e) {
            read->failure = e.what();
        }
    };
    auto then = [f, read, answer, unchecked, name] {
        if (read->fault) {
            refuse_cached(*f, *read->fault);
            return answer({}, nullptr, -1, true);
        }
        // Handed on, not kept: the entry's decode may then own the bytes alone.
        if (BytesRef b = std::move(read->bytes)) return answer(name, b, 0, true);
        if (!read->failure.empty()) {
            // Unreadable: fetched again, as a comparison that fails is.
            Eutil::log2fileErr("[patch] the cached file cannot be read:", name, read->failure);
            return answer({}, nullptr, -1, true);
        }
        try {
            Ufile::check_load(f, unchecked);
        } catch (const std::exception& e) {
            Eutil::log2fileErr("[patch] the packaged file cannot be read:", name, e);
            answer({}, nullptr, -1, true);
        }
    };
    try {
        engine::WorkerPool::shared().submit(job, then);
    } catch (const std::logic_error&) {
        Ufile::check_load(f, unchecked);
    }
}

bool DeltaUpdate::usable(const Ufile_item& f, const BytesRef& b) {
    // Once per cached file and SHA-256: a warm boot of a release does not hash its files again.
    if (f.sha256.empty() || !b || file_digests::remembered(f)) return true;
    const std::optional<std::string> fault = sha256_fault(f, *b);
    if (!fault) return true;
    refuse_cached(f, *fault);
    return false;
}

void DeltaUpdate::refuse_cached(const Ufile_item& f, const std::string& fault) {
    const std::string path = E_ini::rootData + f.name + "_" + f.md5;
    Eutil::log2fileErr("[digests] cached file refused, fetching it again:", path, fault);
    try {
        Ufile::del(path);
    } catch (const std::exception& e) {
        Eutil::log2fileErr("[digests] refused cached file not deleted:", path, e);
    }
}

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
    if (patch->size() != p.line.length)
        return whole_file(p, "the patch is not the one its index line names: " + p.url);

    // Hashing the patch, applying it and hashing the result cost about what a download's check
    // costs: on a worker, back here through the main queue.
    auto r = std::make_shared<Rebuild>();
    auto job = [r, patch, base = E_ini::rootData + p.base, line = p.line, raw = p.raw_length,
                item = p.f, length = static_cast<size_t>(p.f->length), md5 = p.f->md5] {
        if (!Eutil::same_digest(Eutil::md5_bytes(*patch), line.patch_md5)) {
            r->wrong_patch = true;
            return;
        }
        try {
            const Bytes old = engine::files().read(base);
            r->bytes =
                std::make_shared<Bytes>(raw ? raw_patch::rebuild(old, *patch, *raw)
                                            : zpatch::rebuild_container(old, *patch, length));
            r->md5 = Eutil::md5_bytes(*r->bytes);
            // The index and the patch are not signed: this is what keeps bytes the manifest
            // does not name out of the cache.
            if (r->bytes->size() != length || !Eutil::same_digest(r->md5, md5))
                r->failure = "the rebuilt file is not the manifest's (MD5 " + r->md5 + ")";
            else if (const auto fault = sha256_fault(*item, *r->bytes))
                r->failure = "the rebuilt file is not the release's: " + *fault;
        } catch (const std::exception& x) {
            r->failure = x.what();
        }
        // Most likely the base is not what its name says.
        if (!r->failure.empty())
            r->base_damaged = !Eutil::same_digest(Eutil::md5file(base), line.from_md5);
    };
    const std::weak_ptr<DeltaUpdate> self = self_;
    auto pending = std::make_shared<Pending>(std::move(p));
    auto then = [self, r, pending] {
        if (auto d = self.lock()) d->rebuilt(*pending, *r);
        // Handed on, not kept: the entry's decode may then own the bytes alone.
        r->bytes.reset();
    };
    try {
        engine::WorkerPool::shared().submit(job, then);
    } catch (const std::logic_error&) {
        // The pool is shutting down: applied here.
        job();
        then();
    }
}

void DeltaUpdate::rebuilt(Pending& p, const Rebuild& r) {
    Ufile_item& f = *p.f;
    if (r.wrong_patch)
        return whole_file(p, "the patch is not the one its index line names: " + p.url);
    const std::string base = E_ini::rootData + p.base;
    std::string why = r.failure;
    if (!why.empty()) {
        // A damaged cache file is no use to anyone, so it goes.
        if (r.base_damaged) {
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
    p.complete({}, nullptr, -1);
}

}  // namespace dlaunch
