#pragma once
// The text form of a value in log records and joins: texts as they are, numbers in ordinary
// decimal, booleans as "True"/"False", a caught failure as its type and message, and absent
// values (null pointers, empty optionals, nullptr) as nothing at all.
#include <charconv>
#include <concepts>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>

#include "engine/export.h"

namespace dlaunch::text_form {

// The demangled name of a type.
DLAUNCH_EXPORT std::string type_name(const std::type_info& t);
// "Type: message" of a failure.
DLAUNCH_EXPORT void append_exception(std::string& out, const std::exception& e);
// The same for a captured failure; an unknown kind is written as "unknown exception".
DLAUNCH_EXPORT void append_exception_ptr(std::string& out, const std::exception_ptr& e);
DLAUNCH_EXPORT void append_double(std::string& out, double v);
DLAUNCH_EXPORT void append_float(std::string& out, float v);

template <class T>
concept Streamable = requires(std::ostream& os, const T& v) {
    os << v;
};

template <class T>
void append(std::string& out, const T& v);

template <class T>
void append_one(std::string& out, const T& v) {
    using U = std::remove_cvref_t<T>;
    if constexpr (std::is_same_v<U, std::string> || std::is_same_v<U, std::string_view>) {
        out.append(v);
    } else if constexpr (std::is_same_v<U, const char*> || std::is_same_v<U, char*>) {
        if (v) out.append(v);
    } else if constexpr (std::is_array_v<U> && std::is_same_v<std::remove_extent_t<U>, char>) {
        out.append(v);
    } else if constexpr (std::is_same_v<U, std::nullptr_t> || std::is_same_v<U, std::nullopt_t>) {
    } else if constexpr (std::is_same_v<U, bool>) {
        out.append(v ? "True" : "False");
    } else if constexpr (std::is_same_v<U, char>) {
        out.push_back(v);
    } else if constexpr (std::is_integral_v<U>) {
        char buf[24];
        auto r = std::to_chars(buf, buf + sizeof buf, v);
        out.append(buf, r.ptr);
    } else if constexpr (std::is_enum_v<U>) {
        append_one(out, static_cast<std::underlying_type_t<U>>(v));
    } else if constexpr (std::is_same_v<U, float>) {
        append_float(out, v);
    } else if constexpr (std::is_floating_point_v<U>) {
        append_double(out, static_cast<double>(v));
    } else if constexpr (std::is_same_v<U, std::exception_ptr>) {
        if (v) append_exception_ptr(out, v);
    } else if constexpr (std::is_base_of_v<std::exception, U>) {
        append_exception(out, v);
    } else if constexpr (requires {
                             v.has_value();
                             *v;
                         }) {  // optional-like
        if (v.has_value()) append(out, *v);
    } else if constexpr (requires {
                             v.get();
                             *v;
                             static_cast<bool>(v);
                         }) {  // smart pointers
        if (v) append(out, *v);
    } else if constexpr (std::is_pointer_v<U>) {
        if (v) append(out, *v);
    } else if constexpr (requires { v.to_string(); }) {
        out.append(v.to_string());
    } else if constexpr (Streamable<U>) {
        std::ostringstream os;
        os << v;
        out.append(os.str());
    } else {
        out.append(type_name(typeid(U)));
    }
}

template <class T>
void append(std::string& out, const T& v) {
    append_one(out, v);
}

template <class T>
std::string to_text(const T& v) {
    std::string s;
    append(s, v);
    return s;
}

}  // namespace dlaunch::text_form
