#pragma once
// Optional updates: a track envelope with the line "update optional" lets a device that has a
// good release whose files verify start that release at once while the chosen one downloads in
// the background, after the game's entry point has returned. The background download fetches
// the release's manifest (content-addressed, its SHA-256 checked against the envelope's, saved
// beside the started releases' so every cache trim keeps it), then its missing files one at a
// time through the download manager and the same comparison step as the boot (patches, resumed
// partial files), so it never holds more than one of the manager's transfers, each capped at
// `background_bytes_per_s` by the transport, and each file waits until the bytes before it are
// due at that rate (so the average holds also where a transport cannot cap). Once every file is in
// and verified the release is recorded ready; the next start whose envelope still chooses it boots
// it with no download. A process that ends meanwhile loses nothing: the next deferred start
// resumes. The record is kept per track, "release.track.<name>.optional" = "<sha256> <R>
// downloading|ready". Main thread only; needs E_api::loader and E_api::runtime.
#include <cstdint>
#include <optional>
#include <string>

#include "engine/export.h"
#include "util/track_envelope.h"

namespace dlaunch::optional_update {

// The optional release of the track in use that is downloading or ready.
struct Pending {
    std::string sha256;
    uint64_t release = 0;
    bool ready = false;
};
DLAUNCH_EXPORT std::optional<Pending> pending();
void set_pending(const Pending& p);
void clear_pending();

// The host setting background_bytes_per_s.
int64_t bytes_per_s();

// Starts the background download of `release` from the content folder `cdn_pf`; the patch
// index is asked with `mark`. A download already running for another release is dropped.
void start(const std::string& cdn_pf, const TrackEnvelope::Pointer& release,
           const std::string& mark);
// Drops the running download (its files so far stay in the cache).
void stop();
// Whether a background download runs.
bool running();

}  // namespace dlaunch::optional_update
