/*
 * Keeps one process-wide table from class name to factory, and answers each lookup by building an
 * instance, asking it once and dropping it. Registration and lookup meet only in that table, so a
 * class has to be registered before it is asked; until then the answer is "not set". Plain
 * settings take the same path, through a factory whose instances read one shared map.
 */
#include "engine/host_bridge.h"

#include <charconv>

#include "engine/chars.h"

namespace dlaunch::engine {

namespace {

// A function-local static is built at first use, so a registration made during static
// initialisation finds it ready. std::less<> lets find take a string_view without making a string.
std::map<std::string, HostClassFactory, std::less<>>& registry() {
    static std::map<std::string, HostClassFactory, std::less<>> classes;
    return classes;
}

std::unique_ptr<HostClass> instantiate(std::string_view class_name) {
    auto& classes = registry();
    auto it = classes.find(class_name);
    if (it == classes.end()) return nullptr;
    return it->second();
}

// 0 for anything but a decimal 32-bit integer, which is how the host says "not set".
int32_t int_or_zero(std::string_view s) {
    // from_chars reads a minus but no plus, so a plus is stripped by hand, and the digit check
    // after it keeps "+-5" from being read as -5. " +42 " gives 42; "12x" and 2147483648 give 0.
    s = chars::trim(s);
    const bool plus = s.starts_with('+');
    if (plus) s.remove_prefix(1);
    if (s.empty() || (plus && !chars::is_digit(s.front()))) return 0;
    int32_t v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    return ec == std::errc() && end == s.data() + s.size() ? v : 0;
}

}  // namespace

std::optional<std::string> SettingsHostClass::get_xml_str(const std::string& key) {
    auto it = settings_->find(key);
    if (it == settings_->end()) return std::nullopt;
    return it->second;
}

int32_t SettingsHostClass::get_xml_int(const std::string& key) {
    auto it = settings_->find(key);
    return it == settings_->end() ? 0 : int_or_zero(it->second);
}

void HostBridge::register_class(std::string name, HostClassFactory factory) {
    registry()[std::move(name)] = std::move(factory);
}

void HostBridge::unregister_class(const std::string& name) {
    registry().erase(name);
}

bool HostBridge::has_class(const std::string& name) {
    return registry().contains(name);
}

void HostBridge::install_settings(std::string name, std::map<std::string, std::string> settings) {
    auto table = std::make_shared<const std::map<std::string, std::string>>(std::move(settings));
    // The factory holds the table by shared_ptr, so instances share it uncopied and one that
    // outlives its registration can still read it.
    register_class(std::move(name), [table] { return std::make_unique<SettingsHostClass>(table); });
}

std::optional<std::string> HostBridge::get_xml_str(std::string_view class_name,
                                                   const std::string& key) {
    auto instance = instantiate(class_name);
    return instance ? instance->get_xml_str(key) : std::nullopt;
}

int32_t HostBridge::get_xml_int(std::string_view class_name, const std::string& key) {
    auto instance = instantiate(class_name);
    return instance ? instance->get_xml_int(key) : 0;
}

}  // namespace dlaunch::engine
