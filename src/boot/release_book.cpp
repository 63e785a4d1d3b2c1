#include "boot/release_book.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <functional>

#include "config/e_ini.h"
#include "engine/app.h"
#include "engine/crash_mark.h"
#include "engine/files.h"
#include "engine/key_value_store.h"
#include "io/ufile.h"
#include "util/eutil.h"
#include "util/parse_number.h"

namespace dlaunch {

namespace {

bool g_open = false;
// This process's open start as release.open names it.
std::string g_open_start;

engine::KeyValueStore& store() {
    return engine::KeyValueStore::shared();
}

std::string read(const std::string& key) {
    try {
        return store().get(key, "");
    } catch (const std::exception& e) {
        Eutil::log2fileErr("[release] cannot read", key, e);
        return {};
    }
}

// Runs `changes` as one transaction of the store; a failure keeps none of them.
void change(const char* what, const std::function<void(engine::KeyValueStore&)>& changes) {
    try {
        engine::KeyValueStore& s = store();
        s.transaction([&] { changes(s); });
    } catch (const std::exception& e) {
        Eutil::log2fileErr("[release] cannot record", what, e);
    }
}

void put(engine::KeyValueStore& s, const std::string& key, const std::string& value) {
    if (value.empty())
        s.remove(key);
    else
        s.set(key, value);
}

int32_t count(const std::string& text) {
    if (text.empty()) return 0;
    try {
        return std::max(parse_number::int32(text), 0);
    } catch (const std::exception&) {
        return 0;
    }
}

void add_one(engine::KeyValueStore& s, const std::string& key) {
    put(s, key, std::to_string(count(s.get(key, "")) + 1));
}

std::string digest_of_open(const std::string& open) {
    return open.substr(0, open.find(' '));
}

// Whether the open start `open` of an earlier process left its crash mark.
bool crashed(const std::string& open) {
    try {
        return engine::crash_mark::read(ReleaseBook::crash_mark_file())
            .starts_with(open + " signal ");
    } catch (const std::exception& e) {
        Eutil::log2fileErr("[release] cannot read the crash mark", e);
        return false;
    }
}

// The open start of an earlier process, ended as the crash mark file says, into the counts.
void settle(engine::KeyValueStore& s) {
    const std::string open = s.get("release.open", "");
    if (open.empty()) return;
    const std::string d = digest_of_open(open);
    add_one(s, (crashed(open) ? "release.crashes." : "release.unknown.") + d);
    s.remove("release.open");
}

bool is_digest(const std::string& name) {
    if (name.size() != 64) return false;
    for (const char c : name)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

}  // namespace

std::string ReleaseBook::digest_of(std::span<const uint8_t> manifest) {
    return Eutil::sha256_bytes(manifest);
}

std::string ReleaseBook::name(const std::string& version, const std::string& digest) {
    return "\"" + version + "\" (" + digest.substr(0, 12) + ")";
}

std::string ReleaseBook::saved_dir() {
    return E_ini::rootData + "_releases/";
}

std::optional<Bytes> ReleaseBook::saved_manifest(const std::string& digest) {
    const std::string file = saved_dir() + digest;
    try {
        if (!engine::files().is_file(file)) return std::nullopt;
        return engine::files().read(file);
    } catch (const std::exception& e) {
        Eutil::log2fileErr("[release] cannot read the saved manifest", file, e);
        return std::nullopt;
    }
}

std::vector<std::string> ReleaseBook::saved() {
    std::vector<std::string> out;
    try {
        if (!engine::files().is_dir(saved_dir())) return out;
        for (const engine::DirEntry& e : engine::files().list(saved_dir()))
            if (!e.is_dir && is_digest(e.name)) out.push_back(e.name);
    } catch (const std::exception& e) {
        Eutil::log2fileErr("[release] cannot list the saved manifests", saved_dir(), e);
    }
    return out;
}

std::string ReleaseBook::current() {
    return read("release.current");
}

std::string ReleaseBook::good() {
    return read("release.good");
}

std::string ReleaseBook::version(const std::string& digest) {
    return read("release.version." + digest);
}

ReleaseBook::FailedStarts ReleaseBook::failed_starts(const std::string& digest) {
    FailedStarts f{count(read("release.crashes." + digest)),
                   count(read("release.unknown." + digest))};
    // This process's own open start is running, not ended.
    const std::string open = read("release.open");
    if (!g_open && !open.empty() && digest_of_open(open) == digest)
        ++(crashed(open) ? f.crashed : f.unknown);
    return f;
}

bool ReleaseBook::too_many(const FailedStarts& f, int32_t max_failed_starts) {
    return f.crashed >= max_failed_starts ||
           int64_t{f.crashed} + f.unknown >= int64_t{max_failed_starts} + 2;
}

bool ReleaseBook::bad(const std::string& digest) {
    return read("release.bad." + digest) == "1";
}

void ReleaseBook::mark_bad(const std::string& digest) {
    change("the bad release",
           [&](engine::KeyValueStore& s) { s.set("release.bad." + digest, "1"); });
}

std::string ReleaseBook::crash_mark_file() {
    // Beside the store whose records it completes.
    std::string file = engine::App::persistent_data_path();
    if (!file.empty() && !file.ends_with('/')) file += '/';
    return file + "crash_mark";
}

void ReleaseBook::begin_start(const std::string& digest, const std::string& version,
                              std::span<const uint8_t> manifest) {
    const std::string file = saved_dir() + digest;
    try {
        Ufile::tryCreatDirectory(saved_dir());
        if (!engine::files().is_file(file)) Ufile::write_atomic(file, manifest);
    } catch (const std::exception& e) {
        // Without it this release cannot be fallen back to; it still boots.
        Eutil::log2fileErr("[release] cannot save the manifest", file, e);
    }
    // Tells this start's mark from one an earlier start left in the file.
    const std::string open =
        digest + " " + std::to_string(std::chrono::system_clock::now().time_since_epoch().count());
    change("the start", [&](engine::KeyValueStore& s) {
        settle(s);
        s.set("release.current", digest);
        put(s, "release.version." + digest, version);
        s.set("release.open", open);
    });
    g_open_start = open;
    // Armed once the earlier start's mark is read.
    try {
        engine::crash_mark::arm(crash_mark_file(), open);
    } catch (const std::exception& e) {
        Eutil::log2fileErr("[release] a crash of this start will count as ended unknown:", e);
    }
    g_open = true;
}

bool ReleaseBook::start_open() {
    return g_open;
}

std::optional<std::string> ReleaseBook::mark_healthy() {
    if (!g_open) return std::nullopt;
    g_open = false;
    const std::string d = current();
    if (d.empty()) return std::nullopt;
    std::string before = good();
    change("the healthy start", [&](engine::KeyValueStore& s) {
        s.set("release.good", d);
        s.remove("release.crashes." + d);
        s.remove("release.unknown." + d);
        if (s.get("release.open", "") == g_open_start) s.remove("release.open");
    });
    return before;
}

void ReleaseBook::take_back_try() {
    if (!g_open) return;
    g_open = false;
    change("the stopped start", [](engine::KeyValueStore& s) {
        if (s.get("release.open", "") == g_open_start) s.remove("release.open");
    });
}

void ReleaseBook::fail_start() {
    if (!g_open) return;
    g_open = false;
    change("the failed start", [](engine::KeyValueStore& s) {
        add_one(s, "release.crashes." + digest_of_open(g_open_start));
        if (s.get("release.open", "") == g_open_start) s.remove("release.open");
    });
}

void ReleaseBook::forget_all() {
    change("the forgotten records", [](engine::KeyValueStore& s) {
        for (const char* prefix :
             {"release.current", "release.good", "release.version.", "release.open",
              "release.crashes.", "release.unknown.", "release.bad."})
            for (const std::string& key : s.keys_with_prefix(prefix)) s.remove(key);
    });
}

}  // namespace dlaunch
