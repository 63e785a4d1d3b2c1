// dlaunch-art: draws the pictures of the default launch scene and makes its built-in copy. The
// build runs it: the scene file and the pictures go into --out (a folder to copy into a packaged
// assets folder as "launch/" and restyle), and --source gets the C++ source that compiles the
// same files into the library as the built-in scene.
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "engine/image_conversion.h"
#include "pictures.h"

namespace fs = std::filesystem;

namespace {

const char* const usage = "usage: dlaunch-art --scene FILE.json --out DIR --source FILE.cpp\n";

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

std::string embedding(const std::vector<std::pair<std::string, std::vector<uint8_t>>>& files) {
    std::string s =
        "// Made by dlaunch-art from the launch scene and its pictures; the build remakes it.\n"
        "#include <array>\n#include <string_view>\n\n#include \"boot/launch_scene.h\"\n\n"
        "namespace dlaunch {\n\nnamespace {\n\n";
    for (size_t i = 0; i < files.size(); ++i) {
        s += "const uint8_t file" + std::to_string(i) + "[] = {";
        const auto& bytes = files[i].second;
        for (size_t k = 0; k < bytes.size(); ++k) {
            if (k % 24 == 0) s += "\n   ";
            s += " " + std::to_string(bytes[k]) + ",";
        }
        s += "\n};\n";
    }
    s += "\nstruct File {\n    std::string_view name;\n    std::span<const uint8_t> bytes;\n};\n\n";
    s += "const std::array<File, " + std::to_string(files.size()) + "> files = {{\n";
    for (size_t i = 0; i < files.size(); ++i)
        s += "    {\"" + files[i].first + "\", file" + std::to_string(i) + "},\n";
    s += "}};\n\n}  // namespace\n\n"
         "std::span<const uint8_t> LaunchScene::builtin_file(std::string_view name) {\n"
         "    for (const File& f : files)\n"
         "        if (f.name == name) return f.bytes;\n"
         "    return {};\n}\n\n}  // namespace dlaunch\n";
    return s;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::string(argv[1]) == "--help") {
        std::fputs(usage, stdout);
        return 0;
    }
    fs::path scene, out, source;
    for (int i = 1; i < argc; i += 2) {
        const std::string flag = argv[i];
        fs::path* value = flag == "--scene"    ? &scene
                          : flag == "--out"    ? &out
                          : flag == "--source" ? &source
                                               : nullptr;
        if (!value || i + 1 >= argc) {
            std::fputs(usage, stderr);
            return 2;
        }
        *value = argv[i + 1];
    }
    if (scene.empty() || out.empty() || source.empty()) {
        std::fputs(usage, stderr);
        return 2;
    }
    try {
        fs::create_directories(out);
        std::vector<std::pair<std::string, std::vector<uint8_t>>> files;
        files.emplace_back(scene.filename().string(), read(scene));
        for (const auto& p : dlaunch::art::draw_launch_pictures())
            files.emplace_back(p.file, dlaunch::engine::ImageConversion::encode_to_png(*p.texture));
        for (const auto& [name, bytes] : files) write(out / name, text_of(bytes));
        write(source, embedding(files));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "dlaunch-art: %s\n", e.what());
        return 1;
    }
    return 0;
}
