#pragma once
// A row of a table of files compiled into a program or library by dlaunch_embed_files
// (cmake/dlaunch_embed.cmake): a row per file, then a row of nulls. Each user declares the table
// the build made for it, e.g.
//   extern "C" __attribute__((visibility("hidden"))) const dlaunch_embedded_file NAME[];
#include <cstddef>
#include <cstdint>

extern "C" {
struct dlaunch_embedded_file {
    const char* name;
    const uint8_t* bytes;
    size_t size;
};
}
