#pragma once
// Scene files: object trees described in JSON and built into a scene.
//
//   {"objects": [OBJECT, ...]}
//   OBJECT    {"name": TEXT, "active": BOOL, "rect": RECT, "components": [COMPONENT, ...],
//              "children": [OBJECT, ...]}                        only "name" is required
//   RECT      the fields of UiRect: "anchor_min", "anchor_max", "pivot", "size_delta",
//             "anchored_position" ([x, y]) and "local_scale" ([x, y] or [x, y, z])
//   COMPONENT {"type": TYPE, PROPERTY: VALUE, ...}
//
// The engine's types are UiImage, UiRawImage, UiText, UiButton, UiAlphaGroup and UiCanvasScaler;
// their properties are named after their fields (UiImage's type is "image_type"). Colours are
// "#rrggbb" or "#rrggbbaa"; a picture (UiImage "sprite", UiRawImage "texture") is a file name
// handed to the caller's reader. Any other type goes to the caller's custom reader, after every
// object of the file exists, so it can refer to objects by path. A key that nothing reads is an
// error: a misspelt property is reported rather than ignored. The file is read with read_json, so
// JSON nested deeper than 64 levels (objects more than 31 deep) is refused as not JSON. Main
// thread only.
#include <cstdint>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "engine/export.h"
#include "engine/scene.h"
#include "engine/scene_object.h"

namespace dlaunch::engine {

// "Failed to load scene 'FILE': object 'a/b': WHAT".
class DLAUNCH_EXPORT SceneFileError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

class DLAUNCH_EXPORT SceneFile {
  public:
    // One component of a type the engine does not know, handed to the custom reader.
    class Custom {
      public:
        Custom(SceneObject& object, const nlohmann::json& properties,
               const std::vector<SceneObject*>& roots);

        SceneObject& object() const { return object_; }
        // The object that property `key` names: a path of child names below this object
        // ("a/b"), "." for the object itself, or "/root/a" from a root of the file. Throws when
        // the property is missing, is not a text, or names no object.
        SceneObject& find(const char* key);
        // The T on the object that `key` names; throws when there is none.
        template <class T>
        T& component(const char* key, const char* type_name) {
            SceneObject& o = find(key);
            T* c = o.get_component<T>();
            if (!c)
                throw std::runtime_error(std::string("property '") + key + "': '" + o.path() +
                                         "' has no " + type_name);
            return *c;
        }
        // Throws naming the first property that no call above read.
        void check_all_read() const;

      private:
        SceneObject& object_;
        const nlohmann::json& properties_;
        const std::vector<SceneObject*>& roots_;
        std::vector<std::string> read_;
    };

    // The bytes of a file the scene names (a picture), relative to the scene file; throws a
    // std::exception naming it when it cannot be read.
    using ReadFile = std::function<std::vector<uint8_t>(const std::string& name)>;
    // Adds the component of `type` to c.object(); throws for a type it does not know.
    using CustomReader = std::function<void(const std::string& type, Custom& c)>;

    // Builds the objects of the scene file `text` (named `file` in errors) as new roots of
    // `scene` and returns them in file order. Throws SceneFileError naming the file and the
    // object; the scene then keeps none of the file's objects.
    static std::vector<SceneObject*> load(Scene& scene, std::string_view text,
                                          const std::string& file, const ReadFile& read,
                                          const CustomReader& custom = {});
};

}  // namespace dlaunch::engine
