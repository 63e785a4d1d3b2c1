/*
 * Builds the chain of trusted roots a boot works with and keeps newer roots for later boots. open
 * decodes and checks the configured first root, then replaces it as newest by a stored one if that
 * grew from the same first root and has a higher version. adopt stores a following root and moves
 * the chain on to it, and trust_of turns a root into the keys and limits that the release gate
 * uses.
 */
#include "boot/trust_store.h"

#include <exception>

#include "boot/run_hybrid.h"
#include "config/e_ini.h"
#include "engine/key_value_store.h"
#include "util/ed25519.h"
#include "util/envelope_lines.h"
#include "util/eutil.h"

#ifndef DLAUNCH_TRUST_ROOT
#define DLAUNCH_TRUST_ROOT ""
#endif

namespace dlaunch::trust_store {

namespace {

constexpr std::string_view kFirst = "trust.first";
constexpr std::string_view kNewest = "trust.newest";

// Version 5 is kept under "trust.root.5". The shared "trust." prefix is what lets adopt clear the
// whole stored chain at once.
std::string root_key(uint64_t version) {
    return "trust.root." + std::to_string(version);
}

}  // namespace

std::string_view default_trust_root() {
    return DLAUNCH_TRUST_ROOT;
}

std::string first_root_setting() {
    return E_ini::get_xml_str("trust_root", std::string(default_trust_root())).value_or("");
}

std::optional<std::string> setup_fault() {
    // A device without a root of trust needs no game id, so there is nothing to report.
    if (first_root_setting().empty()) return std::nullopt;
    const std::string_view built_in = _run_hybrid::default_game_id();
    if (!E_ini::get_xml_str("game_id", std::string(built_in)).value_or("").empty())
        return std::nullopt;
    return "a root of trust (host setting trust_root, build default DLAUNCH_TRUST_ROOT) needs the "
           "game its envelopes name: set game_id (build default DLAUNCH_GAME_ID)";
}

// A first root that fails to decode, parse or pass its own check gives nothing and fills `why`.
// Trouble with the stored roots is milder: the chain is still returned, with the first root as
// newest.
std::optional<Chain> open(std::string_view base64, std::string& why) {
    const std::optional<Bytes> bytes = Ed25519::base64_decode(base64);
    if (!bytes) {
        why = "trust_root is not base64";
        return std::nullopt;
    }
    std::string fault;
    std::optional<TrustRoot> first = TrustRoot::read(*bytes, fault);
    if (!first) {
        why = "trust_root is not a root file: " + fault;
        return std::nullopt;
    }
    if (auto self = first->self_check()) {
        why = "trust_root: " + *self;
        return std::nullopt;
    }
    // The digest covers the decoded file, not its base64 text. newest starts as the first root, so
    // each early return below hands back a complete chain.
    Chain chain{*first, Eutil::sha256_bytes(*bytes), *first};
    try {
        const engine::KeyValueStore& store = engine::KeyValueStore::shared();
        if (store.get(kFirst, "") != chain.first_sha256) return chain;
        const std::string newest = store.get(kNewest, "");
        // A missing or unreadable number becomes 0, which is not above any version, so the first
        // root stays in use. With a first root of version 3 and "5" stored, root 5 is loaded; a
        // build whose first root is version 6 ignores it.
        const uint64_t n = envelope_lines::number(newest, TrustRoot::max_version).value_or(0);
        if (n <= first->version) return chain;
        const std::string text = store.get(root_key(n), "");
        std::optional<TrustRoot> stored = TrustRoot::read(envelope_lines::bytes_of(text), fault);
        // The version inside the file must match the number it was stored under, otherwise the
        // entry is passed over.
        if (!stored || stored->version != n) {
            Eutil::log2fileErr("[trust] the stored root", n, "cannot be read; the build's root",
                               first->version, "is used:", fault);
            return chain;
        }
        chain.newest = std::move(*stored);
    } catch (const std::exception& e) {
        Eutil::log2fileErr("[trust] the stored roots cannot be read; the build's root",
                           first->version, "is used:", e);
    }
    return chain;
}

// Expects a root the caller has already verified against chain.newest; here it is only stored and
// made current.
void adopt(Chain& chain, const TrustRoot& next, std::string_view text) {
    try {
        engine::KeyValueStore& store = engine::KeyValueStore::shared();
        store.transaction([&] {
            if (store.get(kFirst, "") != chain.first_sha256) {
                // Grown from another build's first root: none of it holds for this one.
                for (const std::string& k : store.keys_with_prefix("trust.")) store.remove(k);
                store.set(kFirst, chain.first_sha256);
            }
            // The file and the number pointing to it change in one transaction, so trust.newest
            // does not name a root that was not written. Older versions of the same chain keep
            // their entries.
            store.set(root_key(next.version), text);
            store.set(kNewest, std::to_string(next.version));
        });
    } catch (const std::exception& e) {
        // Trusted for this boot all the same; the next boot fetches it again.
        Eutil::log2fileErr("[trust] root", next.version, "cannot be stored:", e);
    }
    chain.newest = next;
}

release_gate::Trust trust_of(const TrustRoot& root) {
    // The values are matched by position, so their order has to follow the fields of
    // release_gate::Trust.
    return {root.release_keys, root.release_threshold, root.halt_keys, root.version, root.expires};
}

}  // namespace dlaunch::trust_store
