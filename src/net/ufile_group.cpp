#include "net/ufile_group.h"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <exception>
#include <utility>

#include "config/e_ini.h"
#include "config/host_settings.h"
#include "io/folder_writes.h"
#include "io/ufile.h"
#include "net/c_www_data.h"
#include "net/content_roots.h"
#include "net/sys_www.h"
#include "runtime/e_api.h"
#include "util/eutil.h"
#include "util/guarded_call.h"

namespace dlaunch {

namespace {

// Decimal megabytes with two decimals: whole kilobytes first, then a 32-bit float division, so
// the figure is the one the float holds. Halves round away from zero.
std::string megabytes(uint64_t bytes) {
    const float mb = static_cast<float>(bytes / 1000) / 1000.0f;
    // Exact in a double: a float has 24 significant bits, the factor 100 adds fewer than 7.
    const auto hundredths =
        static_cast<uint64_t>(std::floor(static_cast<double>(mb) * 100.0 + 0.5));
    char text[32];
    std::snprintf(text, sizeof text, "%" PRIu64 ".%02" PRIu64, hundredths / 100, hundredths % 100);
    return text;
}

template <class T>
bool contains(const std::vector<T>& list, const T& v) {
    return std::find(list.begin(), list.end(), v) != list.end();
}

}  // namespace

UfileGroup::UfileGroup() : self_(this, [](UfileGroup*) {}) {
    std::weak_ptr<UfileGroup> self = self_;
    on_data_ = Fn_www_getData([self](C_wwwData& e) {
        if (UfileGroup* g = live(self)) g->load_onData(e);
    });
}

UfileGroup* UfileGroup::live(const std::weak_ptr<UfileGroup>& self) {
    // The handle is not held while the group runs: a callback of the owner may destroy the
    // group, and the handles its steps check must expire then.
    return self.lock().get();
}

UfileGroup::~UfileGroup() {
    // Waiting requests would only be downloaded to be dropped; running ones cannot be stopped
    // and are dropped when they report.
    if (SysWWW* www = E_api::loader) {
        for (const auto& f : _files)
            if (f->aaa == 1 && f->url && !contains(failed, f)) www->stop(*f->url, on_data_);
    }
    reset();
}

void UfileGroup::addFile(std::shared_ptr<Ufile_item> file) {
    if (!file || contains(_files, file)) return;
    _files.push_back(std::move(file));
}

void UfileGroup::load() {
    time = Eutil::getCurrentMS();
    failed.clear();
    // A callback may reset or destroy the group while the comparisons answer at once.
    const std::vector<std::shared_ptr<Ufile_item>> files = _files;
    const std::weak_ptr<UfileGroup> alive = self_;
    for (size_t i = files.size(); i-- > 0;) {
        try_load_file(files[i]);
        if (alive.expired()) return;
    }
}

void UfileGroup::try_load_file(const std::shared_ptr<Ufile_item>& file) {
    if (!customLoadItem) customLoadItem = Fn_load_item(&Ufile::check_load);
    const std::weak_ptr<UfileGroup> self = self_;
    auto answered = std::make_shared<bool>(false);
    Fn_load_check complete(
        [self, file, answered](const std::string&, const BytesRef& b, int32_t code) {
            UfileGroup* g = live(self);
            if (!g) return;
            if (*answered) {
                Eutil::log2fileErr(g->title, "比对结果重复，已忽略", file->to_string());
                return;
            }
            *answered = true;
            g->on_compared(file, b, code);
        });
    const std::optional<std::string> label = title;
    try {
        customLoadItem(file, complete);
        return;
    } catch (const std::exception& e) {
        Eutil::log2fileErr(label, "比对出错", file->to_string(), e);
    } catch (...) {
        Eutil::log2fileErr(label, "比对出错", file->to_string(), std::current_exception());
    }
    // A local copy that cannot be read is fetched again rather than leaving the group waiting.
    if (!*answered) complete({}, nullptr, -1);
}

void UfileGroup::on_compared(const std::shared_ptr<Ufile_item>& file, const BytesRef& b,
                             int32_t code) {
    // An answer that comes back after reset belongs to no pass.
    if (!contains(_files, file)) return;
    ++_num;
    const std::weak_ptr<UfileGroup> alive = self_;
    if (code != 0) {
        bytesTotal += static_cast<uint64_t>(std::max(file->length, 0));
        try_start();
        if (alive.expired()) return;
        file->aaa = 1;
        file->url = root_url(*file);
        request(file);
    } else {
        try_start();
        if (alive.expired()) return;
        file->b = b;
        file->aaa = 2;
        ++_succ;
        if (!file_ready(file)) return;
        try_complete();
    }
}

void UfileGroup::request(const std::shared_ptr<Ufile_item>& file) {
    SysWWW* www = E_api::loader;
    if (!www) {
        Eutil::log2fileErr(title, "没有下载管理器(E_api::loader)，无法下载", file->url);
        failed.push_back(file);
        file->aaa = 1;
        try_complete();
        return;
    }
    C_wwwreq* r = www->load(file->url.value_or(""), on_data_, file->name, false);
    // A server cannot make us take more than the file we expect; a limit of 0 would mean none,
    // so an empty entry still gets a one-byte limit (its length check refuses that byte).
    r->maxBytes = file->length > 0 ? static_cast<uint64_t>(file->length) : 1;
    r->maxBytesPerS = bytesPerS;
    // A large file that breaks off is kept as far as it came, for the next attempt to go on.
    if (file->length >= resume_min_bytes()) r->partialFile = partial_path(*file);
    if (!roots) return;
    const std::weak_ptr<UfileGroup> self = self_;
    r->onRetry = Fn_www_getData([self, file](C_wwwData& e) {
        UfileGroup* g = live(self);
        // The manager retries the request's address: it follows the entry to its new root.
        if (g && e.req && e.req->url == file->url && g->attempt_failed(*file, e.url))
            e.req->url = *file->url;
    });
}

std::string UfileGroup::root_url(const Ufile_item& file) const {
    const std::string name = file.name + "_" + file.md5;
    if (!roots) return E_ini::cdn_pf.value_or("") + name;
    return roots->root(roots->root_for(name)) + name;
}

bool UfileGroup::attempt_failed(Ufile_item& file, const std::string& asked) {
    const std::string name = file.name + "_" + file.md5;
    const size_t was = roots->root_of(asked).value_or(roots->root_for(name));
    roots->failed_at(name, was);
    const size_t now = roots->root_for(name);
    if (now == was) return false;
    Eutil::log2fileWarn(title, "[roots]", name, "failed at", roots->root(was), "- asking",
                        roots->root(now),
                        roots->skipped(was) ? "(that root is skipped for the run)" : "");
    file.url = root_url(file);
    return true;
}

int64_t UfileGroup::resume_min_bytes() {
    return HostSettings::get_positive_int("resume_min_bytes");
}

std::string UfileGroup::partial_path(const Ufile_item& file) {
    return E_ini::rootData + partial_name(file);
}

void UfileGroup::drop_partial(const Ufile_item& file) {
    const std::string path = partial_path(file);
    try {
        Ufile::del(path);
    } catch (const std::exception& e) {
        // Left behind it costs only room: the next attempt judges it, the cache trim removes it.
        Eutil::log2fileErr(title, "[group] the partial file cannot be removed", path, e);
    }
}

std::shared_ptr<Ufile_item> UfileGroup::getFile(const C_wwwData& e) const {
    if (!e.req) return nullptr;
    // Only entries waiting for a download: equal entries share a url, and each report settles
    // one of them, never the same one twice.
    for (size_t i = _files.size(); i-- > 0;) {
        const auto& f = _files[i];
        if (f->aaa == 1 && f->url == e.req->url && !contains(failed, f)) return f;
    }
    return nullptr;
}

std::optional<std::string> UfileGroup::refusal(const Ufile_item& file, const C_wwwData& e) {
    const BytesRef& body = e.rawData;
    // The request's limit is the entry's length: a body past it fails the length check.
    if (!body && e.overLimit)
        return "长度不符：>" + std::to_string(std::max(file.length, 0)) + "/" +
               std::to_string(file.length);
    if (!body) return "下载失败";
    if (file.length < 0 || body->size() != static_cast<uint64_t>(file.length))
        return "长度不符：" + std::to_string(body->size()) + "/" + std::to_string(file.length);
    // Only a body of the right length is worth hashing.
    const std::string md5 = Eutil::md5_bytes(*body);
    if (!Eutil::same_digest(md5, file.md5)) return "MD5不符：" + md5;
    return sha256_fault(file, *body);
}

void UfileGroup::load_onData(C_wwwData& e) {
    if (!e.isComplete) return;
    const std::shared_ptr<Ufile_item> file = getFile(e);
    if (!file) {
        Eutil::log2fileErr("下载的资源怎么会没了？",
                           e.req ? std::optional(e.req->url) : std::nullopt);
        return;
    }
    if (const auto why = refusal(*file, e)) {
        // The manager has logged a failed transfer already; a refused body is news.
        if (e.rawData || e.overLimit) {
            Eutil::log2fileErr(title, "校验失败", e.url, *why);
            // Bytes that make a wrong file must not be the start of the next attempt.
            drop_partial(*file);
        }
        failed.push_back(file);
        file->aaa = 1;
        if (roots) attempt_failed(*file, e.url);
    } else {
        if (roots) {
            const std::string name = file->name + "_" + file->md5;
            roots->succeeded_at(name, roots->root_of(e.url).value_or(roots->root_for(name)));
        }
        file->b = e.rawData;
        file->aaa = 2;
        // Settled once its cache file is in place (stored).
        store(file);
        return;
    }
    try_complete();
}

void UfileGroup::store(const std::shared_ptr<Ufile_item>& file) {
    const std::string path = E_ini::rootData + file->name + "_" + file->md5;
    storing_.insert(file.get());
    // The write and its syncs run on a worker, a synced temporary file renamed into place, so no
    // partial file is left under this name. The bytes are in memory and verified, so a failed
    // write (a full disk) costs only the cache: this boot goes on, the next one downloads the
    // file again.
    const std::weak_ptr<UfileGroup> self = self_;
    FolderWrites::write(path, file->b,
                        [self, file, path, label = title](std::exception_ptr failure) {
                            if (failure) Eutil::log2fileErr(label, "缓存写入失败", path, failure);
                            if (UfileGroup* g = live(self)) g->stored(file);
                        });
}

void UfileGroup::stored(const std::shared_ptr<Ufile_item>& file) {
    // An entry dropped by reset meanwhile belongs to no pass.
    if (storing_.erase(file.get()) == 0) return;
    ++_succ;
    // Only now: a partial file removed before its complete file is in place would be lost work.
    drop_partial(*file);
    if (!file_ready(file)) return;
    try_complete();
}

void UfileGroup::try_start() {
    if (_num < static_cast<int64_t>(_files.size())) return;
    if (log) {
        std::string text;
        text_form::append(text, title);
        text += " 比对耗时：";
        text_form::append(text, Eutil::getCurrentMS() - time);
        text += "ms 需要下载";
        text += megabytes(bytesTotal);
        text += "MB";
        for (size_t i = _files.size(); i-- > 0;) {
            text += '\n';
            text += _files[i]->ToString();
        }
        Eutil::log2assert(true, text);
    }
    // A failing callback of the owner must not stop the group.
    if (onStart) call_guarded(onStart);
}

bool UfileGroup::file_ready(const std::shared_ptr<Ufile_item>& file) {
    if (!onFileReady) return true;
    const std::weak_ptr<UfileGroup> alive = self_;
    // A failing callback of the owner must not stop the group.
    const Fn_file_ready ready = onFileReady;
    call_guarded([&ready, &file] { ready(file); });
    return !alive.expired();
}

void UfileGroup::try_complete() {
    const size_t a = failed.size() + static_cast<size_t>(_succ);
    const size_t n = _files.size();
    if (a < n) {
        const float p = static_cast<float>(a) / static_cast<float>(n);
        if (onProgress) call_guarded([this, p] { onProgress(p); });
        return;
    }
    Eutil::log2assert(log, title, "总耗时：", Eutil::getCurrentMS() - time, "ms");
    if (onComplete) call_guarded(onComplete);
}

bool UfileGroup::reLoadFailed() {
    if (failed.empty() || failed.size() + static_cast<size_t>(_succ) != _files.size()) return false;
    if (!E_api::loader) {
        Eutil::log2fileErr(title, "没有下载管理器(E_api::loader)，无法重新下载");
        return false;
    }
    const std::string mark = "t=" + std::to_string(E_api::timeNow);
    std::vector<std::shared_ptr<Ufile_item>> again = std::move(failed);
    failed.clear();
    for (size_t i = again.size(); i-- > 0;) {
        const auto& f = again[i];
        std::string plain = f->url.value_or("");
        // A url set anew since (by the owner) is taken as it is.
        if (const auto it = marks_.find(f.get()); it != marks_.end() && it->second.marked == plain)
            plain = it->second.plain;
        std::string marked = plain + (plain.find('?') == std::string::npos ? "?" : "&") + mark;
        f->url = marked;
        marks_[f.get()] = {std::move(plain), std::move(marked)};
        request(f);
    }
    return true;
}

bool UfileGroup::sendBack(const std::shared_ptr<Ufile_item>& file, std::string url) {
    if (file->aaa != 2 || !contains(_files, file) || storing_.count(file.get())) return false;
    file->b = nullptr;
    file->aaa = 1;
    file->url = std::move(url);
    --_succ;
    failed.push_back(file);
    return true;
}

void UfileGroup::reset() {
    onComplete = nullptr;
    onProgress = nullptr;
    onFileReady = nullptr;
    _files.clear();
    failed.clear();
    _succ = 0;
    _num = 0;
    marks_.clear();
    storing_.clear();
}

}  // namespace dlaunch
