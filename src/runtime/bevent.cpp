#include "runtime/bevent.h"

#include <algorithm>
#include <cstddef>
#include <exception>

#include "util/eutil.h"
#include "util/guarded_call.h"

namespace dlaunch {

// One running call(): holds the event's mark and links itself into the bus's chain, so that
// reset and the destructor can tell every running dispatch what happened to its list.
struct Bevent::Dispatch {
    Dispatch(Bevent& bus, int32_t evt) : bus(bus), evt(evt), up(bus._dispatch) {
        bus._evts_on.push_back(evt);
        bus._dispatch = this;
    }
    ~Dispatch() {
        if (gone) return;
        bus._dispatch = up;
        auto& on = bus._evts_on;
        auto it = std::find(on.rbegin(), on.rend(), evt);
        if (it != on.rend()) on.erase(std::next(it).base());
    }
    Dispatch(const Dispatch&) = delete;
    Dispatch& operator=(const Dispatch&) = delete;

    Bevent& bus;
    const int32_t evt;
    Dispatch* const up;
    bool dropped = false;  // the bus was reset: the list being walked no longer exists
    bool gone = false;     // the bus was destroyed
};

namespace {

bool contains(const std::vector<int32_t>& v, int32_t x) {
    return std::find(v.begin(), v.end(), x) != v.end();
}

}  // namespace

Bevent::Bevent() {
    _evts_on.reserve(8);
}

Bevent::~Bevent() {
    reset();
    for (Dispatch* d = _dispatch; d; d = d->up) d->gone = true;
}

bool Bevent::add(int32_t evtName, const Rtn_int& cb) {
    if (!cb) return false;
    auto& list = data[evtName];
    if (std::find(list.begin(), list.end(), cb) != list.end()) return false;
    list.push_back(cb);
    return true;
}

bool Bevent::rem(int32_t evtName, const Rtn_int& cb) {
    auto it = data.find(evtName);
    if (it == data.end()) return false;
    auto& list = it->second;
    auto h = std::find(list.begin(), list.end(), cb);
    if (h == list.end()) return false;
    list.erase(h);
    return true;
}

int32_t Bevent::clear(int32_t evtName) {
    auto it = data.find(evtName);
    if (it == data.end()) return 0;
    const auto n = static_cast<int32_t>(it->second.size());
    it->second.clear();
    return n;
}

int32_t Bevent::call(int32_t evtName) {
    if (contains(_evts_on, evtName)) {
        Eutil::log2fileErr("【错误】重复调用触发事件", evtName);
        return 0;
    }
    auto found = data.find(evtName);
    if (found == data.end() || found->second.empty()) return 0;

    // Only the handlers present now run; the list is looked up again after every call because
    // a handler may have grown it (reallocating), erased it or reset the whole bus.
    auto n = static_cast<std::ptrdiff_t>(found->second.size());
    Dispatch d(*this, evtName);
    int32_t c = 0;
    for (std::ptrdiff_t i = 0; i < n; ++i) {
        auto it = data.find(evtName);
        if (it == data.end() || i >= static_cast<std::ptrdiff_t>(it->second.size())) break;
        const Rtn_int h = it->second[static_cast<size_t>(i)];
        int32_t r = 0;
        call_guarded([&r, &h] { r = h(); });
        ++c;
        if (d.gone) return c;
        if (r == 1 && !d.dropped) {
            it = data.find(evtName);
            // The entry is still the handler just called unless the list was changed behind the
            // dispatch's back; then nothing is removed rather than a stranger.
            if (it != data.end() && i < static_cast<std::ptrdiff_t>(it->second.size()) &&
                it->second[static_cast<size_t>(i)] == h) {
                it->second.erase(it->second.begin() + i);
                --i;
                --n;
            }
        }
        if (!contains(_evts_on, evtName)) break;
    }
    return c;
}

bool Bevent::stopEvent(int32_t evtName) {
    auto it = std::find(_evts_on.rbegin(), _evts_on.rend(), evtName);
    if (it == _evts_on.rend()) return false;
    _evts_on.erase(std::next(it).base());
    return true;
}

int32_t Bevent::size(int32_t evtName) const {
    auto it = data.find(evtName);
    return it == data.end() ? -1 : static_cast<int32_t>(it->second.size());
}

void Bevent::reset() {
    data.clear();
    _evts_on.clear();
    for (Dispatch* d = _dispatch; d; d = d->up) d->dropped = true;
}

}  // namespace dlaunch
