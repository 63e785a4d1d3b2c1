/*
 * Loads metadata images as shared objects into the running process and remembers them for its
 * lifetime. The shorter overloads funnel into the last one, which checks the mode, the image
 * format and duplicates before it opens anything. Loaded objects, their digests and the last error
 * text sit in one shared state, changed only by that function.
 */
#include "engine/hotfix_runtime.h"

#include <dlfcn.h>
#include <openssl/evp.h>

#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "engine/shared_object.h"

namespace dlaunch::engine {

namespace {

struct State {
    std::vector<SharedObject> loaded;
    // The SHA-256 of each loaded file's bytes: a load is one lookup, whatever was loaded before.
    std::unordered_set<std::string> digests;
    std::string last_error;
};

State& state() {
    static State s;
    return s;
}

}  // namespace

std::string HotfixRuntime::digest(std::span<const uint8_t> bytes) {
    // Sized for the largest digest OpenSSL makes, then cut to the 32 raw bytes of SHA-256. An
    // empty result means hashing failed.
    std::string out(EVP_MAX_MD_SIZE, '\0');
    unsigned size = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), reinterpret_cast<unsigned char*>(out.data()), &size,
                   EVP_sha256(), nullptr) != 1)
        return {};
    out.resize(size);
    return out;
}

int HotfixRuntime::load_metadata(std::span<const uint8_t> bytes, MetadataMode mode) {
    return load_metadata(ModuleImage(bytes, "dlaunch-metadata"), mode);
}

int HotfixRuntime::load_metadata(ModuleImage image, MetadataMode mode) {
    return load_metadata(std::move(image), mode, {});
}

int HotfixRuntime::load_metadata(ModuleImage image, MetadataMode mode, std::string sha256) {
    State& s = state();
    const std::span<const uint8_t> bytes = image.bytes();
    const std::string module = "metadata (" + std::to_string(bytes.size()) + " bytes)";
    auto fail = [&](Code code, const std::string& why) {
        s.last_error = "Failed to load " + module + ": " + why;
        return code;
    };
    if (mode != MetadataMode::consistent && mode != MetadataMode::super_set)
        return fail(bad_mode, "mode " + std::to_string(static_cast<int>(mode)) + " is not known");
    if (const char* problem = SharedObject::image_problem(bytes))
        return fail(not_shared_object, problem);
    // A digest passed in saves hashing the image again. It must have the form digest() returns,
    // raw bytes and not hex, or duplicates will not match. If hashing fails, the duplicate check
    // is skipped and the load goes on.
    std::string digest = sha256.empty() ? HotfixRuntime::digest(bytes) : std::move(sha256);
    if (!digest.empty() && s.digests.contains(digest))
        return fail(duplicate, "the same metadata is loaded already");
    std::string error;
    // RTLD_GLOBAL offers the image's symbols to libraries loaded later; RTLD_NOW asks for all
    // symbols to be resolved here, so a missing one fails the load and not a later call.
    std::optional<SharedObject> so = SharedObject::open(image, RTLD_NOW | RTLD_GLOBAL, error);
    if (!so) return fail(load_failed, error);
    s.loaded.push_back(*so);
    // Recorded only after a successful open, so an image that failed can be tried again.
    if (!digest.empty()) s.digests.insert(std::move(digest));
    s.last_error.clear();
    return ok;
}

const char* HotfixRuntime::code_name(int code) {
    // Takes a plain int, so a value outside the enum ends at "unknown".
    switch (code) {
        case ok:
            return "ok";
        case bad_mode:
            return "bad_mode";
        case not_shared_object:
            return "not_shared_object";
        case load_failed:
            return "load_failed";
        case duplicate:
            return "duplicate";
    }
    return "unknown";
}

const char* HotfixRuntime::mode_name(MetadataMode mode) {
    switch (mode) {
        case MetadataMode::consistent:
            return "consistent";
        case MetadataMode::super_set:
            return "super_set";
    }
    return "unknown";
}

const std::string& HotfixRuntime::last_error() {
    // A reference to the shared text, which the next load rewrites or clears; copy it to keep it.
    return state().last_error;
}

}  // namespace dlaunch::engine
