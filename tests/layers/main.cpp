// layer_check SOURCE_ROOT REACHES_TABLE: prints every include against the layer order and exits
// non-zero when there is one.
#include <fstream>
#include <iostream>
#include <sstream>

#include "layers/layer_check.h"

// Exit status 2 means the check did not run (wrong arguments or an unreadable table), 1 that it
// found faults, and 0 that the tree keeps the order.
int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: layer_check SOURCE_ROOT REACHES_TABLE\n";
        return 2;
    }
    std::ifstream in(argv[2]);
    if (!in) {
        std::cerr << "layer_check: cannot read the reaches table '" << argv[2] << "'\n";
        return 2;
    }
    std::ostringstream text;
    text << in.rdbuf();
    std::vector<std::string> faults;
    const auto table = dlaunch::layers::parse_reaches(text.str(), faults);
    // Appended after the table's own faults, so a malformed row is printed ahead of the include it
    // failed to allow.
    for (const std::string& f : dlaunch::layers::check_tree(argv[1], table)) faults.push_back(f);
    for (const std::string& f : faults) std::cerr << f << "\n";
    if (!faults.empty()) {
        std::cerr << faults.size() << " include(s) against the layer order\n";
        return 1;
    }
    std::cout << "every include of " << argv[1] << " keeps the layer order\n";
    return 0;
}
