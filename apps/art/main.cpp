// dlaunch-art: draws the pictures of the default launch scene. The build runs it: the pictures
// and a copy of the scene file go into --out (a folder to copy into a packaged assets folder as
// "launch/" and restyle), and the build embeds the pictures from there, with the scene file as it
// is, into the library as the built-in scene (cmake/dlaunch_embed.cmake). With --pictures, the
// names the build embeds, it fails unless those are exactly the pictures it draws.
#include <algorithm>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "engine/image_conversion.h"
#include "pictures.h"

namespace fs = std::filesystem;

namespace {

const char* const usage =
    "usage: dlaunch-art --scene FILE.json --out DIR [--pictures NAME.png,NAME.png...]\n";

std::vector<uint8_t> read(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read '" + file.string() + "'");
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write(const fs::path& file, const std::string& bytes) {
    const fs::path tmp = file.string() + ".tmp";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        if (!out) throw std::runtime_error("cannot write '" + tmp.string() + "'");
    }
    fs::rename(tmp, file);
}

std::string text_of(const std::vector<uint8_t>& b) {
    return std::string(b.begin(), b.end());
}

// The names in `list`, split at commas.
std::set<std::string> names_in(const std::string& list) {
    std::set<std::string> names;
    for (size_t at = 0; at <= list.size();) {
        const size_t comma = std::min(list.find(',', at), list.size());
        if (comma > at) names.insert(list.substr(at, comma - at));
        at = comma + 1;
    }
    return names;
}

// The build embeds the pictures it names; a picture drawn that it leaves out, or one it names
// that is not drawn, would leave the built-in scene without it.
void check_pictures(const std::set<std::string>& expected, const std::set<std::string>& drawn) {
    std::string fault;
    for (const std::string& n : drawn)
        if (!expected.contains(n)) fault += " '" + n + "' is drawn but not named;";
    for (const std::string& n : expected)
        if (!drawn.contains(n)) fault += " '" + n + "' is named but not drawn;";
    if (!fault.empty()) {
        fault.pop_back();
        throw std::runtime_error("--pictures does not match the pictures drawn:" + fault +
                                 " (LAUNCH_PICTURES in src/CMakeLists.txt lists them)");
    }
}

// A command-line fault: the message on stderr, naming the argument, then the usage.
int usage_error(const std::string& message) {
    std::fprintf(stderr, "dlaunch-art: %s\n%s", message.c_str(), usage);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::string(argv[1]) == "--help") {
        std::fputs(usage, stdout);
        return 0;
    }
    fs::path scene, out;
    std::string pictures;
    bool check = false;
    for (int i = 1; i < argc; i += 2) {
        const std::string flag = argv[i];
        if (flag != "--scene" && flag != "--out" && flag != "--pictures")
            return usage_error("unknown argument '" + flag + "'");
        if (i + 1 >= argc) return usage_error(flag + " needs a value");
        if (flag == "--scene") {
            scene = argv[i + 1];
        } else if (flag == "--out") {
            out = argv[i + 1];
        } else {
            pictures = argv[i + 1];
            check = true;
        }
    }
    if (scene.empty() || out.empty()) return usage_error("--scene and --out are required");
    try {
        // Everything is read and drawn before the folder is made: a failed run leaves none.
        std::vector<std::pair<std::string, std::vector<uint8_t>>> files;
        std::set<std::string> drawn;
        for (const auto& p : dlaunch::art::draw_launch_pictures()) {
            files.emplace_back(p.file, dlaunch::engine::ImageConversion::encode_to_png(*p.texture));
            drawn.insert(p.file);
        }
        if (check) check_pictures(names_in(pictures), drawn);
        files.emplace_back(scene.filename().string(), read(scene));
        fs::create_directories(out);
        for (const auto& [name, bytes] : files) write(out / name, text_of(bytes));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "dlaunch-art: %s\n", e.what());
        return 1;
    }
    return 0;
}
