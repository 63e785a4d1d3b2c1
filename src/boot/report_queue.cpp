/*
 * Keeps events in the store itself, with no copy in memory, so each call reads the current queue.
 * The sending path is all, then batch, then body, and remove once the events are settled.
 * Oldest-first order rests entirely on the key format.
 */
#include "boot/report_queue.h"

#include <cstdio>
#include <nlohmann/json.hpp>

#include "engine/key_value_store.h"
#include "util/eutil.h"

namespace dlaunch::report_queue {

namespace {

constexpr const char* kPrefix = "report.queue.";

std::string key_of(uint64_t n) {
    char digits[24];
    // Zero padding makes byte order equal numeric order: without it "10" would sort before "9".
    // Twenty digits hold the largest uint64_t.
    std::snprintf(digits, sizeof digits, "%020llu", static_cast<unsigned long long>(n));
    return kPrefix + std::string(digits);
}

bool is_object(const std::string& text) {
    // With exceptions off, a parse failure comes back as a discarded value.
    const nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
    return !j.is_discarded() && j.is_object();
}

}  // namespace

void push(engine::KeyValueStore& s, uint64_t n, const std::string& json) {
    s.transaction([&] {
        s.set(key_of(n), json);
        // Read back after the write, so the new event counts towards both bounds.
        std::vector<Item> items = all(s);
        size_t bytes = 0;
        for (const Item& i : items) bytes += i.json.size();
        size_t drop = 0;
        // Either bound alone forces a drop: 66 small events lose the first two. An event larger
        // than max_bytes by itself empties the queue, itself included.
        while (drop < items.size() && (items.size() - drop > max_events || bytes > max_bytes)) {
            bytes -= items[drop].json.size();
            s.remove(items[drop].key);
            ++drop;
        }
        if (drop > 0)
            Eutil::log2fileWarn("[report] the queue is full: dropped the oldest", drop, "events");
    });
}

std::vector<Item> all(engine::KeyValueStore& s) {
    std::vector<Item> out;
    for (std::string& key : s.keys_with_prefix(kPrefix)) {
        std::string json = s.get(key, "");
        if (!is_object(json)) {
            Eutil::log2fileErr("[report] dropped a queued event that is not a JSON object:", key,
                               "in", s.path());
            s.remove(key);
            continue;
        }
        out.push_back({std::move(key), std::move(json)});
    }
    return out;
}

void remove(engine::KeyValueStore& s, const std::vector<Item>& items) {
    s.transaction([&] {
        for (const Item& i : items) s.remove(i.key);
    });
}

std::vector<Item> batch(const std::vector<Item>& items, size_t limit) {
    std::vector<Item> out;
    size_t bytes = 2;  // "[]"
    for (const Item& i : items) {
        // Every item after the first also costs a comma. With limit 10 and two 4-byte items, the
        // first makes 6 and the second would make 11, so only the first is taken.
        const size_t more = i.json.size() + (out.empty() ? 0 : 1);
        if (!out.empty() && bytes + more > limit) break;
        bytes += more;
        out.push_back(i);
    }
    return out;
}

std::string body(const std::vector<Item>& items) {
    std::string text = "[";
    for (const Item& i : items) {
        if (text.size() > 1) text += ',';
        text += i.json;
    }
    return text + "]";
}

}  // namespace dlaunch::report_queue
