/*
 * Builds a tree of scene objects from JSON text in two passes. The first creates every object with
 * its rect and engine components, and notes the components of other types; the second hands those
 * to the caller's reader, which can then refer to any object of the file. Errors gain context on
 * their way up, from property to component type to object path to file name. If either pass
 * throws, the roots made so far are destroyed before the exception goes on.
 */
#include "engine/scene_file.h"

#include <algorithm>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <utility>

#include "engine/json_reader.h"
#include "engine/scene_file_props.h"
#include "engine/texture.h"

namespace dlaunch::engine {

namespace {

using nlohmann::json;

// Serves a single load: the lists fill up as it runs, and the file name and both readers are
// references to the caller's arguments, so it must not outlive that call.
class Loader {
  public:
    Loader(Scene& scene, const std::string& file, const SceneFile::ReadFile& read,
           const SceneFile::CustomReader& custom)
        : scene_(scene), file_(file), read_(read), custom_(custom) {}

    std::vector<SceneObject*> load(std::string_view text) {
        // Declared outside the try blocks because the pending entries point into it; it has to
        // live, unchanged, until the last add_custom() is done.
        json doc;
        try {
            doc = read_json(text);
        } catch (const json::exception& e) {
            throw SceneFileError(prefix() + "not JSON: " + e.what());
        }
        try {
            build(doc);
            // Starts only after build() has returned, so a component on the first object can name
            // an object from the end of the file.
            for (Pending& p : pending_) add_custom(p);
        } catch (...) {
            // A scene that fails to load leaves nothing behind.
            for (SceneObject* r : roots_) r->destroy();
            throw;
        }
        return roots_;
    }

  private:
    // A component of a type the caller reads, once every object exists.
    struct Pending {
        // Both pointers are borrowed, the object from the scene and the properties from the parsed
        // document in load().
        SceneObject* object;
        const json* properties;
        std::string type;
    };

    std::string prefix() const { return "Failed to load scene '" + file_ + "': "; }

    void build(const json& doc) {
        if (!doc.is_object()) throw SceneFileError(prefix() + "the file is not a JSON object");
        try {
            scene_file::Props top(doc);
            const json& objects = top.array("objects", true);
            // Checked before the first object is made, so a misspelt top-level key is refused
            // without touching the scene.
            top.check_all_read();
            for (const json& o : objects) object(o, nullptr, "");
        } catch (const SceneFileError&) {
            throw;
        } catch (const std::exception& e) {
            throw SceneFileError(prefix() + e.what());
        }
    }

    // `parent_path` is the parent's path, passed down so each object's path is built once.
    void object(const json& j, SceneObject* parent, const std::string& parent_path) {
        // Used while the object has no usable name yet, so the message can only place it by its
        // parent.
        const auto refuse = [&](const char* what) {
            const std::string where = parent ? "an object below '" + parent_path + "'" : "a root";
            return SceneFileError(prefix() + where + what);
        };
        if (!j.is_object()) throw refuse(" is not a JSON object");
        const auto name = j.find("name");
        // The name is settled before anything is created, since both add_child() and the error
        // path need it.
        if (name == j.end() || !name->is_string() || name->get_ref<const std::string&>().empty())
            throw refuse(" has no \"name\" text");
        const std::string& n = name->get_ref<const std::string&>();
        SceneObject* o = parent ? parent->add_child(n) : scene_.create(n);
        // Recorded at once, so a failure in any later step finds this root in the list and
        // destroys it. Children need no entry, being part of their root's tree.
        if (!parent) roots_.push_back(o);
        const std::string path = parent ? parent_path + "/" + n : n;
        const json* children = nullptr;
        try {
            scene_file::Props p(j);
            // Already validated above; this call marks the key as read so that check_all_read()
            // accepts it.
            p.text("name");
            if (const json* active = p.take("active")) o->set_active(scene_file::boolean(*active));
            if (const json* rect = p.take("rect")) scene_file::read_rect(*o, *rect);
            if (const json* comps = p.take("components")) components(*o, *comps);
            children = p.take("children");
            if (children && !children->is_array())
                throw std::runtime_error("\"children\" needs an array");
            p.check_all_read();
        } catch (const std::exception& e) {
            throw SceneFileError(prefix() + "object '" + path + "': " + e.what());
        }
        // The recursion stays outside the try block: a child's error already names its own path,
        // as in 'menu/play', and would otherwise be wrapped again with 'menu'. The parent's own
        // keys have all been checked by now.
        if (children)
            for (const json& c : *children) object(c, o, path);
    }

    // Throws plain errors without a location; object() adds the file and path. A bad colour ends
    // up as "Failed to load scene 'FILE': object 'a/b': UiImage: property 'color' needs ...".
    void components(SceneObject& o, const json& list) {
        if (!list.is_array()) throw std::runtime_error("\"components\" needs an array");
        for (const json& c : list) {
            if (!c.is_object()) throw std::runtime_error("a component is not a JSON object");
            const auto type = c.find("type");
            if (type == c.end() || !type->is_string())
                throw std::runtime_error("a component has no \"type\" text");
            const std::string t = type->get<std::string>();
            try {
                // False means the type is not one of the engine's, which is no error yet: the
                // component is put off to the second pass.
                if (!scene_file::read_engine_component(o, t, c, picture_reader()))
                    pending_.push_back({&o, &c, t});
            } catch (const std::exception& e) {
                throw std::runtime_error(t + ": " + e.what());
            }
        }
    }

    // Pictures are decoded once per file name and shared by the images that show them.
    scene_file::PictureReader picture_reader() {
        return [this](const std::string& name) -> std::shared_ptr<Texture> {
            auto it = pictures_.find(name);
            if (it != pictures_.end()) return it->second;
            std::vector<uint8_t> bytes;
            try {
                bytes = read_(name);
            } catch (const std::exception& e) {
                throw std::runtime_error("cannot read picture '" + name + "': " + e.what());
            }
            auto tex = Texture::create(1, 1);
            if (!tex->load_image(bytes))
                throw std::runtime_error("cannot decode picture '" + name +
                                         "': " + Texture::last_error());
            // Must be set before the texture is handed out, because read_engine_component()
            // derives the sprite's name from it.
            tex->name = name;
            // Reached only after a successful decode, so the cache never holds a failed picture.
            // Images share ownership of the texture and keep it after the loader is gone.
            return pictures_[name] = tex;
        };
    }

    void add_custom(Pending& p) {
        try {
            // An empty custom reader is allowed as long as the file uses only engine types; the
            // first other type fails here.
            if (!custom_) throw std::runtime_error("unknown component type");
            SceneFile::Custom c(*p.object, *p.properties, roots_);
            custom_(p.type, c);
            c.check_all_read();
        } catch (const std::exception& e) {
            throw SceneFileError(prefix() + "object '" + p.object->path() + "': " + p.type + ": " +
                                 e.what());
        }
    }

    Scene& scene_;
    const std::string& file_;
    const SceneFile::ReadFile& read_;
    const SceneFile::CustomReader& custom_;
    std::vector<SceneObject*> roots_;
    std::vector<Pending> pending_;
    std::map<std::string, std::shared_ptr<Texture>> pictures_;
};

}  // namespace

SceneFile::Custom::Custom(SceneObject& object, const nlohmann::json& properties,
                          const std::vector<SceneObject*>& roots)
    : object_(object), properties_(properties), roots_(roots) {
    // The loader has already used this key to choose the reader, so check_all_read() must not
    // report it.
    read_.push_back("type");
}

// Resolves the three path forms, and throws for an unresolved one rather than returning null, so
// the reference is always to an object.
SceneObject& SceneFile::Custom::find(const char* key) {
    read_.push_back(key);
    const auto it = properties_.find(key);
    if (it == properties_.end()) throw std::runtime_error(std::string("no property '") + key + "'");
    if (!it->is_string())
        throw std::runtime_error(std::string("property '") + key + "' needs a path text");
    const std::string path = it->get<std::string>();
    SceneObject* found = nullptr;
    if (path == ".") {
        found = &object_;
    } else if (path.starts_with('/')) {
        // For "/menu/play" the second slash is at 5, so the root is the 4 characters "menu" and
        // the rest is "play". For "/menu" there is no second slash, and the root itself is the
        // result.
        const size_t slash = path.find('/', 1);
        const std::string root = path.substr(1, slash == std::string::npos ? slash : slash - 1);
        // Searches the roots of this file only, not others in the scene. The first live root with
        // the name decides: if the rest of the path is not below it, a later root of the same name
        // is not tried.
        for (SceneObject* r : roots_)
            if (r->alive() && r->name() == root) {
                found = slash == std::string::npos ? r : r->transform_find(path.substr(slash + 1));
                break;
            }
    } else {
        found = object_.transform_find(path);
    }
    if (!found)
        throw std::runtime_error(std::string("property '") + key + "': no object '" + path + "'");
    return *found;
}

// Call it after the custom reader returns, when every wanted key has been through find(); a key
// counts as read only if it was asked for there.
void SceneFile::Custom::check_all_read() const {
    for (const auto& [key, value] : properties_.items())
        if (std::find(read_.begin(), read_.end(), key) == read_.end())
            throw std::runtime_error("unknown property '" + key + "'");
}

std::vector<SceneObject*> SceneFile::load(Scene& scene, std::string_view text,
                                          const std::string& file, const ReadFile& read,
                                          const CustomReader& custom) {
    // The temporary loader lives until this statement ends, which covers its references to the
    // arguments.
    return Loader(scene, file, read, custom).load(text);
}

}  // namespace dlaunch::engine
