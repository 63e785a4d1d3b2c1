#include "boot/run_hybrid.h"

#include <algorithm>
#include <deque>
#include <exception>
#include <stdexcept>
#include <utility>
#include <vector>

#include "boot/boot_settings.h"
#include "boot/dlaunch.h"
#include "boot/release_gate.h"
#include "config/e_ini.h"
#include "engine/clock.h"
#include "engine/hotfix_runtime.h"
#include "engine/job_batch.h"
#include "engine/managed_runtime.h"
#include "io/ufile.h"
#include "net/c_www_data.h"
#include "net/sys_www.h"
#include "runtime/e_api.h"
#include "runtime/e_runtime.h"
#include "util/eutil.h"

#ifndef DLAUNCH_MANIFEST_KEY
#define DLAUNCH_MANIFEST_KEY ""
#endif

namespace dlaunch {

namespace {

constexpr const char* kNeedUpdate = "need update app";
// How far a device's clock may be behind before an envelope counts as expired.
constexpr int32_t kExpiryGraceS = 86400;

using Item = std::shared_ptr<Ufile_item>;

std::string cache_name(const Ufile_item& f) {
    return f.name + "_" + f.md5;
}

// The tip of the version error for a file that cannot be used.
std::string file_tip(const Ufile_item& f) {
    return "load error asset:" + f.name;
}

// Logs what f throws, as the group's guard does for its callbacks, so the completion of a
// manifest without files fails the same way as that of any other.
void call_guarded(const Action& f) {
    try {
        f();
    } catch (const std::exception& e) {
        Eutil::log2fileErr(e);
    } catch (...) {
        Eutil::log2fileErr(std::current_exception());
    }
}

// The key pair a decode starting now uses: a copy, since the global pair may change while the
// decode runs on a worker.
std::shared_ptr<const Cdes> decode_pair() {
    if (!Eutil::_cdkey) return Eutil::setCD_key(Eutil::default_key(), Eutil::default_civ());
    auto pair = std::make_shared<Cdes>(*Eutil::_cdkey);
    // An absent key is an empty one to the codec, which then refuses as it would the global's.
    if (!pair->key) pair->key.emplace();
    return pair;
}

}  // namespace

// The decode of one entry's bytes, which the job holds and frees as it ends: the loader has
// no use for a container once decoded, and the file read next reuses its memory rather than
// faulting in fresh pages.
struct _run_hybrid::Decode {
    Decode(Item file, std::shared_ptr<const Cdes> key_pair, const char* name)
        : f(std::move(file)), pair(std::move(key_pair)), label(name) {}

    Item f;
    std::shared_ptr<const Cdes> pair;
    const char* label;
    // The entry got new bytes since (a damaged cached copy fetched again).
    bool superseded = false;
    // Set by the job: the image, or why there is none.
    std::optional<engine::ModuleImage> image;
    int64_t ms = 0;
    std::exception_ptr failure;
};

struct _run_hybrid::Decodes {
    Decodes() { scratch.resize(batch.lanes()); }

    // A deque, so the jobs' references stay valid while entries are added.
    std::deque<Decode> list;
    // The decoding memory of each lane, reused from file to file until the files are loaded.
    std::vector<Eutil::DecodeScratch> scratch;
    // Declared last, so it is destroyed first: it waits for the jobs using the rest.
    engine::JobBatch batch;
};

_run_hybrid::_run_hybrid() : version_hybrid(std::make_shared<Eversion_hybrid>()) {}

_run_hybrid::~_run_hybrid() {
    complete = nullptr;
    version_hybrid.reset();
    group.reset();
    Eutil::log2assert(E_ini::log > 0, "_run_hybrid释放");
}

std::string_view _run_hybrid::default_manifest_key() {
    return DLAUNCH_MANIFEST_KEY;
}

std::string _run_hybrid::versionh_url(const std::string& cdn_pf, int64_t local_ms) {
    // "yyyyMMdd HH:mm:ss.fff " with its separators taken out.
    std::string stamp;
    for (const char c : Eutil::date_of(local_ms))
        if (c >= '0' && c <= '9') stamp += c;
    return cdn_pf + Eversion_hybrid::fileName + "?_t" + stamp;
}

void _run_hybrid::start(Action done) {
    E_ini::hybrid = version_hybrid;
    complete = std::move(done);
    cdn_pf = E_ini::cdn_pf;
    Eutil::log2assert(E_ini::log > 0, "开始处理热更dll逻辑", cdn_pf);

    const std::string key =
        E_ini::get_xml_str("manifest_key", std::string(default_manifest_key())).value_or("");
    if (key.empty()) {
        Eutil::log2fileWarn(
            "[hybrid] the manifest is not verified: no signing key is configured (host setting "
            "manifest_key, build default DLAUNCH_MANIFEST_KEY)",
            cdn_pf.value_or("") + Eversion_hybrid::fileName);
    } else {
        std::string why;
        std::optional<std::vector<Bytes>> keys = release_gate::parse_keys(key, why);
        if (!keys) {
            // A key we cannot use must not turn into no key at all.
            Eutil::log2fileErr("[hybrid] manifest_key:", why);
            onError(kNeedUpdate, 1);
            return;
        }
        keys_ = std::move(*keys);
    }
    load_versionh();
}

void _run_hybrid::onError(const std::optional<std::string>& e, int32_t t) {
    if (e && !e->empty()) Eutil::log2fileErr(*e);
    if (Dlaunch* d = Dlaunch::inst) d->setError2(e, t);
}

void _run_hybrid::progress(float p) {
    if (Dlaunch* d = Dlaunch::inst) d->setProgress2(p);
}

void _run_hybrid::load_versionh() {
    SysWWW* www = E_api::loader;
    if (!www) {
        Eutil::log2fileErr("[hybrid] no download manager (E_api::loader): no manifest");
        return;
    }
    const int32_t n = ++attempt_;
    const std::weak_ptr<_run_hybrid> self = weak_from_this();
    manifest_ = Transfer();
    manifest_.url = versionh_url(cdn_pf.value_or(""), Eutil::getCurrentMS());
    C_wwwreq* m = www->load(manifest_.url, Fn_www_getData([self, n](C_wwwData& l) {
                                if (auto h = self.lock(); h && h->attempt_ == n)
                                    h->load_versionh_end(l);
                            }));
    m->maxBytes = boot_settings::max_manifest_bytes();
    if (keys_.empty()) return;
    // The same mark, so both halves come from one moment of the server.
    const std::string mark = manifest_.url.substr(manifest_.url.find('?'));
    sig_ = Transfer();
    sig_.url = cdn_pf.value_or("") + Eversion_hybrid::fileName + ".sig" + mark;
    C_wwwreq* r = www->load(sig_.url, Fn_www_getData([self, n](C_wwwData& l) {
                                if (auto h = self.lock(); h && h->attempt_ == n) h->load_sig_end(l);
                            }));
    r->maxBytes = boot_settings::max_signature_bytes();
}

void _run_hybrid::load_versionh_end(C_wwwData& l) {
    if (!l.isComplete) return;
    manifest_.done = true;
    manifest_.body = l.rawData;
    manifest_.err_msg = l.err_msg;
    if (l.req) manifest_.url = l.req->url;
    if (!keys_.empty()) {
        if (sig_.done) settle_signed();
        return;
    }
    if (!manifest_.body)
        manifest_failed();
    else
        read_versionh();
}

void _run_hybrid::load_sig_end(C_wwwData& l) {
    if (!l.isComplete) return;
    sig_.done = true;
    sig_.body = l.rawData;
    sig_.err_msg = l.err_msg;
    if (manifest_.done) settle_signed();
}

void _run_hybrid::manifest_failed() {
    Eutil::log2fileErr(manifest_.err_msg, manifest_.url);
    onError(" 404 # retry:" + Eversion_hybrid::fileName, 0);
    load_versionh_later();
}

void _run_hybrid::settle_signed() {
    if (!manifest_.body) {
        manifest_failed();
        return;
    }
    if (!sig_.body) {
        Eutil::log2fileErr(sig_.err_msg, sig_.url);
        onError(" 404 # retry:" + Eversion_hybrid::fileName + ".sig", 0);
        load_versionh_later();
        return;
    }
    const int64_t now_utc_s = engine::utc_ms_of_local(E_api::timeNow) / 1000;
    const int32_t grace = E_ini::get_xml_int("expiry_grace_s", kExpiryGraceS);
    if (const auto refused = release_gate::admit(keys_, *manifest_.body, *sig_.body, now_utc_s,
                                                 grace > 0 ? grace : kExpiryGraceS)) {
        // Perhaps caught between the upload of a new manifest and of its envelope, or a stale
        // cache in front of the server: the next fetch may pass. Never read it, though.
        Eutil::log2fileErr("[hybrid] release refused by its " + refused->check + " check:",
                           refused->detail, "manifest:", manifest_.url, "envelope:", sig_.url);
        onError("sign error # retry:" + Eversion_hybrid::fileName, 0);
        load_versionh_later();
        return;
    }
    read_versionh();
}

void _run_hybrid::load_versionh_later() {
    // A refused connection comes back at once and a refused pair within a frame: without a
    // pause, an outage would be a flood of fetches.
    later(manifest_backoff_.next_ms(boot_settings::retry_cap_ms()), &_run_hybrid::load_versionh);
}

void _run_hybrid::later(int64_t ms, void (_run_hybrid::*step)()) {
    E_runtime* host = E_api::runtime;
    if (!host) {
        Eutil::log2fileErr("[hybrid] no frame host (E_api::runtime): no further attempt");
        return;
    }
    const int64_t due = E_api::timeNow + ms;
    const std::weak_ptr<_run_hybrid> self = weak_from_this();
    host->start_routine(engine::Component::Step([self, due, step] {
        if (E_api::timeNow < due) return false;
        if (auto h = self.lock()) ((*h).*step)();
        return true;
    }));
}

void _run_hybrid::read_versionh() {
    const std::string url = manifest_.url;
    const BytesRef body = std::move(manifest_.body);
    sig_.body.reset();
    try {
        version_hybrid->read_file(*body);
        // Names become paths in the cache and on the server: refuse the manifest before any
        // path is made from them.
        if (auto why = version_hybrid->first_hostile_entry())
            throw std::invalid_argument("hostile manifest entry " + *why);
        manifest_backoff_.reset();
        Eutil::log2assert(E_ini::log > 0, "AOT：", E_ini::sd_version, " Hot：",
                          version_hybrid->version_api, "aot：", version_hybrid->aot.size(),
                          "hotfix：" + std::to_string(version_hybrid->hotfix.size()));
        load_dll();
    } catch (const std::exception& e) {
        // Nothing of a manifest we refused may be used by anyone.
        version_hybrid->aot.clear();
        version_hybrid->hotfix.clear();
        Eutil::log2fileErr("资源版本格式读取错误", url, e);
        onError(kNeedUpdate, 1);
    }
}

void _run_hybrid::load_dll() {
    progress(0.2f);
    Eutil::profile_begin();
    group = std::make_unique<UfileGroup>();
    group->title = "aot热更";
    group->log = E_ini::log > 0;
    for (const Item& f : version_hybrid->aot) group->addFile(f);
    for (const Item& f : version_hybrid->hotfix) group->addFile(f);
    if (group->_files.empty()) {
        // The group reports nothing for an empty set: nothing to fetch, go on at once.
        progress(0.5f);
        onError(std::nullopt, 0);
        call_guarded(Action(this, &_run_hybrid::load_dll_memory));
        return;
    }
    group->onComplete = Action(this, &_run_hybrid::load_dll_complete);
    group->onProgress = Fn_float(this, &_run_hybrid::load_dll_progress);
    group->load();
}

void _run_hybrid::load_dll_progress(float p) {
    progress(p * 0.5f);
    decode_arrived();
}

void _run_hybrid::decode_arrived() {
    if (!decodes_) decodes_ = std::make_unique<Decodes>();
    auto& list = decodes_->list;
    const std::shared_ptr<const Cdes> pair = decode_pair();
    for (const auto& [entries, label] : {std::pair(&version_hybrid->aot, "dlaunch-metadata"),
                                         std::pair(&version_hybrid->hotfix, "dlaunch-assembly")}) {
        for (const Item& f : *entries) {
            if (!f->b) continue;
            for (Decode& d : list) d.superseded = d.superseded || d.f == f;
            Decode& d = list.emplace_back(f, pair, label);
            // Every holder of a container lets go of it on this thread (the copy queue's worker
            // only borrows it), so when the entry holds the last reference the job may unscramble
            // it in place: nothing else can read it any more. A packaged copy still being written
            // to the cache shares it, and then the job decodes from it untouched.
            const bool sole = f->b.use_count() == 1;
            decodes_->batch.add([&d, sole, bytes = std::exchange(f->b, nullptr),
                                 &scratch = decodes_->scratch](size_t lane) {
                try {
                    if (sole) {
                        d.image.emplace(Eutil::byte_decode_image_in_place(
                            *bytes, d.label, scratch[lane], d.ms, d.pair.get()));
                    } else {
                        d.image.emplace(Eutil::byte_decode_image(*bytes, d.label, scratch[lane],
                                                                 d.ms, d.pair.get()));
                    }
                } catch (...) {
                    d.failure = std::current_exception();
                }
            });
        }
    }
}

void _run_hybrid::load_dll_complete() {
    // complete may lead the owner to drop this loader.
    const std::shared_ptr<_run_hybrid> keep = shared_from_this();
    if (group->failed.empty()) {
        progress(0.5f);
        onError(std::nullopt, 0);
        load_dll_memory();
        return;
    }
    failed_ = group->failed;
    if (E_ini::log > 0) Eutil::log2fileErr(Eutil::join("加载失败的资源", failed_));
    ++retry;
    onError("404#retry:" + std::to_string(retry) + " asset:" + failed_.front()->name, 0);
    // Each pass costs the server a request per failed file (and the manager's retries): a file
    // missing for minutes must not be asked for several times a second.
    later(pass_backoff_.next_ms(boot_settings::retry_cap_ms()), &_run_hybrid::reload_failed);
}

void _run_hybrid::reload_failed() {
    if (!group) return;
    group->reLoadFailed();
    Eutil::log2fileErr("第", retry, "次尝试重新加载", Eutil::join("失败资源组：", failed_));
    failed_.clear();
}

void _run_hybrid::load_dll_memory() {
    const std::shared_ptr<_run_hybrid> keep = shared_from_this();
    const auto& aot = version_hybrid->aot;
    const auto& hotfix = version_hybrid->hotfix;

    // Decode everything first: a damaged file found halfway must not leave modules loaded that
    // would be loaded again after it is fetched anew. Most files have been decoding on the
    // workers since they arrived; the results are taken in manifest order, as if decoded one
    // by one here.
    decode_arrived();
    decodes_->batch.wait();
    std::erase_if(decodes_->list, [](const Decode& d) { return d.superseded; });
    auto decode_of = [this](const Item& f) -> Decode* {
        for (Decode& d : decodes_->list)
            if (d.f == f) return &d;
        return nullptr;
    };
    const std::shared_ptr<const Cdes> pair = decode_pair();
    std::vector<Item> again;
    for (const auto* list : {&aot, &hotfix}) {
        for (const Item& f : *list) {
            Decode* r = decode_of(f);
            if (!r) continue;
            if (r->pair->key != pair->key) {
                // Decoded under a key pair since replaced, and its bytes are gone.
                Eutil::log2fileErr("[hybrid] the key pair changed after decoding, fetching again:",
                                   cache_name(*f));
                again.push_back(f);
                continue;
            }
            try {
                if (r->failure) std::rethrow_exception(r->failure);
                Eutil::decompress_record(r->ms, r->image->bytes().size());
            } catch (const std::exception& e) {
                if (f->url) {
                    // Downloaded and verified against the manifest: the content itself is bad.
                    refuse_file(*f, std::string("does not decode: ") + e.what());
                    return;
                }
                // A copy reused by its name alone: the cache was damaged, not the content.
                const std::string path = E_ini::rootData + cache_name(*f);
                Eutil::log2fileErr("[hybrid] cached file does not decode, fetching it again:", path,
                                   e);
                try {
                    Ufile::del(path);
                } catch (const std::exception& d) {
                    Eutil::log2fileErr("[hybrid] damaged cached file not deleted:", path, d);
                }
                again.push_back(f);
            }
        }
    }
    if (!again.empty()) {
        std::erase_if(decodes_->list, [&again](const Decode& d) {
            return std::find(again.begin(), again.end(), d.f) != again.end();
        });
        download_again(again);
        return;
    }

    using engine::HotfixRuntime;
    using engine::MetadataMode;
    for (const Item& f : aot) {
        Decode* d = decode_of(f);
        if (!d) {
            Eutil::log2fileErr("load_aot:" + f->name + " data=none");
            continue;
        }
        const MetadataMode mode = MetadataMode::super_set;
        const int ret = HotfixRuntime::load_metadata(std::move(*d->image), mode);
        const std::string text = "load_aot:" + f->name +
                                 ". mode:" + HotfixRuntime::mode_name(mode) +
                                 " ret:" + HotfixRuntime::code_name(ret);
        if (ret != 0) {
            // The assemblies were built against it; running them without it is a guess.
            refuse_file(*f, text + " " + HotfixRuntime::last_error());
            return;
        }
        Eutil::log2assert(E_ini::log > 0, text);
    }
    for (const Item& f : hotfix) {
        Decode* d = decode_of(f);
        if (!d) {
            Eutil::log2fileErr("loadAssembly:" + f->name + " data=none");
            continue;
        }
        engine::ModuleImage& image = *d->image;
        const size_t length = image.bytes().size();
        try {
            launch = engine::ManagedRuntime::load_assembly(std::move(image));
        } catch (const engine::ModuleError& e) {
            refuse_file(*f, "loadAssembly:" + f->name + " refused: " + e.what());
            return;
        }
        Eutil::log2assert(E_ini::log > 0, "loadAssembly:" + f->name + "." + std::to_string(length));
    }
    if (complete) complete();
    // The decoding memory, released once the game runs rather than on its way.
    decodes_.reset();
}

void _run_hybrid::download_again(const std::vector<Item>& damaged) {
    for (const Item& f : damaged) {
        f->b = nullptr;
        f->aaa = 1;
        f->url = cdn_pf.value_or("") + cache_name(*f);
        --group->_succ;
        group->failed.push_back(f);
    }
    // The pass ends in load_dll_complete, which decodes what came in anew.
    group->reLoadFailed();
}

void _run_hybrid::refuse_file(const Ufile_item& f, const std::string& record) {
    Eutil::log2fileErr("[hybrid] file cannot be used:", cache_name(f), f.url, record);
    onError(file_tip(f), 1);
}

}  // namespace dlaunch
