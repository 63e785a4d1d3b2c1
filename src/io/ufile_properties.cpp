#include "io/ufile.h"

#include <string_view>

#include "engine/files.h"

namespace dlaunch {

namespace {

constexpr std::string_view bom = "\xEF\xBB\xBF";
// An indented line counts as a comment too; a tab does not.
constexpr std::string_view comment_starts = " #/:;@";

void add_line(std::string_view line, std::map<std::string, std::string>& ret) {
    if (line.empty() || comment_starts.find(line.front()) != std::string_view::npos) return;
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos || eq == 0 || eq + 1 == line.size()) return;
    ret.insert_or_assign(std::string(line.substr(0, eq)), std::string(line.substr(eq + 1)));
}

void read_into(const std::string& file, std::map<std::string, std::string>& ret) {
    auto& fs = engine::files();
    if (!fs.is_file(file)) return;
    const std::vector<uint8_t> bytes = fs.read(file);
    Ufile::parse_properties({reinterpret_cast<const char*>(bytes.data()), bytes.size()}, ret);
}

}  // namespace

void Ufile::parse_properties(std::string_view text, std::map<std::string, std::string>& ret) {
    if (text.starts_with(bom)) text.remove_prefix(bom.size());
    while (!text.empty()) {
        const size_t end = text.find_first_of("\r\n");
        if (end == std::string_view::npos) {
            add_line(text, ret);
            break;
        }
        add_line(text.substr(0, end), ret);
        const bool crlf = text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n';
        text.remove_prefix(end + (crlf ? 2 : 1));
    }
}

std::map<std::string, std::string> Ufile::readProperties(const std::string& file,
                                                         std::map<std::string, std::string>* ret) {
    if (!ret) {
        std::map<std::string, std::string> fresh;
        read_into(file, fresh);
        return fresh;
    }
    read_into(file, *ret);
    return *ret;
}

}  // namespace dlaunch
