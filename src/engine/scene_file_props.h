#pragma once
// What the scene file reader (SceneFile) uses inside: the properties of one JSON object read by
// name and type, and the readers of the engine's own components. Failures throw
// std::runtime_error naming the property; the reader adds the file and the object.
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "engine/app.h"
#include "engine/color.h"
#include "engine/scene_object.h"
#include "engine/texture.h"
#include "engine/vec.h"

namespace dlaunch::engine::scene_file {

// The texture of a picture file named in the scene; throws when it cannot be read or decoded.
using PictureReader = std::function<std::shared_ptr<Texture>(const std::string& name)>;

// The keys of one JSON object; each getter leaves `out` alone when the key is absent.
class Props {
  public:
    // `j` must be a JSON object and outlive this.
    explicit Props(const nlohmann::json& j) : j_(j) {}

    // The value of `key`, marked as read; null when absent.
    const nlohmann::json* take(const char* key);
    const nlohmann::json& array(const char* key, bool required);
    void text(const char* key, std::string* out = nullptr);
    void get(const char* key, bool& out);
    void get(const char* key, float& out);
    void get(const char* key, int32_t& out);
    void get(const char* key, Vec2& out);
    // [x, y] keeps z; [x, y, z] sets it.
    void get(const char* key, Vec3& out);
    void get(const char* key, Color& out);
    // [x, y, width, height].
    void get(const char* key, Rect& out);
    // One of `names` (in the order of the enumeration's values).
    template <class E, size_t N>
    void choice(const char* key, E& out, const char* const (&names)[N]) {
        const nlohmann::json* v = take(key);
        if (!v) return;
        if (v->is_string())
            for (size_t i = 0; i < N; ++i)
                if (v->get<std::string>() == names[i]) {
                    out = static_cast<E>(i);
                    return;
                }
        std::string all;
        for (const char* n : names) all += std::string(all.empty() ? "" : ", ") + n;
        throw std::runtime_error(std::string("property '") + key + "' needs one of " + all);
    }
    // Throws naming the first key that no getter read.
    void check_all_read() const;

  private:
    const nlohmann::json& j_;
    std::vector<std::string> read_;
};

bool boolean(const nlohmann::json& v);
// The UiRect of `o` (added when missing) from a "rect" object.
void read_rect(SceneObject& o, const nlohmann::json& rect);
// Adds the engine component `type` to `o` with its properties; false, adding nothing, for a type
// the engine does not know.
bool read_engine_component(SceneObject& o, const std::string& type, const nlohmann::json& props,
                           const PictureReader& pictures);

}  // namespace dlaunch::engine::scene_file
