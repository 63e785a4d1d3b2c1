#pragma once
// A POST /report body read into the rows of the reports table: a JSON array of event objects,
// each known field checked against common/report_table.h and the others kept as `extra`. A body
// with anything wrong is refused as a whole, so nothing of it is stored.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace dlaunch::reports {

// The value of a known field: null (or absent), an integer (booleans as 0 and 1), or text.
using Value = std::variant<std::monostate, int64_t, std::string>;

struct Row {
    std::vector<Value> values;  // one per reports::fields, in that order
    std::string extra;          // the unknown fields as one JSON object
};

struct Batch {
    std::vector<Row> rows;
    // Why the body is refused, e.g. "event 2: 'n' must be an integer from 1 to ..."; empty
    // when it is accepted.
    std::string error;
};

Batch read_batch(std::string_view body);

}  // namespace dlaunch::reports
