#pragma once
// The one way a callback's failure is kept from its caller: logged, never passed on.
#include <exception>
#include <utility>

#include "util/eutil.h"

namespace dlaunch {

// Calls f(); a failure becomes one error record of the tag values followed by the failure.
// Tags are taken by reference, so an lvalue is read as it is when the failure is recorded.
// True when f returned.
template <class F, class... Tag>
bool call_guarded(F&& f, const Tag&... tag) {
    try {
        std::forward<F>(f)();
        return true;
    } catch (const std::exception& e) {
        Eutil::log2fileErr(tag..., e);
    } catch (...) {
        Eutil::log2fileErr(tag..., std::current_exception());
    }
    return false;
}

}  // namespace dlaunch
