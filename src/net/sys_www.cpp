#include "net/sys_www.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <utility>

#include "config/e_ini.h"
#include "config/host_settings.h"
#include "engine/clock.h"
#include "engine/wakeup.h"
#include "net/retry_after.h"
#include "runtime/e_api.h"
#include "util/backoff.h"
#include "util/eutil.h"
#include "util/guarded_call.h"

namespace dlaunch {

SysWWW::~SysWWW() = default;

int64_t SysWWW::now() const {
    return Eutil::getCurrentMS();
}

C_wwwreq* SysWWW::load(std::string url, Fn_www_getData onData, std::string name, bool loadNow) {
    std::shared_ptr<C_wwwreq> r;
    if (_pool.empty()) {
        r = std::make_shared<C_wwwreq>();
    } else {
        r = std::move(_pool.back());
        _pool.pop_back();
    }
    r->url = std::move(url);
    r->onData = std::move(onData);
    r->name = std::move(name);
    r->post = false;
    // A limit belongs to one request; a recycled record must not carry it on.
    r->maxBytes = 0;
    r->maxBytesPerS = 0;
    r->partialFile.clear();
    r->absenceIsFinal = false;
    r->onRetry = nullptr;
    C_wwwreq* out = r.get();
    // Ahead of what waits in the lane as well as of the queue.
    if (loadNow) urgent_.push_back(out);
    if (loadNow && !_wreq.empty())
        _wreq.push_front(std::move(r));
    else
        _wreq.push_back(std::move(r));
    return out;
}

void SysWWW::recycle(std::shared_ptr<C_wwwreq> r) {
    r->url.clear();
    r->postData.clear();
    r->postForm.reset();
    r->retry = 0;
    r->action = 0;
    // A pooled record must not keep the requester's captures alive.
    r->onData = nullptr;
    r->onRetry = nullptr;
    std::erase(urgent_, r.get());
    _pool.push_back(std::move(r));
}

bool SysWWW::lane_waiting(size_t i) const {
    const _wwwLoader& l = *_loader[i];
    return !l.isComplete && l.www && l.www->waiting();
}

void SysWWW::drop_waiting(size_t i) {
    std::unique_ptr<_wwwLoader> l = std::move(_loader[i]);
    _loader.erase(_loader.begin() + static_cast<std::ptrdiff_t>(i));
    l->stopLoad();
    std::shared_ptr<C_wwwreq> r = l->req;
    l->reset();
    if (r) recycle(std::move(r));
    _loader_pool.push_back(std::move(l));
}

void SysWWW::requeue_held() {
    const OriginHolds& holds = origin_holds();
    std::vector<std::shared_ptr<C_wwwreq>> back;
    for (size_t i = 0; i < _loader.size();) {
        if (!lane_waiting(i) || holds.wait_ms(_loader[i]->req->url, timeNow) == 0) {
            ++i;
            continue;
        }
        std::unique_ptr<_wwwLoader> l = std::move(_loader[i]);
        _loader.erase(_loader.begin() + static_cast<std::ptrdiff_t>(i));
        l->stopLoad();
        back.push_back(l->req);
        l->reset();
        _loader_pool.push_back(std::move(l));
    }
    _wreq.insert(_wreq.begin(), std::make_move_iterator(back.begin()),
                 std::make_move_iterator(back.end()));
}

bool SysWWW::stop(const std::string& url, const Fn_www_getData& cb) {
    // The queue's tail is behind everything sent in the lane.
    const auto match = [&](const C_wwwreq& r) { return r.url == url && (!cb || r.onData == cb); };
    bool any = false;
    for (size_t i = _wreq.size(); i-- > 0;) {
        if (!match(*_wreq[i])) continue;
        std::shared_ptr<C_wwwreq> r = std::move(_wreq[i]);
        _wreq.erase(_wreq.begin() + static_cast<std::ptrdiff_t>(i));
        recycle(std::move(r));
        if (cb) return true;
        any = true;
    }
    for (size_t i = _loader.size(); i-- > 0;) {
        if (!lane_waiting(i) || !match(*_loader[i]->req)) continue;
        drop_waiting(i);
        if (cb) return true;
        any = true;
    }
    return any;
}

bool SysWWW::stopAll() {
    ++stops_;
    while (!_wreq.empty()) {
        std::shared_ptr<C_wwwreq> r = std::move(_wreq.front());
        _wreq.pop_front();
        recycle(std::move(r));
    }
    while (!_loader.empty()) {
        std::unique_ptr<_wwwLoader> l = std::move(_loader.back());
        _loader.pop_back();
        l->stopLoad();
        std::shared_ptr<C_wwwreq> r = l->req;
        l->reset();
        if (r) recycle(std::move(r));
        _loader_pool.push_back(std::move(l));
    }
    return false;
}

C_wwwreq* SysWWW::getWWW(const std::string& url) const {
    for (auto it = _wreq.rbegin(); it != _wreq.rend(); ++it)
        if ((*it)->url == url) return it->get();
    for (size_t i = _loader.size(); i-- > 0;)
        if (lane_waiting(i) && _loader[i]->req->url == url) return _loader[i]->req.get();
    return nullptr;
}

void SysWWW::setPlugins(int32_t action, Fn_www_getData onGetData) {
    if (onGetData)
        _action[action] = std::move(onGetData);
    else
        _action.erase(action);
}

void SysWWW::on_destroy() {
    stopAll();
    if (E_api::loader == this) E_api::loader = nullptr;
}

int64_t SysWWW::work_us() const {
    if (workClockUs) return workClockUs();
    // Virtual time stands still within a frame, so a test's step never runs out of budget by
    // the machine's speed.
    if (const engine::VirtualClock* v = engine::virtual_clock()) return v->local_ms() * 1000;
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

size_t SysWWW::next_startable() const {
    const OriginHolds& holds = origin_holds();
    for (size_t i = 0; i < _wreq.size(); ++i)
        if (holds.wait_ms(_wreq[i]->url, timeNow) == 0) return i;
    return _wreq.size();
}

void SysWWW::start_next(size_t i) {
    std::shared_ptr<C_wwwreq> r = std::move(_wreq[i]);
    _wreq.erase(_wreq.begin() + static_cast<std::ptrdiff_t>(i));
    std::unique_ptr<_wwwLoader> l;
    if (_loader_pool.empty()) {
        l = std::make_unique<_wwwLoader>();
    } else {
        l = std::move(_loader_pool.back());
        _loader_pool.pop_back();
    }
    _wwwLoader& started = *l;
    _loader.push_back(std::move(l));
    const bool urgent = std::erase(urgent_, r.get()) > 0;
    started.load(*this, std::move(r), urgent);
    lanes_ = started.in_lane;
    Eutil::log2assert(E_ini::log > 0, "开始下载", started.url);
}

void SysWWW::step() {
    timeNow = now();
    lane_->limit.store(std::max(maxLoader, 1), std::memory_order_relaxed);
    const int64_t budget = HostSettings::get_positive_int("frame_budget_us");
    const int64_t began = work_us();
    // At least one start and one finish per step, however small the budget.
    bool started_any = false, finished_any = false;
    const auto spent = [&] { return work_us() - began >= budget; };
    const uint64_t stops = stops_;
    if (lanes_) requeue_held();

    // Rounds until the queue and the finished transfers are taken or the budget is spent: a
    // round fills the free places, then polls and finishes the loaders active before its starts.
    for (bool moved = true, first = true; moved; first = false) {
        moved = false;
        const size_t n = _loader.size();
        while (!_wreq.empty() && (lanes_ || static_cast<int64_t>(_loader.size()) < maxLoader)) {
            if (started_any && spent()) break;
            const size_t next = next_startable();
            if (next == _wreq.size()) break;
            start_next(next);
            started_any = moved = true;
        }
        if (n == 0) {
            if (first) return;
            continue;
        }

        // Polling calls nothing.
        for (size_t i = n; i-- > 0;) _loader[i]->update(*this);
        // The speed is sampled once a step, over the loaders active before it.
        if (first) {
            uint64_t done = 0, running = 0;
            for (size_t i = 0; i < n; ++i)
                (_loader[i]->isComplete ? done : running) += _loader[i]->bytesLoaded;
            sample_speed(done, running);
        }

        // Newest first; a finish removes only its own loader, so the older indices hold.
        for (size_t i = n; i-- > 0;) {
            if (i >= _loader.size()) continue;
            _wwwLoader& l = *_loader[i];
            if (l.isComplete) {
                if (finished_any && spent()) return engine::wakeup::ring();
                finish(i);
                finished_any = moved = true;
            } else if (l.progress - l.progress_evt > 0.01f) {
                progress_event(l);
            }
            // A callback stopped everything: nothing is left to step.
            if (stops_ != stops) return;
        }
        // Spent with work left: the next frame may come early for it.
        if (spent()) return engine::wakeup::ring();
    }
}

void SysWWW::sample_speed(uint64_t done, uint64_t running) {
    C_www_speed& m = _speed;
    const int64_t dt = timeNow - m.last_time;
    m.succTotal += done;
    // A clock set back or too long a gap, as at the first sample with last_time 0, would give a
    // meaningless rate, so the meter starts over.
    if (dt < 0 || dt > m.timeout) {
        m.last_time = timeNow;
        m.off_loaded = 0;
        m.speed = 0;
        return;
    }
    m.off_loaded += static_cast<int64_t>(done);
    if (dt <= m.period || dt <= 0) return;
    // off_loaded began this period at minus the bytes then held by running loaders, so those are
    // not counted twice. With 3000 held then, 5000 since added by an ended loader and 4000 running
    // now, 600 ms give (-3000 + 5000 + 4000) / 600 = 10 bytes per ms; an earlier speed of 20 is
    // smoothed to 15.
    int32_t sample = static_cast<int32_t>((m.off_loaded + static_cast<int64_t>(running)) / dt);
    if (sample < 0) sample = 0;
    m.speed = static_cast<int32_t>((static_cast<int64_t>(m.speed) + sample) / 2);
    m.last_time = timeNow;
    m.off_loaded = -static_cast<int64_t>(running);
    if (E_ini::log > 1) {
        // Bytes per ms are kB/s; the figure is in megabits per second, as its label says.
        char figure[32];
        std::snprintf(figure, sizeof figure, "%.2f", m.speed * 8.0 / 1000.0);
        Eutil::log2assert(true, "当前下载速度", figure, "Mb/s", running, done);
    }
}

void SysWWW::progress_event(_wwwLoader& l) {
    // Marked before the call, so a callback that fails is not called again for the same progress.
    l.progress_evt = l.progress;
    if (!l.req || !l.req->onData) return;
    call_guarded([&l] { l.req->onData(l); }, "[Progress]", l.url);
}

void SysWWW::hold_origin(const _wwwLoader& l) {
    const std::string origin = OriginHolds::origin_of(l.url);
    const std::optional<int64_t> delay =
        parse_retry_after(l.retryAfter, engine::utc_ms_of_local(timeNow));
    if (!delay) {
        Eutil::log2fileWarn("[www]", origin, "answered HTTP", l.status,
                            "with a Retry-After that is malformed or past, ignored:", l.retryAfter);
        return;
    }
    OriginHolds& holds = origin_holds();
    holds.hold(l.url, *delay, timeNow,
               int64_t{HostSettings::get_positive_int("retry_after_cap_s")} * 1000,
               Backoff::uniform());
    Eutil::log2fileWarn("[www]", origin, "answered HTTP", l.status, "with Retry-After",
                        l.retryAfter, "- no request to it for", holds.wait_ms(l.url, timeNow),
                        "ms");
}

void SysWWW::finish(size_t i) {
    std::unique_ptr<_wwwLoader> lp = std::move(_loader[i]);
    _loader.erase(_loader.begin() + static_cast<std::ptrdiff_t>(i));
    _wwwLoader& l = *lp;
    std::shared_ptr<C_wwwreq> r = l.req;

    if ((l.status == 429 || l.status == 503) && !l.retryAfter.empty()) hold_origin(l);
    const bool absent = r->absenceIsFinal && (l.status == 404 || l.status == 410);
    if (l.errcode != 0 && !l.overLimit && !absent && r->retry < retry) {
        ++r->retry;
        if (r->onRetry) call_guarded([&r, &l] { r->onRetry(l); }, "[Retry]", l.url);
        Eutil::log2assert(E_ini::log > 0, l.url, "准备重试,第", r->retry, "次");
        _wreq.push_back(std::move(r));
    } else {
        if (l.rawData) {
            auto h = _action.find(r->action);
            if (h != _action.end()) h->second(l);
            Eutil::log2assert(E_ini::log > 0, l.url, "下载结束,dataLen=", l.bytesLoaded,
                              "err=", l.errcode, "#", l.err_msg);
        } else {
            Eutil::logError(l.url, "下载结束,dataLen=", l.bytesLoaded, "err=", l.errcode, "#",
                            l.err_msg);
        }
        if (r->onData) {
            call_guarded([&r, &l] { r->onData(l); }, l.url);
        }
        recycle(std::move(r));
    }
    l.reset();
    _loader_pool.push_back(std::move(lp));
}

}  // namespace dlaunch
