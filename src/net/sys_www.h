#pragma once
// SysWWW: the download manager, a component on the persistent object "__runtime", reached as
// E_api::loader. Owned by that object. So far only the component itself: start-up adds it and it
// does nothing per frame; requests, transfers and their records come with the manager's logic.
// Main thread only.
#include "engine/component.h"

namespace dlaunch {

class SysWWW : public engine::Component {
  public:
    SysWWW() = default;
    // Out of line, so the type's identity lives in the library that game modules link against.
    ~SysWWW() override;
};

}  // namespace dlaunch
