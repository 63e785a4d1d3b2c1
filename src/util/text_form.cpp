/*
 * Writes exceptions and floating-point numbers as text at the end of the caller's string, with
 * demangled type names.
 */
#include "util/text_form.h"

#include <cxxabi.h>

#include <cstdlib>

namespace dlaunch::text_form {

std::string type_name(const std::type_info& t) {
    int status = 0;
    char* demangled = abi::__cxa_demangle(t.name(), nullptr, nullptr, &status);
    std::string name = (status == 0 && demangled) ? demangled : t.name();
    // The demangler allocates its result with malloc, so it is freed after the copy into `name`;
    // freeing null does nothing.
    std::free(demangled);
    return name;
}

void append_exception(std::string& out, const std::exception& e) {
    out += type_name(typeid(e));
    out += ": ";
    out += e.what();
}

// `e` must not be null, which rethrow_exception() does not allow; append_one() tests for that
// first.
void append_exception_ptr(std::string& out, const std::exception_ptr& e) {
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        append_exception(out, ex);
    } catch (...) {
        out += "unknown exception";
    }
}

void append_double(std::string& out, double v) {
    char buf[32];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

// Kept apart from the double form because widening changes the shortest text: 0.1f would come out
// as 0.10000000149011612.
void append_float(std::string& out, float v) {
    char buf[32];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

}  // namespace dlaunch::text_form
