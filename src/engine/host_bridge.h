#pragma once
// The bridge to the classes of the host application (on Android, the app's own Java classes).
// A host class is registered by name with a factory that plays its no-argument constructor; each
// lookup makes a fresh instance and asks it. Where no class of that name is registered (every
// platform without a host application) a lookup answers "not set". Main thread only.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "engine/export.h"

namespace dlaunch::engine {

// The host application's configuration class.
inline constexpr std::string_view host_config_class = "api.E_api";

class DLAUNCH_EXPORT HostClass {
  public:
    virtual ~HostClass() = default;
    // std::nullopt or an empty text means "not set".
    virtual std::optional<std::string> get_xml_str(const std::string& key) = 0;
    // 0 means "not set".
    virtual int32_t get_xml_int(const std::string& key) = 0;
};

using HostClassFactory = std::function<std::unique_ptr<HostClass>()>;

// A host class answering from a fixed table of key=value settings (the desktop host's --set
// options and settings file). get_xml_int answers a value that is a decimal 32-bit integer
// (surrounding white space allowed), and 0 for any other value.
class SettingsHostClass final : public HostClass {
  public:
    explicit SettingsHostClass(std::shared_ptr<const std::map<std::string, std::string>> settings)
        : settings_(std::move(settings)) {}
    std::optional<std::string> get_xml_str(const std::string& key) override;
    int32_t get_xml_int(const std::string& key) override;

  private:
    std::shared_ptr<const std::map<std::string, std::string>> settings_;
};

class DLAUNCH_EXPORT HostBridge {
  public:
    // Replaces any class of the same name.
    static void register_class(std::string name, HostClassFactory factory);
    static void unregister_class(const std::string& name);
    static bool has_class(const std::string& name);
    // Registers `name` as a SettingsHostClass over a copy of `settings`.
    static void install_settings(std::string name, std::map<std::string, std::string> settings);

    // The class's answer; std::nullopt (get_xml_str) or 0 (get_xml_int) when `class_name` is not
    // registered. A failure of the factory or the class reaches the caller.
    static std::optional<std::string> get_xml_str(std::string_view class_name,
                                                  const std::string& key);
    static int32_t get_xml_int(std::string_view class_name, const std::string& key);
};

}  // namespace dlaunch::engine
