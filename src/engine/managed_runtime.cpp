/*
 * Turns the bytes of a shared object into an Assembly that can be searched by name. Loading checks
 * the image, opens it, calls its descriptor function, validates the table and copies it into
 * Assembly, Type and Method objects held in a process-wide list. Names are copied, but a Method
 * keeps a raw function pointer into the module, so the module of a listed assembly must stay
 * loaded.
 */
#include "engine/managed_runtime.h"

#include <dlfcn.h>
#include <malloc.h>

#include "engine/shared_object.h"

namespace dlaunch::engine {

namespace {

// Held by pointer, so an Assembly keeps its address when the list grows and pointers already given
// out stay valid.
std::vector<std::unique_ptr<Assembly>>& loaded() {
    static std::vector<std::unique_ptr<Assembly>> list;
    return list;
}

std::function<void()>& collect_hook() {
    static std::function<void()> hook;
    return hook;
}

std::string quoted_or_index(const char* what, const char* name, uint32_t index) {
    if (name != nullptr && *name != '\0') return std::string(what) + " '" + name + "'";
    return std::string(what) + " #" + std::to_string(index);
}

// Where a flaw is, e.g. "class 'Main', method #2: ".
std::string flaw_place(const dlaunch_assembly_desc& d, const module::DescriptorCheck& check) {
    using module::Flaw;
    // Relies on the order of the Flaw values: the class index has a meaning from class_name on,
    // the method index from method_name on. A new flaw must be placed accordingly.
    if (check.flaw < Flaw::class_name) return {};
    const dlaunch_class_desc& c = d.classes[check.class_index];
    std::string place = quoted_or_index("class", c.name, check.class_index);
    if (check.flaw >= Flaw::method_name)
        place += ", " +
                 quoted_or_index("method", c.methods[check.method_index].name, check.method_index);
    return place + ": ";
}

}  // namespace

Method::Method(std::string type_name, const dlaunch_method_desc& desc)
    : type_name_(std::move(type_name)), name_(desc.name), flags_(desc.flags), fn_(desc.fn) {}

void Method::invoke() const {
    // The descriptor check lets an instance method have a null function, so this test also guards
    // the call below.
    if (!is_static())
        throw ModuleError("Failed to invoke '" + type_name_ + "." + name_ +
                          "': an instance method needs a target");
    fn_();
}

Type::Type(const dlaunch_class_desc& desc) : name_(desc.name) {
    methods_.reserve(desc.method_count);
    for (uint32_t i = 0; i < desc.method_count; ++i) methods_.emplace_back(name_, desc.methods[i]);
}

const Method* Type::get_method(std::string_view name, uint32_t flags) const {
    // Each bit of the method must be in the lookup. A public static method has 8 + 16 = 24: lookup
    // 24 finds it, but lookup 8 leaves 8, not 24, and misses it.
    for (const Method& m : methods_)
        if (m.name() == name && (m.flags() & flags) == m.flags()) return &m;
    return nullptr;
}

Assembly::Assembly(const dlaunch_assembly_desc& desc) : name_(desc.name) {
    types_.reserve(desc.class_count);
    for (uint32_t i = 0; i < desc.class_count; ++i) types_.emplace_back(desc.classes[i]);
}

const Type* Assembly::get_type(std::string_view name) const {
    for (const Type& t : types_)
        if (t.name() == name) return &t;
    return nullptr;
}

const Assembly* ManagedRuntime::load_assembly(std::span<const uint8_t> bytes) {
    return load_assembly(ModuleImage(bytes, "dlaunch-assembly"));
}

const Assembly* ManagedRuntime::load_assembly(ModuleImage image) {
    const std::span<const uint8_t> bytes = image.bytes();
    std::string module = "assembly (" + std::to_string(bytes.size()) + " bytes)";
    // Returns the error instead of throwing it, and reads `module` by reference, so messages built
    // later carry the assembly's name once it is known.
    auto fail = [&](const std::string& why) {
        return ModuleError("Failed to load " + module + ": " + why);
    };
    if (const char* problem = SharedObject::image_problem(bytes)) throw fail(problem);
    std::string error;
    // Immediate binding makes an unresolved function fail here, not in the middle of a later call.
    std::optional<SharedObject> so = SharedObject::open(image, RTLD_NOW | RTLD_LOCAL, error);
    if (!so) throw fail(error);

    // From here on a refused module is unloaded before the failure is thrown.
    auto refuse = [&](const std::string& why) {
        // The reason must already be a finished string: descriptor texts lie in the module's
        // memory, which may vanish with this close.
        so->close();
        return fail(why);
    };
    void* sym = so->symbol(DLAUNCH_ASSEMBLY_DESCRIPTOR_SYMBOL);
    if (sym == nullptr) throw refuse("no descriptor function " DLAUNCH_ASSEMBLY_DESCRIPTOR_SYMBOL);
    const dlaunch_assembly_desc* desc = reinterpret_cast<dlaunch_assembly_descriptor_fn>(sym)();
    if (desc == nullptr) throw refuse(DLAUNCH_ASSEMBLY_DESCRIPTOR_SYMBOL " returned no table");
    // Nothing else of a table of another version can be read.
    if (desc->abi_version != DLAUNCH_MODULE_ABI_VERSION)
        throw refuse("descriptor version " + std::to_string(desc->abi_version) +
                     ", this runtime reads version " + std::to_string(DLAUNCH_MODULE_ABI_VERSION));
    const module::DescriptorCheck check = module::check_descriptor(*desc);
    // The version has passed by now, so a missing name is the one flaw that makes desc->name
    // unusable here.
    if (check.flaw != module::Flaw::assembly_name)
        module = "assembly '" + std::string(desc->name) + "' (" + std::to_string(bytes.size()) +
                 " bytes)";
    if (check.flaw != module::Flaw::none)
        throw refuse("bad descriptor: " + flaw_place(*desc, check) + module::flaw_text(check.flaw));

    // The constructors read names and tables without null checks, so this must follow the
    // descriptor check.
    loaded().push_back(std::make_unique<Assembly>(*desc));
    return loaded().back().get();
}

std::vector<const Assembly*> ManagedRuntime::assemblies() {
    std::vector<const Assembly*> out;
    out.reserve(loaded().size());
    for (const auto& a : loaded()) out.push_back(a.get());
    return out;
}

void ManagedRuntime::collect() {
    // A copy: the hook may replace itself.
    if (const std::function<void()> hook = collect_hook())
        hook();
    else
        ::malloc_trim(0);
}

// Storing an empty function makes collect() fall back to trimming the allocator.
void ManagedRuntime::set_collect_hook(std::function<void()> hook) {
    collect_hook() = std::move(hook);
}

}  // namespace dlaunch::engine
