// E_api's engine helpers and bit operations.
#include <cmath>
#include <cstdint>
#include <exception>
#include <limits>
#include <memory>
#include <string>
#include <utility>

#include "config/e_ini.h"
#include "engine/asset_archive.h"
#include "engine/frame_loop.h"
#include "engine/managed_runtime.h"
#include "engine/resources.h"
#include "engine/texture.h"
#include "runtime/e_api.h"
#include "util/eutil.h"
#include "util/guarded_call.h"

namespace dlaunch {

std::shared_ptr<engine::Texture> E_api::loadTexture(const Bytes& bs) {
    std::shared_ptr<engine::Texture> made;
    call_guarded([&bs, &made] {
        auto t = engine::Texture::create(2, 2, false);
        t->aniso_level = 1;
        t->filter = engine::FilterMode::bilinear;
        t->wrap = engine::WrapMode::clamp;
        // The decoder's answer is not looked at: bytes it refuses leave the blank 2 x 2 texture,
        // which callers show as it is; only a raised failure makes the result null.
        t->load_image(bs);
        made = std::move(t);
    });
    return made;
}

void E_api::exitApp() {
    markHealthy();
    engine::FrameLoop::shared().request_quit();
}

void E_api::markHealthy() {
    // Once: the hook may drop itself.
    const Action hook = onHealthy;
    if (!hook) return;
    call_guarded(hook, "[markHealthy]");
}

void E_api::gc(bool collect) {
    engine::Resources::unload_unused(&E_api::_rgc);
    gc_complete = collect ? 1 : 2;
}

void E_api::_rgc() {
    const int32_t request = gc_complete;
    gc_complete = 0;
    if (request == 2) return;
    const bool timed = E_ini::log >= 2;
    const int64_t start = timed ? Eutil::getCurrentMS() : 0;
    engine::ManagedRuntime::collect();
    if (timed) Eutil::log2assert(true, "GC耗时", Eutil::getCurrentMS() - start);
}

std::shared_ptr<engine::Asset> E_api::loadResources(const std::string& path) {
    return engine::Resources::load(path);
}

void E_api::ab_mm(Bytes& b) {
    // The same XOR pass scrambles and descrambles; only an archive's first 64 bytes are touched.
    Eutil::mima(b, nullptr, b, 0, 64, 1);
}

std::shared_ptr<engine::AssetArchive> E_api::ab_mm_load(Bytes& b) {
    ab_mm(b);
    return engine::AssetArchive::load_from_memory(b);
}

std::string E_api::getFileName(const std::string& path) {
    std::string s = path.substr(0, path.rfind('?'));
    for (char& c : s)
        if (c == '\\') c = '/';
    const size_t slash = s.rfind('/');
    return slash == std::string::npos ? s : s.substr(slash + 1);
}

int32_t E_api::bits_rem(int32_t v, int32_t me) {
    // A mask only partly present in v removes nothing.
    return (v & me) == me ? (v & ~me) : v;
}

bool E_api::bits_has(int32_t v, int32_t me) {
    return (v & me) == me;
}

int32_t E_api::bits_pow(int32_t id) {
    if (id < 0) return 0;
    // Computed in single precision, as game code written against the float power expects: the
    // power saturates to the largest integer while it is finite (31..127) and becomes the
    // smallest once it overflows to infinity (128 on).
    const float p = std::ldexp(1.0f, id);
    if (std::isinf(p)) return std::numeric_limits<int32_t>::min();
    if (p >= 2147483648.0f) return std::numeric_limits<int32_t>::max();
    return static_cast<int32_t>(p);
}

int32_t E_api::bits_left(int32_t v, int32_t l) {
    // Through unsigned, so bits shifted past the sign bit are simply dropped.
    return static_cast<int32_t>(static_cast<uint32_t>(v) << (l & 31));
}

int32_t E_api::bits_right(int32_t v, int32_t r) {
    return v >> (r & 31);  // arithmetic: the sign bit is copied
}

}  // namespace dlaunch
