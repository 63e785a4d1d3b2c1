#pragma once
// Zip packages made by the tests (with libzip), standing in for an application package.
#include <string>
#include <utility>
#include <vector>

namespace dlaunch::test {

struct ZipMember {
    std::string name;
    std::string content;
};

// Writes a new zip file at `path` (replacing one there). Members are deflated, or stored as they
// are when `store`. Fails the test on a libzip error.
void write_zip(const std::string& path, const std::vector<ZipMember>& members, bool store = false);

}  // namespace dlaunch::test
