#pragma once
// Dlaunch: the launch-screen component and the entry of the system's own logic. When it starts
// it records the design size, starts the service layer, reads the host settings, creates the
// safe-area adapter and sends the remote environment query (and, offline_after_s later, asks
// for the offline start when no verified manifest has come); while the boot runs it shows a
// creeping progress bar and an error window, and when the game calls stopSplash it fills the
// bar, fades the launch screen out and destroys it. The UI references are set by whoever builds
// the launch scene (LaunchScene). Main thread only.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "boot/query_retry.h"
#include "engine/component.h"
#include "engine/export.h"
#include "engine/ref.h"
#include "engine/scene_object.h"
#include "engine/ui_alpha_group.h"
#include "engine/ui_rect.h"
#include "engine/ui_text.h"
#include "util/callbacks.h"

namespace dlaunch {

class C_wwwData;
class _run_hybrid;

class DLAUNCH_EXPORT Dlaunch : public engine::Component {
  public:
    Dlaunch();

    // The live launch component: set when one starts, cleared by stopSplash.
    static Dlaunch* inst;

    // The stage; its size is the design size of the game's UI.
    engine::Ref<engine::UiRect> stage;
    // The panel that the safe-area adapter moves and resizes.
    engine::Ref<engine::UiRect> s;
    // Fades the whole launch screen; its object is destroyed at the end.
    engine::Ref<engine::UiAlphaGroup> cg;
    // The progress bar: its horizontal scale is the displayed progress, 0 to 1.
    engine::Ref<engine::UiRect> prog;
    // The error window; hidden at start.
    std::weak_ptr<engine::SceneObject> errWin;
    // When set by the game, replaces the built-in fade; the game then calls fadeComplete.
    Action onFade;
    float startAlpha = 0;
    // The target progress the bar creeps towards.
    float pMax = 0.2f;
    // The delay counter before the fade, then the alpha taken off per frame.
    float step = 0;
    // Throttle time of the error window (frame-clock ms); 0 until the window is set up.
    int64_t next_time = 0;
    std::string err_str_net = "江湖路远，连接受阻。请少侠稍作休息，等待片刻后再试。";
    std::string err_str_ver =
        "江湖事件发生重大变革，大侠当前版本过旧，请安装最新游戏包，以续侠缘。";
    std::string err_str_storage = "存储空间不足，请清理手机存储后点击继续等待。";
    engine::Ref<engine::UiText> err_txt_tip;
    engine::Ref<engine::UiText> err_txt_content;
    // Remote environment queries sent, and the query's state.
    int32_t _reqtime = 0;
    int32_t execState = 0;

    // The game is ready: fill the bar, then fade. Nothing without a live instance.
    static void stopSplash(float alpha);
    // Destroys the visual launch screen and this component; the object carrying it stays.
    void fadeComplete();
    // Raises the target progress (never above 0.9, never backwards) and hides the error window.
    void setProgress2(float prog);
    void setError(const std::string& msg) { setError2(msg, 0); }
    // t 0: a network-type error, shown only while it persists 3 s; 1: a version-type error,
    // shown at once without the wait button; 2: the storage is too full, shown at once with the
    // storage explanation and the wait button; other values: shown at once. An absent msg hides
    // the window.
    void setError2(const std::optional<std::string>& msg, int32_t t);
    void on_wait();
    void _launch();
    // Sends the remote environment query unless one is under way or the environment is
    // complete; also called by name after a failure: 1 s after each of the first three, then
    // after a capped exponential backoff with jitter. On an answer that can be read (or a
    // failure with the debug override "local" = "true") it completes the environment and starts
    // the hot-update loader, which this component keeps until it is destroyed.
    void get_extend();
    // Finds Main.startGameHotFix in the last loaded "Assembly-CSharp" and calls it.
    void call_hotfix();
    // Runs one step of the boot (`step` names it). A failure escaping it is an error record and
    // the version error window on the live launch component, so a boot never stops silently
    // behind a frozen screen.
    static void boot_step(const char* step, const Action& f);
    // Replaces the launch screen's loading tip (an empty text changes nothing).
    void set_loadtip(const std::string& text);

  protected:
    // The start routine.
    void start() override;
    // The progress bar and the fade.
    void update() override;
    void on_destroy() override;

  private:
    // The answer handler of the query sent to `url`.
    void get_extend_end(C_wwwData& e, const std::string& url);
    // The environment is applied: complete it and start the loader (`offline`, when given,
    // one prepared for the offline start).
    void extend_ready(std::shared_ptr<_run_hybrid> offline = nullptr);
    // offline_after_s since the first query: the good release boots from the cache when no
    // verified manifest has come (boot/offline_start.h).
    void offline_due();
    engine::SceneObject* error_window() const { return errWin.lock().get(); }
    void show_error_window(bool show);
    void set_label(const char* path, const std::string& text);
    // Schedules the next query after a failed one.
    void get_extend_later();

    std::shared_ptr<_run_hybrid> hybrid_;
    // When the first query went out, and how long the query took until it was answered.
    int64_t query_started_ms_ = 0;
    int64_t query_ms_ = 0;
    // The pauses between failed queries.
    QueryRetry query_retry_;
};

}  // namespace dlaunch
