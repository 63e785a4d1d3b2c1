#pragma once
// The managed runtime: loads game assemblies from bytes and finds their classes and methods by
// name. An assembly is a native shared object that describes itself with the table of
// engine/module_api.h. Process-wide; main thread only. Loaded assemblies, and everything
// reached through them, live for the rest of the process.
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "engine/export.h"
#include "engine/module_api.h"
#include "engine/module_image.h"

namespace dlaunch::engine {

// A refused assembly or a refused call; the message names the operation and the module.
class DLAUNCH_EXPORT ModuleError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

class DLAUNCH_EXPORT Method {
  public:
    Method(std::string type_name, const dlaunch_method_desc& desc);

    const std::string& name() const { return name_; }
    // DLAUNCH_LOOKUP_* bits: one of static/instance, one of public/non-public.
    uint32_t flags() const { return flags_; }
    bool is_static() const { return (flags_ & DLAUNCH_LOOKUP_STATIC) != 0; }

    // Calls a static method with no target and no arguments. What the method throws reaches
    // the caller unchanged. An instance method throws ModuleError: it needs a target.
    void invoke() const;

  private:
    std::string type_name_;
    std::string name_;
    uint32_t flags_;
    dlaunch_method_fn fn_;
};

class DLAUNCH_EXPORT Type {
  public:
    explicit Type(const dlaunch_class_desc& desc);

    const std::string& name() const { return name_; }
    // The method of that name whose kind (static/instance) and access (public/non-public) are
    // both among `flags`; null when there is none. Other bits of `flags` are ignored.
    const Method* get_method(std::string_view name, uint32_t flags) const;

  private:
    std::string name_;
    std::vector<Method> methods_;
};

class DLAUNCH_EXPORT Assembly {
  public:
    // `desc` must have passed module::check_descriptor.
    explicit Assembly(const dlaunch_assembly_desc& desc);

    const std::string& name() const { return name_; }
    // The class of that name (exact match); null when there is none.
    const Type* get_type(std::string_view name) const;
    // Its text form in log records: the name.
    const std::string& to_string() const { return name_; }

  private:
    std::string name_;
    std::vector<Type> types_;
};

class DLAUNCH_EXPORT ManagedRuntime {
  public:
    // Loads an assembly from the bytes of its shared object (RTLD_NOW | RTLD_LOCAL): its
    // symbols resolve against what is already loaded globally, such as the metadata of the
    // hot-update runtime, and stay private to it. The returned assembly is owned by the runtime
    // and lives for the rest of the process. Several assemblies may have one name; all are kept.
    // Throws ModuleError, with dlerror's text where there is one, when the bytes are not a
    // shared object, fail to load, or have no sound descriptor; such a module is unloaded and
    // not listed.
    static const Assembly* load_assembly(std::span<const uint8_t> bytes);
    // The same for bytes already in a memory file, which is closed once this returns: the loaded
    // module keeps no copy of its bytes.
    static const Assembly* load_assembly(ModuleImage image);

    // Every loaded assembly, in load order.
    static std::vector<const Assembly*> assemblies();

    // A full collection of the game's heap. Game modules are native code with no collector, so
    // by default this hands the allocator's free memory back to the system; a host or test may
    // install its own (an empty hook restores the default).
    static void collect();
    static void set_collect_hook(std::function<void()> hook);
};

}  // namespace dlaunch::engine
