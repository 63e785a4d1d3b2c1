#pragma once
// What a game module compiles against to describe itself to the managed runtime. A module is a
// shared object that exports one C-linkage function, dlaunch_assembly_descriptor(), returning a
// table that lives as long as the module: the assembly name, its classes and their methods.
// The layout below is stable; a reader checks abi_version before it reads anything else.
//
// Modules write the table with the macros, once per module:
//
//   static void start() { ... }
//
//   DLAUNCH_ASSEMBLY("Assembly-CSharp",
//       DLAUNCH_CLASS("Main",
//           DLAUNCH_STATIC_METHOD("startGameHotFix", &start)))
//
// The macros build the table at compile time (no global constructors run) and refuse at compile
// time what the runtime would refuse at load: empty names, two classes or two methods of a class
// with one name, a static method without a function. A second use in a module is a
// redefinition.
#include <array>
#include <cstddef>
#include <cstdint>
#include <tuple>
#include <type_traits>

#include "engine/export.h"

#define DLAUNCH_MODULE_ABI_VERSION 1u
#define DLAUNCH_ASSEMBLY_DESCRIPTOR_SYMBOL "dlaunch_assembly_descriptor"

extern "C" {

// Method flags, with the values of the usual lookup flags. A method has exactly one of static and
// instance and exactly one of public and non-public. A lookup names the kinds it accepts: 24
// (static | public) finds public static methods only.
enum : uint32_t {
    DLAUNCH_LOOKUP_INSTANCE = 4,
    DLAUNCH_LOOKUP_STATIC = 8,
    DLAUNCH_LOOKUP_PUBLIC = 16,
    DLAUNCH_LOOKUP_NON_PUBLIC = 32,
};

typedef void (*dlaunch_method_fn)();

struct dlaunch_method_desc {
    const char* name;
    uint32_t flags;
    dlaunch_method_fn fn;  // required for static methods; instance methods have none
};

struct dlaunch_class_desc {
    const char* name;
    const dlaunch_method_desc* methods;
    uint32_t method_count;
};

struct dlaunch_assembly_desc {
    uint32_t abi_version;  // DLAUNCH_MODULE_ABI_VERSION
    uint32_t class_count;
    const char* name;
    const dlaunch_class_desc* classes;
};

typedef const dlaunch_assembly_desc* (*dlaunch_assembly_descriptor_fn)();

// Defined by every game module (DLAUNCH_ASSEMBLY writes it).
DLAUNCH_EXPORT const dlaunch_assembly_desc* dlaunch_assembly_descriptor();

}  // extern "C"

namespace dlaunch::module {

// What makes a descriptor unusable. The runtime refuses such a module at load.
enum class Flaw : uint8_t {
    none,
    version,           // abi_version is not the one this header describes
    assembly_name,     // null or empty
    class_table,       // class_count > 0 with no table
    class_name,        // null or empty
    duplicate_class,   // two classes with one name
    method_table,      // method_count > 0 with no table
    method_name,       // null or empty
    duplicate_method,  // two methods of a class with one name
    flags,             // not one of static/instance and one of public/non-public, or other bits
    function,          // a static method without a function
};

struct DescriptorCheck {
    Flaw flaw = Flaw::none;
    uint32_t class_index = 0;   // meaningful from class_name on
    uint32_t method_index = 0;  // meaningful from method_name on
};

constexpr const char* flaw_text(Flaw f) {
    switch (f) {
        case Flaw::none:
            return "sound";
        case Flaw::version:
            return "unsupported descriptor version";
        case Flaw::assembly_name:
            return "the assembly has no name";
        case Flaw::class_table:
            return "the class table is missing";
        case Flaw::class_name:
            return "a class has no name";
        case Flaw::duplicate_class:
            return "two classes share a name";
        case Flaw::method_table:
            return "the method table is missing";
        case Flaw::method_name:
            return "a method has no name";
        case Flaw::duplicate_method:
            return "two methods of the class share a name";
        case Flaw::flags:
            return "the method flags are not one of static/instance and one of public/non-public";
        case Flaw::function:
            return "a static method has no function";
    }
    return "unknown flaw";
}

namespace detail {

constexpr bool empty_text(const char* s) {
    return s == nullptr || *s == '\0';
}

constexpr bool same_text(const char* a, const char* b) {
    while (*a != '\0' && *a == *b) {
        ++a;
        ++b;
    }
    return *a == *b;
}

constexpr bool sound_flags(uint32_t f) {
    constexpr uint32_t kind = DLAUNCH_LOOKUP_STATIC | DLAUNCH_LOOKUP_INSTANCE;
    constexpr uint32_t access = DLAUNCH_LOOKUP_PUBLIC | DLAUNCH_LOOKUP_NON_PUBLIC;
    const uint32_t k = f & kind;
    const uint32_t a = f & access;
    return (f & ~(kind | access)) == 0 &&
           (k == DLAUNCH_LOOKUP_STATIC || k == DLAUNCH_LOOKUP_INSTANCE) &&
           (a == DLAUNCH_LOOKUP_PUBLIC || a == DLAUNCH_LOOKUP_NON_PUBLIC);
}

}  // namespace detail

// The first flaw of a descriptor, in table order. Reads nothing past a wrong version. The
// pointers must be readable: a table of wild pointers cannot be checked, only crashed on.
constexpr DescriptorCheck check_descriptor(const dlaunch_assembly_desc& d) {
    using detail::empty_text;
    using detail::same_text;
    if (d.abi_version != DLAUNCH_MODULE_ABI_VERSION) return {Flaw::version};
    if (empty_text(d.name)) return {Flaw::assembly_name};
    if (d.class_count > 0 && d.classes == nullptr) return {Flaw::class_table};
    for (uint32_t c = 0; c < d.class_count; ++c) {
        const dlaunch_class_desc& k = d.classes[c];
        if (empty_text(k.name)) return {Flaw::class_name, c};
        for (uint32_t o = 0; o < c; ++o)
            if (same_text(d.classes[o].name, k.name)) return {Flaw::duplicate_class, c};
        if (k.method_count > 0 && k.methods == nullptr) return {Flaw::method_table, c};
        for (uint32_t m = 0; m < k.method_count; ++m) {
            const dlaunch_method_desc& e = k.methods[m];
            if (empty_text(e.name)) return {Flaw::method_name, c, m};
            for (uint32_t o = 0; o < m; ++o)
                if (same_text(k.methods[o].name, e.name)) return {Flaw::duplicate_method, c, m};
            if (!detail::sound_flags(e.flags)) return {Flaw::flags, c, m};
            if ((e.flags & DLAUNCH_LOOKUP_STATIC) != 0 && e.fn == nullptr)
                return {Flaw::function, c, m};
        }
    }
    return {};
}

// The builders behind the macros; not for direct use.
namespace detail {

template <std::size_t N>
struct ClassDef {
    const char* name;
    std::array<dlaunch_method_desc, N> methods;
};

constexpr dlaunch_method_desc method(const char* name, uint32_t flags, dlaunch_method_fn fn) {
    return {name, flags, fn};
}

template <class... M>
constexpr ClassDef<sizeof...(M)> make_class(const char* name, const M&... methods) {
    static_assert((std::is_same_v<M, dlaunch_method_desc> && ...),
                  "DLAUNCH_CLASS takes DLAUNCH_*_METHOD entries after its name");
    return {name, {methods...}};
}

template <class T>
struct is_class_def : std::false_type {};
template <std::size_t N>
struct is_class_def<ClassDef<N>> : std::true_type {};

template <class... C>
constexpr auto make_classes(const C&... classes) {
    static_assert((is_class_def<C>::value && ...),
                  "DLAUNCH_ASSEMBLY takes DLAUNCH_CLASS entries after its name");
    return std::make_tuple(classes...);
}

// Every method of every class, in one array, class after class.
template <class... C>
constexpr auto method_table(const std::tuple<C...>& classes) {
    return std::apply(
        [](const auto&... c) {
            std::array<dlaunch_method_desc, (std::tuple_size_v<decltype(c.methods)> + ... + 0)>
                out{};
            [[maybe_unused]] std::size_t i = 0;
            ((std::apply([&](const auto&... m) { ((out[i++] = m), ...); }, c.methods)), ...);
            return out;
        },
        classes);
}

// The class entries, each pointing at its run of `methods`.
template <class... C>
constexpr auto class_table(const std::tuple<C...>& classes, const dlaunch_method_desc* methods) {
    return std::apply(
        [methods](const auto&... c) {
            std::array<dlaunch_class_desc, sizeof...(C)> out{};
            [[maybe_unused]] std::size_t i = 0;
            [[maybe_unused]] std::size_t at = 0;
            ((out[i++] = {c.name, methods + at, static_cast<uint32_t>(c.methods.size())},
              at += c.methods.size()),
             ...);
            return out;
        },
        classes);
}

}  // namespace detail
}  // namespace dlaunch::module

// A public static method: `fn` is a `void()` function of the module.
#define DLAUNCH_STATIC_METHOD(name, fn) \
    ::dlaunch::module::detail::method(name, DLAUNCH_LOOKUP_STATIC | DLAUNCH_LOOKUP_PUBLIC, fn)
// A non-public static method: found only by lookups that accept non-public methods.
#define DLAUNCH_PRIVATE_STATIC_METHOD(name, fn) \
    ::dlaunch::module::detail::method(name, DLAUNCH_LOOKUP_STATIC | DLAUNCH_LOOKUP_NON_PUBLIC, fn)
// A public instance method: it can be found, but not invoked without a target.
#define DLAUNCH_INSTANCE_METHOD(name)                                                        \
    ::dlaunch::module::detail::method(name, DLAUNCH_LOOKUP_INSTANCE | DLAUNCH_LOOKUP_PUBLIC, \
                                      nullptr)

// A class with its methods: DLAUNCH_CLASS("Main", DLAUNCH_STATIC_METHOD(...), ...).
#define DLAUNCH_CLASS(name, ...) \
    ::dlaunch::module::detail::make_class(name __VA_OPT__(, ) __VA_ARGS__)

// The module's assembly with its classes; defines dlaunch_assembly_descriptor().
#define DLAUNCH_ASSEMBLY(assembly_name_, ...)                                                    \
    namespace {                                                                                  \
    constexpr auto dlaunch_classes_ = ::dlaunch::module::detail::make_classes(__VA_ARGS__);      \
    constexpr auto dlaunch_methods_ = ::dlaunch::module::detail::method_table(dlaunch_classes_); \
    constexpr auto dlaunch_class_table_ =                                                        \
        ::dlaunch::module::detail::class_table(dlaunch_classes_, dlaunch_methods_.data());       \
    constexpr dlaunch_assembly_desc dlaunch_assembly_ = {                                        \
        DLAUNCH_MODULE_ABI_VERSION, static_cast<uint32_t>(dlaunch_class_table_.size()),          \
        assembly_name_, dlaunch_class_table_.data()};                                            \
    constexpr auto dlaunch_flaw_ = ::dlaunch::module::check_descriptor(dlaunch_assembly_).flaw;  \
    using dlaunch_flaw_t_ = ::dlaunch::module::Flaw;                                             \
    static_assert(dlaunch_flaw_ != dlaunch_flaw_t_::assembly_name,                               \
                  "DLAUNCH_ASSEMBLY: the assembly needs a name");                                \
    static_assert(dlaunch_flaw_ != dlaunch_flaw_t_::class_name,                                  \
                  "DLAUNCH_CLASS: a class needs a name");                                        \
    static_assert(dlaunch_flaw_ != dlaunch_flaw_t_::duplicate_class,                             \
                  "DLAUNCH_CLASS: two classes share a name");                                    \
    static_assert(dlaunch_flaw_ != dlaunch_flaw_t_::method_name,                                 \
                  "DLAUNCH_*_METHOD: a method needs a name");                                    \
    static_assert(dlaunch_flaw_ != dlaunch_flaw_t_::duplicate_method,                            \
                  "DLAUNCH_*_METHOD: two methods of a class share a name");                      \
    static_assert(dlaunch_flaw_ != dlaunch_flaw_t_::function,                                    \
                  "DLAUNCH_STATIC_METHOD: a static method needs a function");                    \
    }                                                                                            \
    extern "C" DLAUNCH_EXPORT const dlaunch_assembly_desc* dlaunch_assembly_descriptor() {       \
        return &dlaunch_assembly_;                                                               \
    }
