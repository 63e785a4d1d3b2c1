#pragma once
// A private scene, main queue and frame loop per test, and a component that records what the
// engine calls on it, so tests assert on one ordered log.
#include <functional>
#include <string>
#include <vector>

#include "engine/component.h"
#include "engine/frame_loop.h"
#include "engine/main_queue.h"
#include "engine/scene.h"
#include "engine/scene_object.h"
#include "support/test_env.h"

namespace dlaunch::engine {

using Log = std::vector<std::string>;

class Recorder : public Component {
  public:
    Recorder(Log& log, std::string tag) : log_(log), tag_(std::move(tag)) {}
    // Optional extra work, run after the entry is logged.
    std::function<void(Recorder&)> on_start, on_update, on_destroyed;

    const std::string& tag() const { return tag_; }

  protected:
    void start() override { call("start", on_start); }
    void update() override { call("update", on_update); }
    void on_destroy() override {
        // Still attached during the notice.
        log_.push_back("destroy " + tag_ + (object() ? "" : " (detached)"));
        if (on_destroyed) on_destroyed(*this);
    }

  private:
    void call(const char* what, const std::function<void(Recorder&)>& extra) {
        log_.push_back(std::string(what) + " " + tag_);
        if (extra) extra(*this);
    }
    Log& log_;
    std::string tag_;
};

class EngineTest : public test::TestEnv {
  protected:
    Recorder* add(SceneObject* o, const std::string& tag) {
        return o->add_component<Recorder>(log_, tag);
    }
    // Runs one frame and returns what it logged.
    Log frame() {
        log_.clear();
        loop_.frame();
        return log_;
    }
    std::vector<std::string> exceptions() const { return console_->texts(LogKind::exception); }

    Log log_;
    Scene scene_;
    MainQueue queue_;
    FrameLoop loop_{scene_, queue_};
};

}  // namespace dlaunch::engine
