#include "boot/optional_update.h"

#include <algorithm>
#include <exception>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

#include "boot/boot_settings.h"
#include "boot/delta_update.h"
#include "boot/eversion_hybrid.h"
#include "boot/offline_start.h"
#include "boot/release_book.h"
#include "boot/run_hybrid.h"
#include "config/e_ini.h"
#include "config/host_settings.h"
#include "engine/files.h"
#include "engine/key_value_store.h"
#include "engine/worker_pool.h"
#include "io/ufile.h"
#include "net/c_www_data.h"
#include "net/sys_www.h"
#include "net/ufile_group.h"
#include "runtime/e_api.h"
#include "runtime/e_runtime.h"
#include "util/backoff.h"
#include "util/eutil.h"
#include "util/parse_number.h"

namespace dlaunch::optional_update {

namespace {

std::string pending_key() {
    const std::string& track = ReleaseBook::track();
    return (track.empty() ? "release." : "release.track." + track + ".") + "optional";
}

// One background download; owned by g_running, its callbacks hold it weakly.
class Download : public std::enable_shared_from_this<Download> {
  public:
    Download(std::string cdn_pf, TrackEnvelope::Pointer release, std::string mark)
        : cdn_pf_(std::move(cdn_pf)), release_(std::move(release)), mark_(std::move(mark)) {}
    ~Download() {
        group_.reset();
        delta_.reset();
    }

    void fetch_manifest() {
        SysWWW* www = E_api::loader;
        if (!www) return;
        const std::string url = _run_hybrid::release_url(cdn_pf_, release_);
        const std::weak_ptr<Download> self = weak_from_this();
        C_wwwreq* r = www->load(url, Fn_www_getData([self, url](C_wwwData& l) {
                                    if (!l.isComplete) return;
                                    if (auto d = self.lock())
                                        guarded([&] { d->manifest_end(l, url); });
                                }));
        r->maxBytes = boot_settings::max_manifest_bytes();
    }

  private:
    template <class F>
    static void guarded(const F& f) {
        try {
            f();
        } catch (const std::exception& e) {
            Eutil::log2fileErr("[update] the background download failed:", e);
        }
    }

    void manifest_end(C_wwwData& l, const std::string& url) {
        if (!l.rawData) {
            Eutil::log2fileWarn("[update] the optional release's manifest did not come:",
                                l.err_msg.value_or("no answer"), url);
            later(&Download::fetch_manifest);
            return;
        }
        if (ReleaseBook::digest_of(*l.rawData) != release_.sha256) {
            Eutil::log2fileErr("[update] release", release_.release,
                               "refused: its manifest's sha256 is not the envelope's", url);
            later(&Download::fetch_manifest);
            return;
        }
        manifest_ = std::make_shared<Eversion_hybrid>();
        manifest_->read_file(*l.rawData);
        if (storage_short()) {
            later(&Download::fetch_manifest);
            return;
        }
        // Saved first: from now on every cache trim keeps the release and its files.
        Ufile::tryCreatDirectory(ReleaseBook::saved_dir());
        Ufile::write_atomic(ReleaseBook::saved_dir() + release_.sha256, *l.rawData);
        for (const auto* list : {&manifest_->aot, &manifest_->hotfix})
            files_.insert(files_.end(), list->begin(), list->end());
        delta_ = std::make_unique<DeltaUpdate>(cdn_pf_, mark_);
        started_ms_ = E_api::timeNow;
        Eutil::log2assert(true, "[update] downloading release " + std::to_string(release_.release) +
                                    " in the background: " + std::to_string(files_.size()) +
                                    " files, at most " + std::to_string(bytes_per_s()) +
                                    " bytes/s");
        next_file();
    }

    // Whether the cache lacks room for the files still missing, as the boot's check counts it.
    bool storage_short() const {
        uint64_t need = 0;
        for (const auto* list : {&manifest_->aot, &manifest_->hotfix})
            for (const auto& f : *list)
                if (!engine::files().is_file(E_ini::rootData + f->name + "_" + f->md5))
                    need += static_cast<uint64_t>(std::max(f->length, 0));
        if (need == 0) return false;
        need += need / 10 + (uint64_t{16} << 20);
        uint64_t free_space = 0;
        try {
            Ufile::tryCreatDirectory(E_ini::rootData);
            free_space = engine::files().free_space(E_ini::rootData);
        } catch (const std::exception& e) {
            Eutil::log2fileErr("[update] the free space of the cache is unknown:", e);
            return false;
        }
        if (free_space >= need) return false;
        Eutil::log2fileWarn("[update] not enough storage for the optional update:", need,
                            "bytes needed,", free_space, "free in", E_ini::rootData);
        return true;
    }

    void next_file() {
        if (next_ >= files_.size()) {
            finish();
            return;
        }
        group_ = std::make_unique<UfileGroup>();
        group_->title = "optional update";
        group_->customLoadItem = delta_->comparison();
        group_->bytesPerS = static_cast<uint64_t>(bytes_per_s());
        group_->addFile(files_[next_]);
        const std::weak_ptr<Download> self = weak_from_this();
        group_->onComplete = Action([self] {
            if (auto d = self.lock()) guarded([&] { d->file_end(); });
        });
        group_->load();
    }

    void file_end() {
        if (!group_->failed.empty()) {
            Eutil::log2fileWarn("[update] the background download will ask again for",
                                files_[next_]->name);
            later(&Download::reload);
            return;
        }
        const std::shared_ptr<Ufile_item>& f = files_[next_];
        if (f->url)
            bytes_ += static_cast<uint64_t>(std::max(f->length, 0));
        else if (const auto patch = delta_->patch_length(*f))
            bytes_ += *patch;
        // Verified and cached: the bytes are not needed until the release boots.
        f->b.reset();
        ++next_;
        backoff_.reset();
        // The average stays under the cap: the next file waits until the bytes so far are due.
        const int64_t rate = std::max<int64_t>(bytes_per_s(), 1);
        const int64_t due = started_ms_ + static_cast<int64_t>(bytes_ * 1000 / rate);
        at(due, &Download::next_file);
    }

    void reload() {
        if (group_ && !group_->reLoadFailed()) next_file();
    }

    void finish() {
        group_.reset();
        // Every file read and hashed again: on a worker, so the game's frames go on meanwhile.
        auto why = std::make_shared<std::string>();
        auto ok = std::make_shared<bool>(false);
        auto job = [why, ok, manifest = manifest_] {
            *ok = offline_start::cached_files_verify(*manifest, *why);
        };
        const std::weak_ptr<Download> self = weak_from_this();
        auto then = [self, why, ok] {
            if (auto d = self.lock()) guarded([&] { d->verified(*ok, *why); });
        };
        try {
            engine::WorkerPool::shared().submit(job, then);
        } catch (const std::logic_error&) {
            // The pool is shutting down: nothing is recorded ready; the next start resumes.
        }
    }

    void verified(bool ok, const std::string& why) {
        if (!ok) {
            Eutil::log2fileErr("[update] release", release_.release, "is not ready:", why);
            next_ = 0;
            later(&Download::next_file);
            return;
        }
        set_pending({release_.sha256, release_.release, true});
        Eutil::log2assert(true, "[update] release " + std::to_string(release_.release) +
                                    " is ready for the next start (" + std::to_string(bytes_) +
                                    " bytes downloaded)");
        done_ = true;
    }

    void later(void (Download::*step)()) {
        at(E_api::timeNow + backoff_.next_ms(boot_settings::retry_cap_ms()), step);
    }
    void at(int64_t due, void (Download::*step)()) {
        E_runtime* host = E_api::runtime;
        if (!host) return;
        const std::weak_ptr<Download> self = weak_from_this();
        host->start_routine(engine::Component::Step([self, due, step] {
            if (E_api::timeNow < due) return false;
            if (auto d = self.lock()) guarded([&] { ((*d).*step)(); });
            return true;
        }));
    }

  public:
    bool done_ = false;
    const TrackEnvelope::Pointer& release() const { return release_; }

  private:
    std::string cdn_pf_;
    TrackEnvelope::Pointer release_;
    std::string mark_;
    std::shared_ptr<Eversion_hybrid> manifest_;
    std::vector<std::shared_ptr<Ufile_item>> files_;
    size_t next_ = 0;
    uint64_t bytes_ = 0;
    int64_t started_ms_ = 0;
    std::unique_ptr<DeltaUpdate> delta_;
    std::unique_ptr<UfileGroup> group_;
    Backoff backoff_;
};

std::shared_ptr<Download> g_running;

}  // namespace

std::optional<Pending> pending() {
    std::string text;
    try {
        text = engine::KeyValueStore::shared().get(pending_key(), "");
    } catch (const std::exception& e) {
        Eutil::log2fileErr("[update] the optional release's record cannot be read:", e);
        return std::nullopt;
    }
    const size_t a = text.find(' ');
    const size_t b = a == std::string::npos ? a : text.find(' ', a + 1);
    if (b == std::string::npos) return std::nullopt;
    try {
        const int64_t r = parse_number::int64(text.substr(a + 1, b - a - 1));
        const std::string state = text.substr(b + 1);
        if (r <= 0 || (state != "ready" && state != "downloading")) return std::nullopt;
        return Pending{text.substr(0, a), static_cast<uint64_t>(r), state == "ready"};
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

void set_pending(const Pending& p) {
    try {
        engine::KeyValueStore::shared().set(
            pending_key(),
            p.sha256 + " " + std::to_string(p.release) + " " + (p.ready ? "ready" : "downloading"));
    } catch (const std::exception& e) {
        Eutil::log2fileErr("[update] the optional release's record cannot be written:", e);
    }
}

void clear_pending() {
    try {
        engine::KeyValueStore::shared().remove(pending_key());
    } catch (const std::exception& e) {
        Eutil::log2fileErr("[update] the optional release's record cannot be removed:", e);
    }
}

int64_t bytes_per_s() {
    return HostSettings::get_positive_int("background_bytes_per_s");
}

void start(const std::string& cdn_pf, const TrackEnvelope::Pointer& release,
           const std::string& mark) {
    if (g_running && g_running->release() == release && !g_running->done_) return;
    g_running = std::make_shared<Download>(cdn_pf, release, mark);
    g_running->fetch_manifest();
}

void stop() {
    g_running.reset();
}

bool running() {
    return g_running && !g_running->done_;
}

}  // namespace dlaunch::optional_update
