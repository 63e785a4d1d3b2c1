/*
 * Turns key=value text into map entries and tells an optional report what became of each line that
 * is neither blank nor a comment. readProperties fetches the file's bytes, parse_properties cuts
 * them into numbered lines, and add_line stores one line and then reports it. Storing and
 * reporting test the line separately, so a change to what is accepted must be made in add_line and
 * why_skipped alike.
 */
#include "io/ufile.h"

#include <string_view>

#include "engine/files.h"

namespace dlaunch {

namespace {

constexpr std::string_view bom = "\xEF\xBB\xBF";
// An indented line counts as a comment too; a tab does not.
constexpr std::string_view comment_starts = " #/:;@";
constexpr std::string_view comment_marks = "#/:;@";
constexpr std::string_view white = " \t\f\v";

// A line nobody meant as a setting: white space only, a comment, or an indented comment.
bool blank_or_comment(std::string_view line) {
    const size_t first = line.find_first_not_of(white);
    if (first == std::string_view::npos) return true;
    return comment_starts.find(line.front()) != std::string_view::npos &&
           comment_marks.find(line[first]) != std::string_view::npos;
}

// Why the line is not taken, or null when it is.
const char* why_skipped(std::string_view line, size_t eq) {
    // Empty lines and marked comments were filtered out before this call, so front() has a
    // character to read and a space is the one comment start left.
    if (line.front() == ' ') return "an indented line is taken for a comment";
    if (eq == std::string_view::npos) return "it has no \"=\"";
    if (eq == 0) return "it has no key before \"=\"";
    if (eq + 1 == line.size()) return "its value is empty";
    return nullptr;
}

void add_line(std::string_view line, size_t number, std::map<std::string, std::string>& ret,
              const Ufile::PropertyReport& report) {
    const bool ignored =
        line.empty() || comment_starts.find(line.front()) != std::string_view::npos;
    const size_t eq = line.find('=');
    // The first = splits the line and nothing is trimmed: "a = b=c" gives the key "a " and the
    // value " b=c". A key met again replaces the earlier value.
    if (!ignored && eq != std::string_view::npos && eq != 0 && eq + 1 != line.size())
        ret.insert_or_assign(std::string(line.substr(0, eq)), std::string(line.substr(eq + 1)));
    if (!report || blank_or_comment(line)) return;
    Ufile::PropertyLine l{number, line, {}, why_skipped(line, eq)};
    if (!l.skipped) l.key = line.substr(0, eq);
    report(l);
}

void read_into(const std::string& file, std::map<std::string, std::string>& ret,
               const Ufile::PropertyReport& report) {
    auto& fs = engine::files();
    if (!fs.is_file(file)) return;
    const std::vector<uint8_t> bytes = fs.read(file);
    Ufile::parse_properties({reinterpret_cast<const char*>(bytes.data()), bytes.size()}, ret,
                            report);
}

}  // namespace

void Ufile::parse_properties(std::string_view text, std::map<std::string, std::string>& ret,
                             const PropertyReport& report) {
    // Left in place, the mark would become part of the first key.
    if (text.starts_with(bom)) text.remove_prefix(bom.size());
    for (size_t number = 1; !text.empty(); ++number) {
        const size_t end = text.find_first_of("\r\n");
        if (end == std::string_view::npos) {
            add_line(text, number, ret, report);
            break;
        }
        add_line(text.substr(0, end), number, ret, report);
        // A \r\n pair ends one line, not two; otherwise the reported line numbers would run ahead.
        const bool crlf = text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n';
        text.remove_prefix(end + (crlf ? 2 : 1));
    }
}

std::map<std::string, std::string> Ufile::readProperties(const std::string& file,
                                                         std::map<std::string, std::string>* ret,
                                                         const PropertyReport& report) {
    if (!ret) {
        std::map<std::string, std::string> fresh;
        read_into(file, fresh, report);
        return fresh;
    }
    // Entries already in ret stay unless the file sets the same key, and a missing file changes
    // nothing.
    read_into(file, *ret, report);
    return *ret;
}

}  // namespace dlaunch
