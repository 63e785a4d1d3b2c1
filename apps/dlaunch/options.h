#pragma once
// The command line of dlaunch, read without touching the engine, so every fault is reported
// before anything starts.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/command_line.h"

namespace dlaunch::host {

// A command line or settings fault; the message names the flag or file.
using OptionError = command_line::UsageError;

struct Options {
    std::string data;     // the storage base; empty: dlaunch-data in the working directory
    std::string assets;   // packaged assets; empty: the platform's default
    std::string package;  // non-empty: run as Android with this zip as the package
    // The host settings: --settings files and --set pairs merged in command-line order.
    std::map<std::string, std::string> settings;
    // What the settings hold that the system will not read as meant: each skipped line of a
    // settings file that is not blank or a comment, and each key not among the known ones.
    std::vector<std::string> settings_warnings;
    // Where the launch screen is drawn besides the terminal.
    enum class View { automatic, window, headless } view = View::automatic;
    std::string screenshot;     // non-empty: the PNG file a frame is rendered into
    int64_t screenshot_at = 0;  // the frame number; 0: the frame in which the game's entry ran
    std::string frame_stats;    // non-empty: the file each frame's work time is written into
    int fps = 30;
    bool virtual_time = false;
    double max_seconds = 0;  // 0: no limit
    bool help = false;
    // Instead of a boot: print the releases and the cache, or clear the cache.
    enum class Command { boot, status, clear_cache } command = Command::boot;
    // --status as one JSON object.
    bool json = false;
};

extern const char* const usage;

// Reads argv[1..]; settings files are read here too. Throws OptionError.
Options parse_options(const std::vector<std::string>& args);

}  // namespace dlaunch::host
