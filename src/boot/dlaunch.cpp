#include "boot/dlaunch.h"

#include <algorithm>
#include <exception>
#include <nlohmann/json.hpp>
#include <utility>

#include "boot/boot_settings.h"
#include "boot/boot_step.h"
#include "boot/extend_answer.h"
#include "boot/offline_start.h"
#include "boot/release_book.h"
#include "boot/release_health.h"
#include "boot/run_hybrid.h"
#include "boot/start_report.h"
#include "config/e_debug.h"
#include "config/e_ini.h"
#include "config/host_settings.h"
#include "engine/app.h"
#include "engine/console.h"
#include "engine/failure.h"
#include "engine/frame_loop.h"
#include "engine/managed_runtime.h"
#include "engine/math_util.h"
#include "engine/ui_button.h"
#include "net/c_www_data.h"
#include "net/sys_www.h"
#include "runtime/e_api.h"
#include "runtime/e_runtime.h"
#include "ui/eui_adapter.h"
#include "util/eutil.h"

namespace dlaunch {

namespace {
constexpr int32_t kLookupStaticPublic = 24;
constexpr int64_t kErrorPacingMs = 3000;

// Characters of a UTF-8 text: every byte that does not continue a sequence.
size_t code_points(const std::string& s) {
    // A Chinese character of three bytes counts once: its second and third bytes have the form
    // 10xxxxxx and are passed over.
    size_t n = 0;
    for (const char c : s)
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
    return n;
}

// What the loader started by `d` reports to: d's error window and progress bar while d is the
// live launch component (not once stopSplash has let it go, nor after it is gone), and its boot
// steps.
_run_hybrid::Reports loader_reports(Dlaunch& d) {
    const std::weak_ptr<engine::Component> self = d.weak();
    auto live = [self]() -> Dlaunch* {
        const std::shared_ptr<engine::Component> c = self.lock();
        if (!c || !c->alive() || Dlaunch::inst != c.get()) return nullptr;
        return Dlaunch::inst;
    };
    _run_hybrid::Reports r;
    r.error = [live](const std::optional<std::string>& msg, int32_t t) {
        if (Dlaunch* l = live()) l->setError2(msg, t);
    };
    r.progress = [live](float p) {
        if (Dlaunch* l = live()) l->setProgress2(p);
    };
    r.step = &Dlaunch::boot_step;
    // The loading tip says which way the start went: "txt_offline", "txt_deferred", "txt_ready".
    r.path = [live](const std::string& path) {
        const HostSettings::Key* k = HostSettings::find("txt_" + path);
        if (Dlaunch* l = live(); l && k)
            l->set_loadtip(E_ini::get_xml_str(std::string(k->name), std::string(k->default_value))
                               .value_or(""));
    };
    return r;
}
}  // namespace

Dlaunch* Dlaunch::inst = nullptr;

Dlaunch::Dlaunch() {
    // Retries of the remote query arrive as a delayed call by this name.
    register_method("get_extend", Method([this] {
                        boot_step("remote query", Action(this, &Dlaunch::get_extend));
                    }));
    register_method("offline_start", Method([this] {
                        boot_step("offline start", Action(this, &Dlaunch::offline_due));
                    }));
}

void Dlaunch::start() {
    if (inst) {
        engine::Console::error("都已经存在了，又调用了Start");
        return;
    }
    Eutil::log(">>>>程序启动中...");
    inst = this;
    object()->set_survive_scene_change();
    // Until the game runs, each step of the boot starts as soon as the one before it ends, not
    // a frame later: the boot goes at the network's pace.
    engine::FrameLoop::shared().set_early_frames(true);
    show_error_window(false);
    pMax = 0;
    update();  // snaps the bar to 0 whatever the scene gave it
    boot_step("start", Action(this, &Dlaunch::_launch));
    set_label("s/splash/prog/loadtip",
              E_ini::get_xml_str("txt_loadtip", "服务器加载中...").value_or(""));
}

void Dlaunch::on_destroy() {
    // A rejected second component must not clear the pointer to the live one, and after stopSplash
    // it is already null.
    if (inst == this) inst = nullptr;
    hybrid_.reset();
}

void Dlaunch::_launch() {
    if (engine::UiRect* st = stage.get()) {
        const engine::Rect r = st->rect();
        E_api::design_w = engine::round_to_int(r.width);
        E_api::design_h = engine::round_to_int(r.height);
    }
    E_api::init();
    E_ini::_init_game();
    start_report::begin();
    auto adapter = std::make_shared<EuiAdapter>();
    adapter->s = s.get();
    adapter->stage = stage.get();
    E_api::uiAdapter = adapter;
    adapter->update();
    get_extend();
}

void Dlaunch::update() {
    engine::UiRect* bar = prog.get();
    if (!bar) return;
    const float x = bar->local_scale.x;
    if (x < pMax) {
        // Below 0.99 the bar creeps by 0.001 a frame, about 500 frames from 0 to 0.5. Once
        // stopSplash has set the target to 1 it moves by half its width a second, so the rest from
        // 0.5 takes about one second whatever the frame rate.
        const float inc =
            pMax < 0.99f ? 0.001f
                         : static_cast<float>(engine::FrameLoop::shared().delta_seconds()) * 0.5f;
        const float b = x + inc;
        // Never past the target, so that a following frame finds the bar there and goes on to the
        // fade check below.
        bar->local_scale.x = b > pMax ? pMax : std::min(b, 1.0f);
        return;
    }
    bar->local_scale.x = pMax;
    if (pMax < 1) return;
    if (step < 0.01f) {
        step += 0.003f;  // four frames of delay before the fade
        return;
    }
    engine::UiAlphaGroup* group = cg.get();
    // Applied once and then cleared; otherwise each frame would set the alpha back and the fade
    // would not end.
    if (startAlpha > 0) {
        if (group) group->alpha = startAlpha;
        startAlpha = 0;
    }
    // A handler takes the place of the built-in fade: it is called on each further frame, and
    // fadeComplete is not called from here.
    if (onFade) {
        onFade();
        return;
    }
    if (!group) {
        fadeComplete();
        return;
    }
    // The fade speeds up. If step began at 0 it is 0.012 here at first, so an alpha of 1 goes to
    // 0.988, 0.971 and 0.949 in three frames; the step stops growing once it has reached 0.1.
    group->alpha -= step;
    if (step < 0.1f) step += 0.005f;
    if (group->alpha < 0.01f) fadeComplete();
}

void Dlaunch::fadeComplete() {
    // The panel goes first, while this component can still reach it through cg.
    if (engine::UiAlphaGroup* group = cg.get()) group->object()->destroy();
    destroy();
}

void Dlaunch::stopSplash(float alpha) {
    if (!inst) return;
    inst->startAlpha = alpha;
    // Set directly, since setProgress2 refuses anything above 0.9.
    inst->pMax = 1;
    // From here on loader reports, boot errors and further calls of stopSplash find no live
    // screen, while the component itself goes on fading in update.
    inst = nullptr;
}

void Dlaunch::setProgress2(float p) {
    if (static_cast<double>(p) > 0.9) return;
    // The bar does not step back. An equal value does get through and hides the error window, as a
    // report without a loss counts as a sign of life.
    if (p < pMax) return;
    pMax = p;
    show_error_window(false);
}

void Dlaunch::setError2(const std::optional<std::string>& msg, int32_t t) {
    if (next_time == 0) {
        next_time = E_api::timeNow + kErrorPacingMs;
        const std::string title = E_ini::get_xml_str("err_str_title", "提 示").value_or("");
        const std::string exit = E_ini::get_xml_str("err_btn_exit", "退 出").value_or("");
        const std::string wait = E_ini::get_xml_str("err_btn_wait", "继续等待").value_or("");
        err_str_net = E_ini::get_xml_str("err_str_net", err_str_net).value_or("");
        err_str_ver = E_ini::get_xml_str("err_str_ver", err_str_ver).value_or("");
        err_str_storage = E_ini::get_xml_str("err_str_storage", err_str_storage).value_or("");
        if (engine::SceneObject* win = error_window()) {
            auto label = [win](const char* path, const std::string& text) {
                if (engine::SceneObject* o = win->transform_find(path))
                    if (auto* l = o->get_component<engine::UiText>()) l->text = text;
            };
            label("board/head/title", title);
            label("board/btns/exit/Text", exit);
            label("board/btns/wait/Text", wait);
            if (engine::SceneObject* o = win->transform_find("board/btns/exit"))
                if (auto* b = o->get_component<engine::UiButton>())
                    b->add_listener(&E_api::exitApp);
            if (engine::SceneObject* o = win->transform_find("board/btns/wait"))
                if (auto* b = o->get_component<engine::UiButton>())
                    b->add_listener(engine::UiButton::Handler(this, &Dlaunch::on_wait));
        }
    }
    if (!msg) {
        show_error_window(false);
        if (engine::UiText* tip = err_txt_tip.get()) tip->text.clear();
        next_time = E_api::timeNow + kErrorPacingMs;
        return;
    }
    if (t == 0 && E_api::timeNow < next_time) return;  // a network error must persist 3 s
    next_time = E_api::timeNow + kErrorPacingMs;
    show_error_window(true);
    start_report::error_shown(t);
    start_report::allow_sending();
    if (engine::UiText* content = err_txt_content.get())
        content->text = t == 1 ? err_str_ver : t == 2 ? err_str_storage : err_str_net;
    if (engine::UiText* tip = err_txt_tip.get()) tip->text = *msg;
    if (engine::SceneObject* win = error_window())
        if (engine::SceneObject* w = win->transform_find("board/btns/wait")) w->set_active(t != 1);
}

void Dlaunch::on_wait() {
    // Hidden first: the call below may raise the storage error again, and hiding after it would
    // wipe that out.
    setError2(std::nullopt, 0);
    // A storage error shows again at once while the space is still short.
    if (hybrid_) hybrid_->storage_wait_pressed();
}

void Dlaunch::get_extend() {
    if (execState != 0) return;
    SysWWW* www = E_api::loader;
    if (!www) {
        Eutil::log2fileErr("[extend] no download manager (E_api::loader): the query is not sent");
        return;
    }
    if (_reqtime == 0) {
        query_started_ms_ = Eutil::getCurrentMS();
        if (const int64_t ms = offline_start::after_ms())
            invoke("offline_start", static_cast<double>(ms) / 1000.0);
    }
    boot_step::set(boot_step::Step::query);
    ++_reqtime;
    execState = 1;
    std::string url = E_ini::get_extend_url() + "&__v=" + std::to_string(E_api::timeNow);
    Eutil::log2assert(E_ini::log > 0 && _reqtime % 10 == 0, _reqtime, "[req]", url);
    // The query may outlive this component; its answer is then dropped.
    const std::weak_ptr<engine::Component> self = weak();
    C_wwwreq* r = www->load(url, Fn_www_getData([self, url](C_wwwData& e) {
                                if (auto c = self.lock(); c && c->alive())
                                    boot_step("remote answer", Action([&c, &e, &url] {
                                                  static_cast<Dlaunch&>(*c).get_extend_end(e, url);
                                              }));
                            }));
    r->maxBytes = boot_settings::max_answer_bytes();
}

void Dlaunch::get_extend_later() {
    const int64_t ms = query_retry_.next_ms(boot_settings::retry_cap_ms());
    invoke("get_extend", static_cast<double>(ms) / 1000.0);
}

void Dlaunch::get_extend_end(C_wwwData& e, const std::string& url) {
    // An answer after the boot went on without it (the offline start).
    if (!e.isComplete || execState == 999) return;
    execState = 2;
    if (e.rawData) {
        const std::string text(e.rawData->begin(), e.rawData->end());
        Eutil::log2assert(E_ini::log > 0 && _reqtime % 10 == 0, _reqtime, "[rep]", url);
        E_ini::sd_api_extend_data = text;
        ExtendAnswer answer;
        try {
            answer = parse_extend_answer(text);
        } catch (const std::exception& x) {
            Eutil::log2assert(true, x);
            execState = 0;
            get_extend_later();
            setError2("data error,retry：" + std::to_string(_reqtime), 0);
            return;
        }
        // An answer that was read, with nothing in it for us: retrying would only fetch the
        // same answer again.
        if (!answer.data_type.empty())
            Eutil::log2assert(true, "[extend] \"data\" is a", answer.data_type,
                              "and not an object: the answer has no members");
        E_ini::sd_api_extend_data_json = std::make_shared<nlohmann::json>(std::move(answer.data));
        std::string r;
        E_ini::get_extend_str("rpath_new", r);
        if (code_points(r) > 2)
            E_ini::cdn = r;  // env_complete adds the trailing "/"
        else
            Eutil::log2assert(E_ini::log > 0, "[extend]cdn返回的" + r + "路径需要是完整的域名");
        const std::pair<const char*, const char*> pictures[] = {{"img_splash", "splash"},
                                                                {"img_logo", "img_logo"},
                                                                {"img_login", "img_login"},
                                                                {"img_load", "img_load"}};
        for (const auto& [member, key] : pictures) {
            std::string v;
            if (E_ini::get_extend_str(member, v)) E_ini::set_dict(key, v);
        }
        std::string v;
        if (E_ini::get_extend_str("verify", v)) E_ini::verify = v == "1";
        Eutil::log2assert(E_ini::log > 0, E_ini::verify, text);
    } else if (E_debug::get_str("local", "") != "true") {
        execState = 0;
        get_extend_later();
        setError2("net error,retry：" + std::to_string(_reqtime), 0);
        Eutil::log2fileErr(_reqtime % 10 == 0, e.err_msg, e.errcode, "load err =>", url);
        return;
    }
    extend_ready();
}

void Dlaunch::offline_due() {
    if (hybrid_ && hybrid_->has_release()) return;
    const std::string failure = !hybrid_                          ? "the remote query has no answer"
                                : hybrid_->last_failure().empty() ? "no answer yet"
                                                                  : hybrid_->last_failure();
    const std::string reason = "no verified manifest within " +
                               std::to_string(offline_start::after_ms() / 1000) + " s: " + failure;
    std::string why;
    if (hybrid_) {
        if (!hybrid_->offline_start(reason, why))
            Eutil::log2fileWarn("[hybrid] no offline start:", why);
        return;
    }
    auto h = std::make_shared<_run_hybrid>();
    if (!h->offline_start(reason, why)) {
        Eutil::log2fileWarn("[hybrid] no offline start:", why);
        return;
    }
    setError2(std::nullopt, 0);
    extend_ready(std::move(h));
}

void Dlaunch::extend_ready(std::shared_ptr<_run_hybrid> offline) {
    execState = 999;
    query_ms_ = Eutil::getCurrentMS() - query_started_ms_;
    boot_step::set(boot_step::Step::manifest);
    E_ini::env_complete();
    hybrid_ = offline ? std::move(offline) : std::make_shared<_run_hybrid>();
    hybrid_->start(loader_reports(*this), Action([this] {
                       boot_step("game entry", Action(this, &Dlaunch::call_hotfix));
                   }));
}

void Dlaunch::call_hotfix() {
    using engine::ManagedRuntime;
    const std::vector<const engine::Assembly*> loaded = ManagedRuntime::assemblies();
    const engine::Assembly* game = nullptr;
    for (auto it = loaded.rbegin(); it != loaded.rend(); ++it)
        if ((*it)->name() == "Assembly-CSharp") {
            game = *it;
            break;
        }
    const engine::Type* main = game ? game->get_type("Main") : nullptr;
    if (!main) {
        Eutil::log2fileErr(game, "找不到启动类Main");
        setError2("can not found Main class! ", 1);
        return;
    }
    const engine::Method* entry = main->get_method("startGameHotFix", kLookupStaticPublic);
    if (!entry) {
        setError2("can not found function!", 1);
        return;
    }
    // Before the entry point: a game that crashes in it still leaves its boot's record.
    if (hybrid_) Eutil::log2file(hybrid_->summary_record(query_ms_));
    start_report::entering();
    entry->invoke();
    boot_step::set(boot_step::Step::game);
    engine::FrameLoop::shared().set_early_frames(false);
    if (hybrid_) hybrid_->entry_returned();
    watch_release_health();
    start_report::allow_sending();
    if (E_ini::log > 0)
        Eutil::log2assert(true, E_ini::autoId, "热更逻辑处理完成,1耗时", Eutil::profile_end(),
                          engine::to_string(engine::App::reachability()));
    if (E_api::runtime) E_api::runtime->isLaunch = true;
}

void Dlaunch::boot_step(const char* step, const Action& f) {
    std::string what;
    try {
        f();
        return;
    } catch (const std::exception& e) {
        what = e.what();
        Eutil::log2fileErr("[boot]", step, "failed:", e);
    } catch (...) {
        what = engine::describe_current_exception();
        Eutil::log2fileErr("[boot]", step, "failed:", std::current_exception());
    }
    // Once the release's modules load, a step that fails is a start known to have failed.
    ReleaseBook::fail_start();
    if (inst) inst->setError2(std::string(step) + ": " + what, 1);
}

void Dlaunch::show_error_window(bool show) {
    if (engine::SceneObject* win = error_window()) win->set_active(show);
}

void Dlaunch::set_loadtip(const std::string& text) {
    if (!text.empty()) set_label("s/splash/prog/loadtip", text);
}

void Dlaunch::set_label(const char* path, const std::string& text) {
    if (!object()) return;
    if (engine::SceneObject* o = object()->transform_find(path))
        if (auto* l = o->get_component<engine::UiText>()) l->text = text;
}

}  // namespace dlaunch
