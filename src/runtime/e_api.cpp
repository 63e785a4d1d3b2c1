/*
 * Defines the facade's static state and forwards the global bus operations to eventG. Callbacks
 * waiting for initialisation sit on that same bus until _state moves from 1 to 2. eventG stays
 * null until init creates it, so init must come before the forwards.
 */
#include "runtime/e_api.h"

#include "runtime/bevent.h"

namespace dlaunch {

std::string E_api::version = "2.2.870";
int32_t E_api::design_w = 720;
int32_t E_api::design_h = 1280;
std::shared_ptr<EuiAdapter> E_api::uiAdapter;
int64_t E_api::timeStart = 0;
int64_t E_api::timeNow = 0;
std::shared_ptr<engine::Texture> E_api::tex_err;
std::shared_ptr<Bevent> E_api::eventG;
engine::Delegate<void(const std::exception_ptr&)> E_api::catchException;
Action E_api::onUpdate;
Action E_api::onHealthy;
SysWWW* E_api::loader = nullptr;
engine::Delegate<void(engine::UiRect*, int32_t)> E_api::update_size;
E_runtime* E_api::runtime = nullptr;
int32_t E_api::_state = 0;
int32_t E_api::gc_complete = 0;

void E_api::try_init(const Rtn_int& cb) {
    if (_state >= 2) {
        cb();
        return;
    }
    // An equal callback already waiting is refused, so it runs once.
    eventG->add(const_init, cb);
}

bool E_api::_initComplete() {
    const int32_t old = _state;
    if (old == 1) {
        // Set first, so a callback that calls try_init runs its argument at once.
        _state = 2;
        eventG->call(const_init);
    }
    return old == 1;
}

bool E_api::event_add(int32_t evtName, const Rtn_int& cb) {
    return eventG->add(evtName, cb);
}
bool E_api::event_rem(int32_t evtName, const Rtn_int& cb) {
    return eventG->rem(evtName, cb);
}
int32_t E_api::event_clear(int32_t evtName) {
    return eventG->clear(evtName);
}
void E_api::event_clearAll() {
    // Also drops callbacks still waiting on const_init; a later _initComplete still returns true
    // but calls none of them.
    eventG->reset();
}
void E_api::event_call(int32_t evtName) {
    eventG->call(evtName);
}

}  // namespace dlaunch
