/*
 * Parses the request body, then walks the events in order and, within each, the shared `fields`
 * table in order. value_of checks and converts one known field and kind_name words the same rule
 * for the error text, so the two must change together. Known fields are erased from the parsed
 * event as they are read, and what remains is dumped as `extra`. The first fault ends the walk and
 * replaces the whole batch with its reason.
 */
#include "serve/report_batch.h"

#include <nlohmann/json.hpp>

#include "common/report_table.h"
#include "engine/json_reader.h"

namespace dlaunch::reports {

namespace {

using nlohmann::json;

std::string kind_name(const Field& f) {
    switch (f.kind) {
        case Kind::integer:
            return "an integer from " + std::to_string(f.min) + " to " + std::to_string(f.max);
        case Kind::boolean:
            return "true or false";
        case Kind::text:
            return "a string of at most " + std::to_string(f.max_bytes) + " bytes";
        case Kind::counts:
            return "an object of integers from 0 to " + std::to_string(f.max) + ", at most " +
                   std::to_string(f.max_bytes) + " bytes";
    }
    return {};
}

// The value of `f` in `v`, or nothing when it has the wrong type or range. Numbers with a
// fraction or an exponent are not integers, whatever their value.
std::optional<Value> value_of(const Field& f, const json& v) {
    switch (f.kind) {
        case Kind::integer: {
            int64_t n = 0;
            // nlohmann's is_number_integer is true for unsigned values too, hence the second test.
            // Its parser stores a literal without a minus sign as unsigned, so parsed negatives
            // come through here.
            if (v.is_number_integer() && !v.is_number_unsigned()) {
                n = v.get<int64_t>();
            } else if (v.is_number_unsigned()) {
                const uint64_t u = v.get<uint64_t>();
                // Compared while still unsigned: 18446744073709551615 would become -1 in the cast
                // below and could then pass for a field whose minimum is negative.
                if (u > static_cast<uint64_t>(f.max)) return std::nullopt;
                n = static_cast<int64_t>(u);
            } else {
                return std::nullopt;
            }
            if (n < f.min || n > f.max) return std::nullopt;
            return Value(n);
        }
        case Kind::boolean:
            if (!v.is_boolean()) return std::nullopt;
            return Value(int64_t{v.get<bool>() ? 1 : 0});
        case Kind::text:
            // The limit counts the bytes of the UTF-8 text, not its characters: "é" takes two.
            if (!v.is_string() || v.get_ref<const std::string&>().size() > f.max_bytes)
                return std::nullopt;
            return Value(v.get<std::string>());
        case Kind::counts: {
            if (!v.is_object()) return std::nullopt;
            for (const auto& [name, n] : v.items())
                if (!n.is_number_unsigned() || n.get<uint64_t>() > static_cast<uint64_t>(f.max))
                    return std::nullopt;
            // The limit applies to the compact text that gets stored, not to the text received: {
            // "a" : 1 } is dumped as {"a":1} and counts as 7 bytes.
            std::string text = v.dump();
            if (text.size() > f.max_bytes) return std::nullopt;
            return Value(std::move(text));
        }
    }
    return std::nullopt;
}

}  // namespace

Batch read_batch(std::string_view body) {
    Batch out;
    json doc;
    try {
        doc = engine::read_json(body);
    } catch (const json::exception& e) {
        out.error = std::string("not JSON: ") + e.what();
        return out;
    }
    // An empty array passes, giving no rows and no error.
    if (!doc.is_array()) {
        out.error = "not a JSON array of event objects";
        return out;
    }
    out.rows.reserve(doc.size());
    for (size_t i = 0; i < doc.size(); ++i) {
        json& event = doc[i];
        const std::string at = "event " + std::to_string(i + 1) + ": ";
        if (!event.is_object()) {
            // Assigning a new Batch also drops the rows read so far, so an error is not returned
            // together with rows.
            out = {{}, at + "not a JSON object"};
            return out;
        }
        Row row;
        row.values.reserve(std::size(fields));
        for (const Field& f : fields) {
            const auto it = event.find(f.name);
            if (it == event.end() || it->is_null()) {
                if (!f.nullable) {
                    out = {{}, at + "'" + std::string(f.name) + "' is missing or null"};
                    return out;
                }
                // An empty value holds the field's place, because Store::add matches values to
                // columns by position alone.
                row.values.emplace_back();
            } else if (std::optional<Value> v = value_of(f, *it)) {
                row.values.push_back(std::move(*v));
            } else {
                out = {{},
                       at + "'" + std::string(f.name) + "' must be " + kind_name(f) +
                           (f.nullable ? " or null" : "")};
                return out;
            }
            // An explicit null is erased too, or it would turn up in `extra`. This has to follow
            // value_of, which reads the element through `it`.
            if (it != event.end()) event.erase(it);
        }
        row.extra = event.dump();
        out.rows.push_back(std::move(row));
    }
    return out;
}

}  // namespace dlaunch::reports
