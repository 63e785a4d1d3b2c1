#pragma once
// The queue of start reports waiting to be sent: in the key-value store, one key per event
// ("report.queue." + its n in 20 digits, so byte order is the order of the starts), its JSON
// object the value. At most max_events events and max_bytes bytes of them: a push drops the
// oldest past either. Pushing the same n again replaces it, so an event queued twice (a kill
// between two commits) goes out once. The functions take the store so that a push joins the
// caller's transaction. Main thread only.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace dlaunch {

namespace engine {
class KeyValueStore;
}

namespace report_queue {

inline constexpr size_t max_events = 64;
inline constexpr size_t max_bytes = 256 * 1024;
// The most bytes of one request's body.
inline constexpr size_t max_request_bytes = 64 * 1024;

struct Item {
    std::string key;
    std::string json;
};

// Queues `json` as the event numbered `n` and drops the oldest past the bounds.
void push(engine::KeyValueStore& s, uint64_t n, const std::string& json);
// Every queued event, oldest first. A value that is not a JSON object (torn, foreign) is
// removed with an error record and not returned.
std::vector<Item> all(engine::KeyValueStore& s);
void remove(engine::KeyValueStore& s, const std::vector<Item>& items);
// The oldest items whose JSON array fits `limit` bytes; at least the first one (an event is
// far smaller than a request).
std::vector<Item> batch(const std::vector<Item>& items, size_t limit = max_request_bytes);
// The JSON array of `items`.
std::string body(const std::vector<Item>& items);

}  // namespace report_queue

}  // namespace dlaunch
