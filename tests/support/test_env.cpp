/*
 * Gives each test its own folder, a virtual clock and a captured console, and lets go of them
 * afterwards; the free functions work on the disk directly through the standard library.
 */
#include "support/test_env.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "engine/files.h"
#include "util/eutil.h"

namespace dlaunch::test {

namespace fs = std::filesystem;

void TestEnv::SetUp() {
    clock_ = engine::use_virtual_clock();
    console_ = engine::Console::capture();
    engine::set_files(nullptr);
    const char* root = std::getenv("DLAUNCH_TEST_TMP");
    fs::path base = root ? fs::path(root) : fs::temp_directory_path() / "dlaunch-tests";
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // The process id keeps test programs that run side by side apart, as in Suite.Name.1234; the
    // removal below clears leftovers from an earlier process with the same id.
    base /= std::string(info->test_suite_name()) + "." + info->name() + "." +
            std::to_string(::getpid());
    fs::remove_all(base);
    fs::create_directories(base);
    dir_ = base.string() + "/";
    Eutil::logFile = dir_ + "app.log";
}

void TestEnv::TearDown() {
    engine::set_files(nullptr);
    engine::set_clock(nullptr);
    engine::Console::set_sink(nullptr);
    std::error_code ec;
    // Passing ec keeps a failed removal from throwing out of the teardown.
    fs::remove_all(dir_, ec);
}

// A file that cannot be opened reads as an empty string, just like an empty file.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_file(const std::string& path, const std::string& content) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

bool file_exists(const std::string& path) {
    return fs::is_regular_file(path);
}

std::string binary(size_t n) {
    std::string s(n, '\0');
    // A fixed non-zero start makes every run repeat the same bytes; xorshift would stay at zero
    // forever.
    uint32_t x = 2463534242u;
    for (char& c : s) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x);
    }
    return s;
}

std::vector<std::string> list_dir(const std::string& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    // With ec, a folder that cannot be opened gives an empty list.
    for (const auto& e : fs::directory_iterator(dir, ec))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace dlaunch::test
