#pragma once
// The layer check: reads the `#include "folder/..."` lines of the source tree and reports every
// include against the layer order (engine < util < io < config < runtime < net < ui < boot) that
// is not an allowed upward reach. engine/ includes nothing above it; engine/render/ is included
// by no other folder (SDL stays out of what game modules link); a header never reaches upward.
// A .cpp may include a higher folder's header only by a row of the reaches table, and the row
// must name a header of the .cpp's folder whose "Reaches upward:" comment mentions that folder.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace dlaunch::layers {

// One row of the reaches table: `from` (a .cpp, relative to the source root) includes `to`,
// and `named_in` is the header that says so.
struct Reach {
    std::string from;
    std::string to;
    std::string named_in;
};

// The rows of a table text: one "FROM TO NAMED_IN" per line; blank lines and text after "#" are
// skipped. A line of another shape is a fault, reported in `faults`.
std::vector<Reach> parse_reaches(std::string_view text, std::vector<std::string>& faults);

// The faults of the tree under `root` against `table`, each naming the file, its line and the
// include; a row that allows no include of the tree is a fault too (the table only shrinks).
// Empty when the tree keeps the order.
std::vector<std::string> check_tree(const std::filesystem::path& root,
                                    const std::vector<Reach>& table);

}  // namespace dlaunch::layers
