#pragma once
// Asset archives for the game to load with E_api::ab_mm_load: files packed in the engine's
// archive format, each asset's kind chosen by its file's extension. Main thread only.
#include <string>
#include <vector>

namespace dlaunch::publish {

struct ArchiveEntry {
    std::string name;  // the asset's name in the archive
    std::string file;
};

struct ArchiveOptions {
    std::string out;
    // XOR the first 64 bytes with the build's key, as ab_mm_load undoes.
    bool scramble = false;
    std::vector<ArchiveEntry> entries;
};

// Writes the archive to options.out (its folder created when missing) through a temporary file
// renamed into place, padded to the 64 bytes that scrambling covers, and returns its listing:
// a "name=kind=bytes" line per asset. Everything is read and checked first: an unreadable file, a
// picture the engine cannot decode or two assets of one name throw std::runtime_error naming the
// file, with nothing written.
std::string write_archive(const ArchiveOptions& options);

}  // namespace dlaunch::publish
