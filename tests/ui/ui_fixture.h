#pragma once
// A launch-scene stand-in: a root stage rectangle carrying the canvas scaler (reference 720 x
// 1280, not fitted to the screen, so tests size the stage by hand) and the content panel "s"
// below it, with an adapter over both. The facades' fields start from their defaults.
#include <memory>

#include "config/e_ini.h"
#include "engine/scene.h"
#include "engine/ui_canvas_scaler.h"
#include "engine/ui_rect.h"
#include "runtime/e_api.h"
#include "support/test_env.h"
#include "ui/eui_adapter.h"

namespace dlaunch::test {

class UiSceneTest : public TestEnv {
  protected:
    void SetUp() override {
        TestEnv::SetUp();
        E_api::timeNow = 0;
        E_api::design_w = 720;
        E_api::design_h = 1280;
        E_ini::isIOS = false;
        E_ini::log = 0;

        engine::SceneObject* st = scene_.create("stage");
        stage_ = st->add_component<engine::UiRect>();
        scaler_ = st->add_component<engine::UiCanvasScaler>();
        scaler_->fit_root_to_screen = false;
        scaler_->reference_resolution = {720, 1280};
        scaler_->match_width_or_height = 0.5f;  // neither shape's setting
        panel_ = st->add_child("s")->add_component<engine::UiRect>();
        panel_->size_delta = {100, 100};
        adapter_ = std::make_shared<EuiAdapter>();
        adapter_->s = panel_;
        adapter_->stage = stage_;
    }
    void TearDown() override {
        E_api::uiAdapter.reset();
        TestEnv::TearDown();
    }

    void stage_size(float w, float h) { stage_->size_delta = {w, h}; }

    engine::Scene scene_;
    engine::UiRect* stage_ = nullptr;
    engine::UiCanvasScaler* scaler_ = nullptr;
    engine::UiRect* panel_ = nullptr;
    std::shared_ptr<EuiAdapter> adapter_;
};

}  // namespace dlaunch::test
