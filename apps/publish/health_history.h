#pragma once
// The history of a track's pointer, read back from the envelopes the publisher keeps
// ("_history/tracks/NAME/SEQ.sig", each written beside the live one; the file's time is when it
// was written): what each envelope changed, so the dashboard can mark it on its charts. Envelopes
// tell a halt, a widening or a rollback by their lines alone; a promote by its candidate having
// been named by another track first. Failures throw std::runtime_error naming the file.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "util/track_envelope.h"

namespace dlaunch::publish::health {

// The envelope in `file`; nothing when there is no such file, a throw when it is malformed.
std::optional<TrackEnvelope> read_envelope_file(const std::string& file);
// The tracks that have an envelope in `dir` ("DIR/" form, "_tracks/NAME.sig"), sorted.
std::vector<std::string> track_names(const std::string& dir);

// What `after` changed from `before` (nothing: the track's first envelope): "publish" (a
// candidate no track named before), "widen" and "narrow" (the same candidate to more or fewer
// devices, not none), "halt" (to none), "promote" (a new candidate another track named first,
// `named_elsewhere`), "rollback" (an older release than the candidate for everyone) or "resign"
// (the same pointer under a new seq and expiry).
std::string change_kind(const std::optional<TrackEnvelope>& before, const TrackEnvelope& after,
                        bool named_elsewhere);

struct Change {
    int64_t time = 0;  // UTC seconds
    std::string kind;
    TrackEnvelope envelope;
};

// The changes of `track` in `dir` ("DIR/" form), by seq; empty without a history.
std::vector<Change> track_history(const std::string& dir, const std::string& track);

}  // namespace dlaunch::publish::health
