#pragma once
// E_api: the static service facade, the boundary to the downloaded game. Its operations are
// defined by theme: e_api.cpp (fields, initialisation, the global bus forwards), e_api_init.cpp
// (start-up), e_api_settings.cpp (typed lookups and conversions), e_api_helpers.cpp (engine
// helpers and bit operations), e_api_layout.cpp (fitting UI rectangles to the design size).
// Reaches upward: uiAdapter is ui/'s EuiAdapter and loader is net/'s SysWWW (forward-declared,
// held by pointer). Main thread only.
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "engine/export.h"
#include "engine/scene_object.h"
#include "util/bytes.h"
#include "util/callbacks.h"

namespace dlaunch {

namespace engine {
struct Asset;
class AssetArchive;
class Texture;
class UiRect;
}  // namespace engine

class Bevent;
class E_runtime;
class EuiAdapter;
class SysWWW;

class DLAUNCH_EXPORT E_api {
  public:
    // ---- Fields ----------------------------------------------------------------------------

    // Event number on eventG that signals that initialisation is complete.
    static constexpr int32_t const_init = 1;
    static std::string version;
    static int32_t design_w;
    static int32_t design_h;
    // Created by the launch screen after init; stepped every frame by the frame host.
    static std::shared_ptr<EuiAdapter> uiAdapter;
    static int64_t timeStart;
    // The frame clock: stamped once at the start of every frame.
    static int64_t timeNow;
    // Shown by remote image views when a picture cannot be loaded; the game may replace it.
    static std::shared_ptr<engine::Texture> tex_err;
    // The global event bus, created by init.
    static std::shared_ptr<Bevent> eventG;
    // The game's own failure handler; never called by the system.
    static engine::Delegate<void(const std::exception_ptr&)> catchException;
    // The game's per-frame hook; its failures are caught and logged every frame.
    static Action onUpdate;
    // The download manager on the host object; owned by that object, set by init.
    static SysWWW* loader;
    // Replaces the default sizing of remote images when set.
    static engine::Delegate<void(engine::UiRect* rt, int32_t t)> update_size;
    // The frame host on the host object; owned by that object, set by init.
    static E_runtime* runtime;
    // Turns the bytes of a named file into the bytes the caller stores (default: a copy for
    // asset archives and files without an extension, the same array otherwise).
    static Fn_bytes getSaveBytes;

    // ---- Start-up and initialisation ------------------------------------------------------

    // Starts the service layer once; later calls return at once. A storage root that cannot be
    // created throws engine::FileError naming it; a log that cannot rotate and a debug override
    // file that cannot be read are error records, and the start goes on.
    static void init();
    // Runs cb now when initialisation is complete, else registers it on event const_init.
    // Only after init.
    static void try_init(const Rtn_int& cb);
    // Marks initialisation complete and runs the waiting callbacks; true only for the call that
    // made the change.
    static bool _initComplete();
    // A new callback bound to the asynchronous file write of the copy queue.
    static Plugin_writeBytesAsync file_writeBytesAsync();

    // ---- The global bus --------------------------------------------------------------------

    static bool event_add(int32_t evtName, const Rtn_int& cb);
    static bool event_rem(int32_t evtName, const Rtn_int& cb);
    static int32_t event_clear(int32_t evtName);
    static void event_clearAll();
    static void event_call(int32_t evtName);

    // ---- Typed lookups and conversions (never throw for a bad value: log and default) ------

    using Dict = std::map<std::string, std::string>;
    static std::string get_str(const std::string& k, const std::string& def, const Dict& d);
    static int32_t get_int(const std::string& k, int32_t def, const Dict& d);
    static float get_float(const std::string& k, float def, const Dict& d);
    static bool get_bool(const std::string& k, bool def, const Dict& d);
    static bool to_bool(const std::string& v);
    static int32_t to_int(const std::optional<std::string>& v, int32_t def);
    static float to_float(const std::optional<std::string>& v, float def);

    // ---- Engine helpers --------------------------------------------------------------------

    // The component T on g, added when g has none.
    template <class T>
    static T* instScript(engine::SceneObject* g) {
        return g->get_or_add_component<T>();
    }
    // A new texture decoded from the image file bs. Bytes the decoder cannot read leave it the
    // blank 2 x 2 texture it starts as; null (with an error record) only when making it fails.
    static std::shared_ptr<engine::Texture> loadTexture(const Bytes& bs);
    // Asks the frame loop to quit; a start of the game that asks is a healthy one (markHealthy).
    static void exitApp();
    // The game says it runs well: the release it was loaded from becomes the device's last good
    // release, the one a crash loop of a later release falls back to. Calls onHealthy, which the
    // boot sets while a started game's health is still open.
    static void markHealthy();
    static Action onHealthy;
    // Releases the built-in resources nothing else holds, asynchronously; with collect, a full
    // collection follows when the release completes, timed in a record when E_ini::log >= 2.
    // Overlapping calls share the one pending mark (see _rgc).
    static void gc(bool collect);
    // The built-in resource at path (engine::Resources), or null.
    static std::shared_ptr<engine::Asset> loadResources(const std::string& path);
    // Sets the alpha hit-test threshold of g's UI image to 0.01; nothing without an image.
    static void setHitAlpha(engine::SceneObject* g);
    // Scrambles or descrambles the first 64 bytes of b in place with the global key; throws
    // std::out_of_range for fewer than 64 bytes (after changing the bytes before the end).
    static void ab_mm(Bytes& b);
    // ab_mm(b), then the asset archive in b; null when the bytes are not one (such as an archive
    // scrambled with another key). b is left descrambled. std::out_of_range as ab_mm.
    static std::shared_ptr<engine::AssetArchive> ab_mm_load(Bytes& b);
    static std::string getFileName(const std::string& path);

    static int32_t bits_rem(int32_t v, int32_t me);
    static bool bits_has(int32_t v, int32_t me);
    static int32_t bits_pow(int32_t id);
    static int32_t bits_left(int32_t v, int32_t l);
    static int32_t bits_right(int32_t v, int32_t r);
    static int32_t bits_and(int32_t a, int32_t b) { return a & b; }
    static int32_t bits_or(int32_t a, int32_t b) { return a | b; }
    static int32_t bits_xor(int32_t a, int32_t b) { return a ^ b; }
    static int32_t bits_not(int32_t v) { return ~v; }

    // ---- Layout ------------------------------------------------------------------------------

    static void ui_fullScreen(engine::SceneObject* tr);
    static bool ui_fullScreen_match(engine::SceneObject* tr);
    static bool ui_fullScreen_match2(engine::SceneObject* tr, int32_t t);
    static bool ui_size_adapter(engine::UiRect* rt, int32_t t, int32_t setw, int32_t seth);

  private:
    // 0 not started, 1 started, 2 initialisation complete.
    static int32_t _state;
    // The pending memory-release request: 0 none, 1 release then collect, 2 release only.
    static int32_t gc_complete;
    // The completion of gc's release: consumes the mark and collects unless it was 2, so a
    // completion that finds the mark consumed by an earlier one collects as well.
    static void _rgc();
};

}  // namespace dlaunch
