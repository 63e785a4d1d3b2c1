#pragma once
// A temporary application (platform "other", data folder inside the test folder), a store of its
// own, and helpers to set the host's settings and the debug overrides.
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "config/e_debug.h"
#include "engine/app.h"
#include "engine/host_bridge.h"
#include "engine/key_value_store.h"
#include "support/test_env.h"

namespace dlaunch::test {

class ConfigTest : public TestEnv {
  protected:
    void SetUp() override {
        TestEnv::SetUp();
        engine::App::set_platform(engine::Platform::other);
        engine::App::set_data_path(path("app"));
        engine::App::set_persistent_data_path(path("app"));
        engine::App::set_streaming_assets_path(path("app/StreamingAssets"));
        store_ = std::make_shared<engine::KeyValueStore>(path("kv.sqlite3"));
        engine::KeyValueStore::set_shared(store_);
    }
    void TearDown() override {
        engine::KeyValueStore::set_shared(nullptr);
        engine::HostBridge::unregister_class(std::string(engine::host_config_class));
        E_debug::_d.reset();
        TestEnv::TearDown();
    }

    static void host(std::map<std::string, std::string> settings) {
        engine::HostBridge::install_settings(std::string(engine::host_config_class),
                                             std::move(settings));
    }
    static void debug(std::map<std::string, std::string> overrides) {
        E_debug::_d = std::make_unique<std::map<std::string, std::string>>(std::move(overrides));
    }

    // The console lines of one kind without their date stamp.
    std::vector<std::string> records(engine::LogKind kind) const {
        constexpr size_t stamp = sizeof "yyyyMMdd HH:mm:ss.fff " - 1;
        std::vector<std::string> out;
        for (const std::string& t : console_->texts(kind))
            out.push_back(t.size() >= stamp ? t.substr(stamp) : t);
        return out;
    }
    std::vector<std::string> errors() const { return records(engine::LogKind::error); }
    std::vector<std::string> infos() const { return records(engine::LogKind::info); }

    std::shared_ptr<engine::KeyValueStore> store_;
};

}  // namespace dlaunch::test
