#include "runtime/e_task.h"

#include <algorithm>
#include <exception>

#include "util/eutil.h"
#include "util/guarded_call.h"

namespace dlaunch {

std::vector<Action> E_task::_update;
std::vector<Action> E_task::_later;
std::vector<Action> E_task::_frame;
std::vector<Action> E_task::_tmp;
bool E_task::_running = false;

namespace {

bool add_to(std::vector<Action>& list, const Action& cb) {
    if (!cb || std::find(list.begin(), list.end(), cb) != list.end()) return false;
    list.push_back(cb);
    return true;
}

bool rem_from(std::vector<Action>& list, const Action& cb) {
    auto it = std::find(list.begin(), list.end(), cb);
    if (it == list.end()) return false;
    list.erase(it);
    return true;
}

// Keeps a pass from being entered again from one of its actions, also when a log write throws.
class PassGuard {
  public:
    explicit PassGuard(bool& running) : running_(running) { running_ = true; }
    ~PassGuard() { running_ = false; }
    PassGuard(const PassGuard&) = delete;
    PassGuard& operator=(const PassGuard&) = delete;

  private:
    bool& running_;
};

}  // namespace

bool E_task::addUpdate(const Action& cb) {
    return add_to(_update, cb);
}
bool E_task::remUpdate(const Action& cb) {
    return rem_from(_update, cb);
}
bool E_task::addLater(const Action& cb) {
    return add_to(_later, cb);
}
bool E_task::remLater(const Action& cb) {
    return rem_from(_later, cb);
}
bool E_task::addFrame(const Action& cb) {
    return add_to(_frame, cb);
}
bool E_task::remFrame(const Action& cb) {
    return rem_from(_frame, cb);
}

void E_task::copy(const std::vector<Action>& src, std::vector<Action>& dst) {
    dst.clear();
    for (size_t i = src.size(); i-- > 0;) dst.push_back(src[i]);
}

// Walks _tmp from its last element to its first, which is the order of addition; then lets the
// snapshot go so that it keeps no callable alive until the next pass.
template <class... Tag>
void E_task::run_snapshot(const Tag&... tag) {
    for (size_t i = _tmp.size(); i-- > 0;) call_guarded(_tmp[i], tag...);
    _tmp.clear();
}

void E_task::update() {
    if (_running) {
        Eutil::log2fileErr("E_task.update called from a task action; ignored");
        return;
    }
    PassGuard guard(_running);

    if (!_frame.empty()) {
        std::rotate(_frame.begin(), _frame.begin() + 1, _frame.end());
        // A copy: the action may add or remove frame actions, moving the list.
        const Action cb = _frame.back();
        call_guarded(cb, "[E_task.frame]");
    }

    copy(_update, _tmp);
    run_snapshot("[E_task.update]");

    copy(_later, _tmp);
    _later.clear();
    run_snapshot("[E_task.later]");
}

void E_task::exit() {
    if (_running) {
        Eutil::log2fileErr("E_task.exit called from a task action; ignored");
        return;
    }
    PassGuard guard(_running);
    _update.clear();
    _frame.clear();
    copy(_later, _tmp);
    _later.clear();
    run_snapshot();
}

}  // namespace dlaunch
