#pragma once
// The common set-up of unit tests: a virtual clock, a capturing console and a fresh temporary
// folder that is removed afterwards. The log file points into that folder.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "engine/clock.h"
#include "engine/console.h"

namespace dlaunch::test {

class TestEnv : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    // The temporary folder, ending with "/".
    const std::string& dir() const { return dir_; }
    std::string path(const std::string& name) const { return dir_ + name; }

    std::shared_ptr<engine::VirtualClock> clock_;
    std::shared_ptr<engine::CapturingSink> console_;

  private:
    std::string dir_;
};

// Whole-file helpers that bypass the file layer, for arranging and checking fixtures.
std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& content);
bool file_exists(const std::string& path);
// n bytes of every value, in an order that no shifted or truncated copy matches.
std::string binary(size_t n);
// The names in a folder, sorted.
std::vector<std::string> list_dir(const std::string& dir);

}  // namespace dlaunch::test
