/*
 * Sorts source paths and quoted includes into layers by their text alone, then compares the two
 * layers' places in a fixed order. parse_reaches turns the table text into rows; check_tree takes
 * those rows, walks the sorted sources line by line and puts each include through a chain of
 * rules, where the first that applies settles it. Only an upward include from a .cpp gets as far
 * as the table. Rows that such includes match are remembered, so that the leftovers can be
 * reported once the whole tree is read. A broken rule throws nothing: faults are gathered as
 * strings for the caller.
 */
#include "layers/layer_check.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <fstream>
#include <optional>
#include <regex>
#include <set>
#include <sstream>

namespace dlaunch::layers {

namespace fs = std::filesystem;

namespace {

// The system's folders, lowest first. engine/render/ stands beside them, above the engine only.
constexpr std::array<std::string_view, 8> kOrder = {"engine",  "util", "io", "config",
                                                    "runtime", "net",  "ui", "boot"};
constexpr std::string_view kRender = "engine/render";

// The layer of a path relative to the source root: its first folder, or engine/render.
std::optional<std::string> layer_of(std::string_view path) {
    // Tested before the general rule, which would see only the first folder and answer "engine".
    // The added slash keeps engine/renderer/x.h and engine/render.h in the engine layer.
    if (path.starts_with(std::string(kRender) + "/")) return std::string(kRender);
    const size_t slash = path.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    const std::string_view first = path.substr(0, slash);
    if (std::find(kOrder.begin(), kOrder.end(), first) == kOrder.end()) return std::nullopt;
    return std::string(first);
}

size_t rank(const std::string& layer) {
    if (layer == kRender) return 0;
    // The index in kOrder is the rank: util gives 1, config 3. A name outside the array would give
    // 8, above boot, so pass only what layer_of returned.
    return static_cast<size_t>(std::find(kOrder.begin(), kOrder.end(), layer) - kOrder.begin());
}

std::string read_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

bool is_header(std::string_view path) {
    return path.ends_with(".h") || path.ends_with(".hpp");
}

// Whether the "Reaches upward:" comment of `header` mentions folder `layer` ("net/", not
// "engine/net/").
bool names_reach(const std::string& header, const std::string& layer) {
    std::istringstream lines(header);
    std::string line, comment;
    bool in = false;
    while (std::getline(lines, line)) {
        const size_t start = line.find_first_not_of(" \t");
        // The npos test comes first because compare throws when its start lies past the end. A
        // blank line therefore counts as no comment.
        const bool is_comment = start != std::string::npos && line.compare(start, 2, "//") == 0;
        if (!in && is_comment && line.find("Reaches upward:") != std::string::npos) in = true;
        // The comment ends at the first line that is not a // line, so a folder mentioned further
        // down in the header does not count.
        if (in && !is_comment) break;
        if (in) comment += line + "\n";
    }
    const std::string word = layer + "/";
    for (size_t at = comment.find(word); at != std::string::npos; at = comment.find(word, at + 1)) {
        // A match inside a longer word or path is passed over: for "net/", neither "subnet/" nor
        // "engine/net/" counts, and the search goes on one character later. The cast is needed
        // because isalnum is undefined for negative char values.
        const bool starts_word =
            at == 0 || !(std::isalnum(static_cast<unsigned char>(comment[at - 1])) ||
                         comment[at - 1] == '/' || comment[at - 1] == '_');
        if (starts_word) return true;
    }
    return false;
}

}  // namespace

std::vector<Reach> parse_reaches(std::string_view text, std::vector<std::string>& faults) {
    std::vector<Reach> rows;
    std::istringstream lines{std::string(text)};
    std::string line;
    for (int n = 1; std::getline(lines, line); ++n) {
        // Cut before the split, so a line with only a comment becomes empty and is skipped. n
        // still counts it, which keeps reported line numbers true to the text.
        if (const size_t hash = line.find('#'); hash != std::string::npos) line.resize(hash);
        std::istringstream words(line);
        std::vector<std::string> w;
        for (std::string s; words >> s;) w.push_back(s);
        if (w.empty()) continue;
        // A malformed line gives a fault and no row, so an include it was meant to allow is later
        // reported by check_tree as well.
        if (w.size() != 3) {
            faults.push_back("reaches table, line " + std::to_string(n) +
                             ": expected \"FROM TO NAMED_IN\", found \"" + line + "\"");
            continue;
        }
        rows.push_back({w[0], w[1], w[2]});
    }
    return rows;
}

std::vector<std::string> check_tree(const fs::path& root, const std::vector<Reach>& table) {
    std::vector<std::string> faults;
    if (!fs::is_directory(root)) return {"no source folder at " + root.string()};
    std::vector<std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        const std::string ext = e.path().extension().string();
        if (e.is_regular_file() && (ext == ".h" || ext == ".hpp" || ext == ".cpp"))
            files.push_back(fs::relative(e.path(), root).generic_string());
    }
    // Directory iteration has no fixed order; sorting makes the faults come out in the same order
    // on each run.
    std::sort(files.begin(), files.end());

    std::set<size_t> used;
    // Anchored to the line start, so an include behind // does not match, nor does one in angle
    // brackets. The backslash before the last quote keeps the raw string from ending at the
    // group's closing parenthesis.
    const std::regex include_line(R"(^\s*#\s*include\s*"([^"]*)\")");
    for (const std::string& file : files) {
        const std::optional<std::string> from = layer_of(file);
        if (!from) {
            faults.push_back(file + ": not in a folder of the layer order");
            continue;
        }
        std::istringstream lines(read_text(root / file));
        std::string line;
        for (int n = 1; std::getline(lines, line); ++n) {
            std::smatch m;
            if (!std::regex_search(line, m, include_line)) continue;
            const std::string to = m[1];
            const std::string where = file + ":" + std::to_string(n) + ": #include \"" + to + "\"";
            // The target is judged by its text, as a path from the source root. It need not exist
            // and is not resolved against the including file's folder.
            const std::optional<std::string> target = layer_of(to);
            if (!target) {
                faults.push_back(where + ": names no folder of the layer order (the include " +
                                 "root is src/)");
                continue;
            }
            // Settled before ranks are compared: util/ including engine/render/x.h has ranks 1 and
            // 0 and would pass the rank test below.
            if (*target == kRender || *from == kRender) {
                if (*from != kRender)
                    faults.push_back(where + ": engine/render/ is for the host and the tests");
                else if (*target != kRender && *target != "engine")
                    faults.push_back(where + ": engine/render/ sits on the engine alone");
                continue;
            }
            // The engine's rule stands ahead of the table lookup, so no row can open an upward
            // include for it; such a row ends up reported as unused.
            if (*from == "engine") {
                if (*target != "engine")
                    faults.push_back(where + ": engine/ includes nothing of the system");
                continue;
            }
            // Equal rank means the same folder. config/ (3) including util/ (1) stops here, while
            // util/ including config/ goes on as an upward reach.
            if (rank(*target) <= rank(*from)) continue;
            const std::string upward = where + ": " + *from + "/ is below " + *target + "/";
            if (is_header(file)) {
                faults.push_back(upward + "; a header reaches upward by a forward declaration");
                continue;
            }
            // Both paths must match the row exactly. The search stops at the first match, so a
            // second identical row is never marked used and is reported at the end.
            const auto row = std::find_if(table.begin(), table.end(), [&](const Reach& r) {
                return r.from == file && r.to == to;
            });
            if (row == table.end()) {
                faults.push_back(upward + ", and the reaches table does not allow it");
                continue;
            }
            // Marked before the named header is checked, so a row with a wrong header gives one
            // fault and not a second one for being unused.
            used.insert(static_cast<size_t>(row - table.begin()));
            if (layer_of(row->named_in) != from || !is_header(row->named_in) ||
                !fs::is_regular_file(root / row->named_in))
                faults.push_back(upward + "; its row names " + row->named_in +
                                 ", which is no header of " + *from + "/");
            else if (!names_reach(read_text(root / row->named_in), *target))
                faults.push_back(upward + "; " + row->named_in + " does not name the reach in " +
                                 "its \"Reaches upward:\" line");
        }
    }
    for (size_t i = 0; i < table.size(); ++i)
        if (!used.count(i))
            faults.push_back("reaches table: " + table[i].from + " -> " + table[i].to +
                             " allows no upward include of the tree; remove the row");
    return faults;
}

}  // namespace dlaunch::layers
