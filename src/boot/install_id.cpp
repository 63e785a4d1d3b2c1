#include "boot/install_id.h"

#include <exception>

#include "engine/key_value_store.h"
#include "engine/random_source.h"
#include "util/eutil.h"

namespace dlaunch {

namespace {

constexpr std::string_view kKey = "install.id";

// This process's id when the store fails: the device stays in one bucket while it runs.
std::string& process_id() {
    static std::string id;
    return id;
}

}  // namespace

bool valid_install_id(const std::string& id) {
    if (id.size() != 32) return false;
    for (const char c : id)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

std::string install_id() {
    try {
        engine::KeyValueStore& store = engine::KeyValueStore::shared();
        std::string id = store.get(kKey, "");
        if (valid_install_id(id)) return id;
        if (!id.empty())
            Eutil::log2fileErr("[release] the stored install id is not 32 hex digits; a new one:",
                               id);
        id = engine::random_hex(16);
        store.set(kKey, id);
        return id;
    } catch (const std::exception& e) {
        Eutil::log2fileErr("[release] the install id cannot be kept; one for this run only:", e);
    }
    std::string& id = process_id();
    if (id.empty()) {
        try {
            id = engine::random_hex(16);
        } catch (const std::exception& e) {
            Eutil::log2fileErr("[release] no install id:", e);
            id = std::string(32, '0');
        }
    }
    return id;
}

}  // namespace dlaunch
