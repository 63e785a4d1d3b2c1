#pragma once
// Tests of the service start-up: TestEnv with the application's data folder in the temporary
// folder, so the storage roots (and the log file that start-up chooses) land there too.
#include <string>
#include <vector>

#include "engine/app.h"
#include "support/test_env.h"

namespace dlaunch::test {

class ServiceEnv : public TestEnv {
  protected:
    void SetUp() override {
        TestEnv::SetUp();
        std::string data = dir();
        data.pop_back();  // the platform gives folders without a trailing "/"
        engine::App::set_data_path(data);
        engine::App::set_playing(true);
    }

    // The user root that start-up derives from the data folder, and the log file in it.
    std::string user_root() const { return dir() + "_user/"; }
    std::string log_path() const { return user_root() + "app.log"; }

    // The lines of the log file, each without its date stamp.
    std::vector<std::string> log_lines() const {
        constexpr size_t stamp = sizeof "yyyyMMdd HH:mm:ss.fff " - 1;
        std::vector<std::string> out;
        const std::string text = read_file(log_path());
        size_t at = 0;
        while (at < text.size()) {
            size_t end = text.find('\n', at);
            if (end == std::string::npos) end = text.size();
            const std::string line = text.substr(at, end - at);
            out.push_back(line.size() >= stamp ? line.substr(stamp) : line);
            at = end + 1;
        }
        return out;
    }
};

}  // namespace dlaunch::test
