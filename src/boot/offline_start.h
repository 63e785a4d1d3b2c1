#pragma once
// The offline start: when the boot has no verified manifest within `offline_after_s` of its
// first request, the good release of the track in use boots from the cache instead, provided
// every file it lists verifies and the signed envelope that last chose it has not expired beyond
// `expiry_grace_s`. That bound is why each admitted envelope's choice is recorded: whoever
// answers (or blocks) the unsigned remote query cannot keep a device on an old release past a
// halt or a mandatory update for longer than the publisher allowed. An unsigned build has no
// envelope and is bound by its good release alone. Main thread only.
#include <cstdint>
#include <optional>
#include <string>

namespace dlaunch {
class Eversion_hybrid;
}

namespace dlaunch::offline_start {

// The host setting offline_after_s in ms; 0: switched off.
int64_t after_ms();

// A signed envelope (track or version-1) admitted for the release `sha256` on the track in use:
// its expiry (UTC s) and seq are kept as the release's latest choice.
struct Choice {
    int64_t expires = 0;
    uint64_t seq = 0;
};
void record_choice(const std::string& sha256, const Choice& c);
std::optional<Choice> last_choice(const std::string& sha256);

// Whether the envelope that last chose `sha256` still lets it boot at `now_utc_s`; else false
// with why. `signed_build` false: nothing binds it.
bool choice_allows(const std::string& sha256, bool signed_build, int64_t now_utc_s, int64_t grace_s,
                   std::string& why);

// Whether every file `m` lists is in the cache (E_ini::rootData) as it was verified when it
// came: its length and MD5; else false with why. The crash-loop fall-back, the offline start and
// a ready optional update boot only such a release.
bool cached_files_verify(const Eversion_hybrid& m, std::string& why);

// The note a refusal by expiry carries in its record and on the error window.
inline constexpr const char* kClockNote = "; the device's clock may be wrong";

}  // namespace dlaunch::offline_start
