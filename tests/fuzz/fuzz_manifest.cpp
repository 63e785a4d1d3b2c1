// The manifest reader and its entry check. The first byte picks the entry: 0 reads the rest as
// the encoded file (container, then payload), anything else as the payload itself, so that
// mutations reach the reader without first having to make a valid container.
#include <stdexcept>

#include "boot/eversion_hybrid.h"
#include "fuzz_env.h"
#include "util/byte_array.h"
#include "util/codec_error.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    dlaunch::fuzz::quiet();
    if (size == 0) return 0;
    dlaunch::Eversion_hybrid manifest;
    try {
        if (data[0] == 0) {
            manifest.read_file(dlaunch::fuzz::bytes(data + 1, size - 1));
        } else {
            dlaunch::ByteArray ba(0);
            ba.setBytes(dlaunch::Bytes(data + 1, data + size));
            manifest.read(ba);
        }
    } catch (const dlaunch::CodecError&) {
    } catch (const std::out_of_range&) {
    } catch (const std::invalid_argument&) {
        // The reader's refusals: a count its bytes cannot hold, an entry the check refuses.
    }
    // Whatever was read before a failure stays, and the check must cope with it.
    (void)manifest.first_hostile_entry();
    return 0;
}
