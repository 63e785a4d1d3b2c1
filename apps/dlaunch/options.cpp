/*
 * Turns the argument list into one Options value in a single pass from left to right. Each flag is
 * checked as it is met, and a settings file is opened and merged at that moment, so the order of
 * --settings and --set decides which value of a key stays. Rules that join two flags wait until
 * the pass is over, since either flag may come first. A fault that stops the program leaves as an
 * exception, so the caller gets a complete Options or none.
 */
#include "options.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

#include "common/command_line.h"
#include "config/host_settings.h"
#include "io/ufile.h"

namespace dlaunch::host {

// The window's flags only where the build has the window: the headless build refuses them.
const char* const usage =
    "usage: dlaunch [--data DIR] [--assets DIR] [--package FILE.zip] [--settings FILE]\n"
    "               [--set KEY=VALUE]... [--fps N] [--virtual-time] [--max-seconds S]\n"
    "               [--frame-stats FILE]\n"
#if DLAUNCH_WINDOW
    "               [--window | --headless]\n"
    "               [--screenshot FILE.png [--screenshot-at FRAME]]\n"
#else
    "               [--headless]\n"
#endif
    "       dlaunch --status [--json] [--data DIR]\n"
    "       dlaunch --clear-cache [--data DIR]\n"
    "\n"
    "Starts the engine, shows the launch screen and runs the frame loop until the game quits.\n"
    "\n"
    "  --data DIR         the application's data folder, where the cache and logs go\n"
    "                     (default: ./dlaunch-data, created when missing)\n"
    "  --assets DIR       the packaged assets folder\n"
    "  --package FILE.zip run as Android, with this zip as the application package\n"
    "  --settings FILE    host settings, one key=value a line\n"
    "  --set KEY=VALUE    one host setting; a later --set or --settings replaces an earlier one\n"
#if DLAUNCH_WINDOW
    "  --window           show the launch screen in a window (the default when a display is\n"
    "                     there); the terminal shows it too\n"
    "  --headless         show the launch screen on the terminal only\n"
#else
    "  --headless         show the launch screen on the terminal (this build has no window)\n"
#endif
    "  --fps N            frames per second, 1 to 1000 (default 30)\n"
    "  --virtual-time     advance the clock one frame per frame without sleeping; while\n"
    "                     transfers run a frame first waits up to one real frame time for them\n"
    "  --max-seconds S    stop after S seconds (virtual seconds with --virtual-time)\n"
    "  --frame-stats FILE at exit, write one line per frame: FRAME WORK_US STEP, the frame\n"
    "                     from 1, the main thread's work in it in microseconds (wall time,\n"
    "                     real even with --virtual-time) and the boot step it ended in: start,\n"
    "                     query, manifest, downloads, decoding, loading, or game once the\n"
    "                     game's entry point has run\n"
#if DLAUNCH_WINDOW
    "  --screenshot FILE.png\n"
    "                     render a frame into a PNG file (the window's when there is one)\n"
    "  --screenshot-at FRAME\n"
    "                     the frame to render, from 1 (default: the frame in which the game's\n"
    "                     entry point ran; the last frame when dlaunch stops first)\n"
#endif
    "\n"
    "--status prints the device's install id, release track (game, envelope seq, its bucket of a\n"
    "staged candidate), releases (current, good, bad, with their release numbers, crashes and\n"
    "unknown ends), the optional update downloading or ready, and what the cache holds; with\n"
    "--json one JSON object (see the README).\n"
    "--clear-cache removes the cache and the release records but keeps the install id, the\n"
    "seqs of the newest signed release and track envelopes seen, the track envelopes and the\n"
    "roots of trust. Neither boots.\n"
    "\n"
    "The launch scene is ASSETS/launch/launch.scene.json when the packaged assets have it, else\n"
    "the built-in one.\n"
    "\n"
#if DLAUNCH_WINDOW
    "Exit status: 0 the game asked to quit or the window was closed (or --help), 1 a start-up\n"
    "failure (bad command line, unreadable settings file, misspelt security key such as\n"
    "manifest_key, broken scene file, no window for --window, ...) or a screenshot that could\n"
    "not be written, 2 --max-seconds ran out first,\n"
#else
    "Exit status: 0 the game asked to quit (or --help), 1 a start-up failure (bad command\n"
    "line, unreadable settings file, misspelt security key such as manifest_key, broken scene\n"
    "file, ...), 2 --max-seconds ran out first,\n"
#endif
    "128 + N signal N stopped it (SIGTERM 143, SIGINT 130; the frame finishes and the scene is\n"
    "destroyed first).\n";

namespace {

// Works directly on the Options being built: pairs go into o.settings, and faults that do not stop
// the program gather in settings_warnings. If it throws, some pairs may already be merged; that
// does not matter, because the exception also ends parse_options and o is dropped.
void read_settings_file(const std::string& file, Options& o) {
    std::ifstream in(file, std::ios::binary);
    if (!in) throw OptionError("cannot read settings file '" + file + "': " + std::strerror(errno));
    std::ostringstream text;
    // An empty file inserts no characters, which sets failbit on text and not on in; text.str() is
    // then empty and the file adds no settings.
    text << in.rdbuf();
    if (in.bad()) throw OptionError("cannot read settings file '" + file + "'");
    try {
        Ufile::parse_properties(
            text.str(), o.settings,
            HostSettings::report_to(o.settings_warnings, file, HostSettings::Source::host));
    } catch (const HostSettings::Refused& e) {
        // The text stays as it is and only the type changes, to the one parse_options declares for
        // its callers.
        throw OptionError(e.what());
    }
}

}  // namespace

// args starts after the program name. An empty list is valid and gives the defaults: a boot at 30
// frames per second with no time limit.
Options parse_options(const std::vector<std::string>& args) {
    Options o;
    command_line::Args in(args, command_line::Args::Values::any);
    while (!in.done()) {
        const std::string& flag = in.next();
        if (command_line::is_help(flag)) {
            // Help does not end the pass, so a fault later on the line still wins: --help --fps 0
            // fails on the range instead of printing the usage.
            o.help = true;
            continue;
        }
        // Both flags are accepted here in every build; main asks host::unavailable afterwards
        // whether this build can do what was chosen.
        if (flag == "--headless" || flag == "--window") {
            const auto view = flag == "--window" ? Options::View::window : Options::View::headless;
            // View::automatic means that neither flag was seen yet. Repeating the same flag
            // passes, so --window --window is fine, while --window --headless is a conflict in
            // either order.
            if (o.view != Options::View::automatic && o.view != view)
                command_line::exclusive("--window", "--headless");
            o.view = view;
            continue;
        }
        if (flag == "--status" || flag == "--clear-cache") {
            const auto c =
                flag == "--status" ? Options::Command::status : Options::Command::clear_cache;
            // Command::boot doubles as "no command chosen yet", so the same command twice is
            // accepted and two different ones are not.
            if (o.command != Options::Command::boot && o.command != c)
                command_line::exclusive("--status", "--clear-cache");
            o.command = c;
            continue;
        }
        if (flag == "--json") {
            o.json = true;
            continue;
        }
        if (flag == "--virtual-time") {
            o.virtual_time = true;
            continue;
        }
        // This list and the branches below must agree. The last branch has no test of its own and
        // takes whatever is left as --max-seconds, so a flag added here without a branch would be
        // read as a number of seconds.
        const bool takes_value = flag == "--data" || flag == "--assets" || flag == "--package" ||
                                 flag == "--settings" || flag == "--set" || flag == "--fps" ||
                                 flag == "--max-seconds" || flag == "--screenshot" ||
                                 flag == "--screenshot-at" || flag == "--frame-stats";
        // Comes before the value is fetched, so a misspelt flag at the end of the line is reported
        // as unknown and not as lacking its value.
        if (!takes_value) command_line::unknown(flag);
        // A flag given again replaces its value, except --set and --settings, which add.
        const std::string& v = in.value(flag);
        // An empty --set argument is let through because the KEY=VALUE check below rejects it with
        // a message that fits better.
        if (v.empty() && flag != "--set") throw OptionError(flag + " needs a non-empty value");
        if (flag == "--data") {
            o.data = v;
        } else if (flag == "--assets") {
            o.assets = v;
        } else if (flag == "--package") {
            o.package = v;
        } else if (flag == "--settings") {
            read_settings_file(v, o);
        } else if (flag == "--set") {
            // The first '=' splits the pair, so a=b=c sets a to "b=c" and a= sets a to the empty
            // string. With =x the position is 0, which would mean an empty key, and it is refused.
            const size_t eq = v.find('=');
            if (eq == std::string::npos || eq == 0)
                throw OptionError("--set needs KEY=VALUE, not '" + v + "'");
            const std::string key = v.substr(0, eq);
            // A key fault comes in two degrees: one that stops ends the parse, any other becomes a
            // warning and the pair is still stored below.
            if (auto fault = HostSettings::key_fault(key, HostSettings::Source::host)) {
                if (fault->stops) throw OptionError("--set: " + fault->message);
                o.settings_warnings.push_back("--set: " + fault->message);
            }
            o.settings[key] = v.substr(eq + 1);
        } else if (flag == "--frame-stats") {
            o.frame_stats = v;
        } else if (flag == "--fps") {
            // The lower bound also protects the frame loop in main, which divides 1000 by fps: 30
            // gives 33 ms, 1000 gives 1 ms, and 0 would be a division by zero.
            o.fps = static_cast<int>(command_line::whole_number(flag, v, 1, 1000));
        } else if (flag == "--screenshot") {
            o.screenshot = v;
        } else if (flag == "--screenshot-at") {
            // Starting at 1 keeps 0 free to mean "not given", which the check after the loop
            // relies on.
            o.screenshot_at =
                command_line::whole_number(flag, v, 1, INT64_MAX, "a frame number from 1");
        } else {
            // Zero is refused because a max_seconds of 0 already stands for no limit.
            o.max_seconds = command_line::number_above_zero(flag, v, "a number of seconds above 0");
        }
    }
    // Checked after the loop so that --json --status and --status --json are both accepted.
    if (o.json && o.command != Options::Command::status)
        throw OptionError("--json goes with --status only");
    if (!o.frame_stats.empty() && o.command != Options::Command::boot)
        throw OptionError("--frame-stats goes with a boot only, not --status or --clear-cache");
    if (o.screenshot_at != 0 && o.screenshot.empty())
        throw OptionError("--screenshot-at needs --screenshot FILE.png");
    return o;
}

}  // namespace dlaunch::host
