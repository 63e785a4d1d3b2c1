#include "options.h"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

#include "io/ufile.h"

namespace dlaunch::host {

const char* const usage =
    "usage: dlaunch [--data DIR] [--assets DIR] [--package FILE.zip] [--settings FILE]\n"
    "               [--set KEY=VALUE]... [--headless] [--fps N] [--virtual-time]\n"
    "               [--max-seconds S]\n"
    "\n"
    "Starts the engine, shows the launch screen and runs the frame loop until the game quits.\n"
    "\n"
    "  --data DIR         the application's data folder, where the cache and logs go\n"
    "                     (default: ./dlaunch-data, created when missing)\n"
    "  --assets DIR       the packaged assets folder\n"
    "  --package FILE.zip run as Android, with this zip as the application package\n"
    "  --settings FILE    host settings, one key=value a line\n"
    "  --set KEY=VALUE    one host setting; a later --set or --settings replaces an earlier one\n"
    "  --headless         show the launch screen on the terminal (the default, and for now the\n"
    "                     only mode)\n"
    "  --fps N            frames per second, 1 to 1000 (default 30)\n"
    "  --virtual-time     advance the clock one frame per frame without sleeping; while\n"
    "                     transfers run a frame first waits up to one real frame time for them\n"
    "  --max-seconds S    stop after S seconds (virtual seconds with --virtual-time)\n"
    "\n"
    "Exit status: 0 the game asked to quit (or --help), 1 a start-up failure (bad command line,\n"
    "unreadable settings file, ...), 2 --max-seconds ran out first.\n";

namespace {

void read_settings_file(const std::string& file, std::map<std::string, std::string>& out) {
    std::ifstream in(file, std::ios::binary);
    if (!in) throw OptionError("cannot read settings file '" + file + "': " + std::strerror(errno));
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) throw OptionError("cannot read settings file '" + file + "'");
    Ufile::parse_properties(text.str(), out);
}

int parse_fps(const std::string& v) {
    size_t used = 0;
    int n = 0;
    try {
        n = std::stoi(v, &used);
    } catch (const std::exception&) {
        used = 0;
    }
    if (used == 0 || used != v.size() || n < 1 || n > 1000)
        throw OptionError("--fps needs a whole number from 1 to 1000, not '" + v + "'");
    return n;
}

double parse_seconds(const std::string& v) {
    size_t used = 0;
    double s = 0;
    try {
        s = std::stod(v, &used);
    } catch (const std::exception&) {
        used = 0;
    }
    if (used == 0 || used != v.size() || !std::isfinite(s) || s <= 0)
        throw OptionError("--max-seconds needs a number of seconds above 0, not '" + v + "'");
    return s;
}

}  // namespace

Options parse_options(const std::vector<std::string>& args) {
    Options o;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& flag = args[i];
        if (flag == "--help" || flag == "-h") {
            o.help = true;
            continue;
        }
        if (flag == "--headless") continue;
        if (flag == "--virtual-time") {
            o.virtual_time = true;
            continue;
        }
        const bool takes_value = flag == "--data" || flag == "--assets" || flag == "--package" ||
                                 flag == "--settings" || flag == "--set" || flag == "--fps" ||
                                 flag == "--max-seconds";
        if (!takes_value) throw OptionError("unknown argument '" + flag + "'");
        if (i + 1 >= args.size()) throw OptionError(flag + " needs a value");
        const std::string& v = args[++i];
        if (v.empty() && flag != "--set") throw OptionError(flag + " needs a non-empty value");
        if (flag == "--data") {
            o.data = v;
        } else if (flag == "--assets") {
            o.assets = v;
        } else if (flag == "--package") {
            o.package = v;
        } else if (flag == "--settings") {
            read_settings_file(v, o.settings);
        } else if (flag == "--set") {
            const size_t eq = v.find('=');
            if (eq == std::string::npos || eq == 0)
                throw OptionError("--set needs KEY=VALUE, not '" + v + "'");
            o.settings[v.substr(0, eq)] = v.substr(eq + 1);
        } else if (flag == "--fps") {
            o.fps = parse_fps(v);
        } else {
            o.max_seconds = parse_seconds(v);
        }
    }
    return o;
}

}  // namespace dlaunch::host
