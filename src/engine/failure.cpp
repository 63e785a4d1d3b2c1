/*
 * Names the exception in flight by its demangled type, adds what() when it is a std::exception,
 * and hands the text to the console.
 */
#include "engine/failure.h"

#include <cxxabi.h>

#include <cstdlib>
#include <exception>
#include <memory>
#include <typeinfo>

#include "engine/console.h"

namespace dlaunch::engine {

std::string type_name(const std::type_info& type) {
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> name(
        abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), std::free);
    return status == 0 && name ? std::string(name.get()) : std::string(type.name());
}

std::string describe_current_exception() {
    // Null when the runtime has no C++ type to give, hence the fallback text. The rethrow below
    // recovers the object itself to reach what().
    const std::type_info* type = abi::__cxa_current_exception_type();
    std::string text = type ? type_name(*type) : std::string("unknown exception");
    try {
        throw;
    } catch (const std::exception& e) {
        text += ": ";
        text += e.what();
    } catch (...) {
    }
    return text;
}

void report_current_exception(std::string_view where) {
    Console::exception(describe_current_exception(), where);
}

}  // namespace dlaunch::engine
