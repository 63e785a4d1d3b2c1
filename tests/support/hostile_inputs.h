#pragma once
// Inputs from the network that once crashed the launcher or cost memory out of all proportion,
// made on demand: the regression tests use them, and fuzzing can seed its corpora from them.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace dlaunch::test {

// A remote environment answer whose "rpath_new" is `levels` arrays inside one another:
// {"data":{"rpath_new":[[...]]}}. At 50,000 levels (100 KB) it crashed every boot.
std::string deep_extend_answer(int levels);

// A manifest payload (before encoding): an empty version, an aot count of `claimed`, then
// `zeros` zero bytes. claimed 10,000,000 with 12 zeros per entry (the fewest bytes an entry of
// the format takes) encodes to 117 KB and once cost 1.86 GB to read.
std::vector<uint8_t> manifest_count_payload(int32_t claimed, size_t zeros);

// A scene file of `levels` objects each the only child of the one before, named "a".
std::string deep_scene(int levels);
// A scene file of one root "r" with `children` children "c0", "c1", ...
std::string wide_scene(int children);

// CBOR of `levels` one-element arrays inside one another around a null.
std::vector<uint8_t> deep_cbor(int levels);

}  // namespace dlaunch::test
