/*
 * Runs each frame in a fixed order, clock, tasks, adapter, game hook, so that the later steps work
 * from the time stamped for this frame.
 */
#include "runtime/e_runtime.h"

#include "engine/failure.h"
#include "engine/scene_object.h"
#include "runtime/e_api.h"
#include "runtime/e_task.h"
#include "ui/eui_adapter.h"
#include "util/eutil.h"

namespace dlaunch {

E_runtime::~E_runtime() = default;

void E_runtime::update() {
    // The one clock reading of the frame; everything that paces reads timeNow instead.
    E_api::timeNow = Eutil::getCurrentMS();
    E_task::update();
    if (E_api::uiAdapter) E_api::uiAdapter->update();
    if (E_api::onUpdate) {
        try {
            E_api::onUpdate();
        } catch (...) {
            engine::report_current_exception("E_api::onUpdate, called by " + describe());
        }
    }
}

void E_runtime::on_destroy() {
    Eutil::log2fileErr(object()->name(), "OnDestroy,程序退出，本次运行",
                       Eutil::getCurrentMS() - E_api::timeStart, "ms");
    // Only the host currently published clears the pointer, so destroying another instance leaves
    // the live one reachable.
    if (E_api::runtime == this) E_api::runtime = nullptr;
}

}  // namespace dlaunch
