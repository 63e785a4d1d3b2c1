#pragma once
// The one table of start reports: the collector (dlaunch-serve --reports) writes it, the figures
// (dlaunch-publish health) and the automatic halt read it. A column per known field of the
// device's event, the collector's own receive time, and the fields it does not know as one JSON
// object. The README ("Fleet health") documents every column.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace dlaunch::reports {

// The largest request body a device sends and the collector takes.
inline constexpr size_t max_request_bytes = 64 * 1024;

// Created when missing; `UNIQUE(install_id, n)` makes a resent event count once.
inline constexpr std::string_view schema =
    "CREATE TABLE IF NOT EXISTS reports (\n"
    "  id INTEGER PRIMARY KEY,\n"
    "  received INTEGER NOT NULL,\n"  // UTC seconds, the collector's clock
    "  v INTEGER NOT NULL,\n"
    "  install_id TEXT NOT NULL,\n"
    "  n INTEGER NOT NULL,\n"
    "  track TEXT,\n"
    "  envelope_seq INTEGER,\n"
    "  release INTEGER,\n"
    "  sha256 TEXT,\n"
    "  in_rollout INTEGER,\n"
    "  build TEXT,\n"
    "  pf TEXT,\n"
    "  outcome TEXT NOT NULL,\n"
    "  path TEXT,\n"
    "  booted_release INTEGER,\n"
    "  boot_ms INTEGER,\n"
    "  bytes_downloaded INTEGER,\n"
    "  bytes_saved_by_patches INTEGER,\n"
    "  files_fetched INTEGER,\n"
    "  time INTEGER,\n"
    "  roots TEXT,\n"
    "  extra TEXT NOT NULL DEFAULT '{}',\n"
    "  UNIQUE(install_id, n)\n"
    ");\n"
    "CREATE INDEX IF NOT EXISTS reports_by_release ON reports(sha256, received);\n";

// counts: an object of names to integers from 0 to max, stored as its JSON text of at most
// max_bytes.
enum class Kind { text, integer, boolean, counts };

// A known field of the event: its column, its JSON type, whether null is allowed and, for
// integers, the range the collector accepts.
struct Field {
    std::string_view name;
    Kind kind;
    bool nullable;
    int64_t min = 0, max = 0;
    // For text: the longest accepted, in bytes.
    size_t max_bytes = 0;
};

inline constexpr int64_t max_json_integer = 9007199254740991;  // 2^53 - 1

inline constexpr Field fields[] = {
    {"v", Kind::integer, false, 1, 1},
    {"install_id", Kind::text, false, 0, 0, 32},
    {"n", Kind::integer, false, 1, max_json_integer},
    {"track", Kind::text, true, 0, 0, 32},
    {"envelope_seq", Kind::integer, true, 1, max_json_integer},
    {"release", Kind::integer, true, 1, max_json_integer},
    {"sha256", Kind::text, true, 0, 0, 64},
    {"in_rollout", Kind::boolean, true},
    {"build", Kind::text, true, 0, 0, 128},
    {"pf", Kind::text, true, 0, 0, 64},
    {"outcome", Kind::text, false, 0, 0, 32},
    {"path", Kind::text, true, 0, 0, 32},
    {"booted_release", Kind::integer, true, 1, max_json_integer},
    {"boot_ms", Kind::integer, true, 0, max_json_integer},
    {"bytes_downloaded", Kind::integer, true, 0, max_json_integer},
    {"bytes_saved_by_patches", Kind::integer, true, 0, max_json_integer},
    {"files_fetched", Kind::integer, true, 0, max_json_integer},
    {"time", Kind::integer, true, 0, max_json_integer},
    {"roots", Kind::counts, true, 0, max_json_integer, 4096},
};

// The outcomes a start can end with.
inline constexpr std::string_view outcomes[] = {"healthy",      "crashed",     "ended_unknown",
                                                "stopped",      "rolled_back", "version_error",
                                                "storage_full", "net_error"};

}  // namespace dlaunch::reports
