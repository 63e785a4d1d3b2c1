#include "support/hostile_inputs.h"

namespace dlaunch::test {

std::string deep_extend_answer(int levels) {
    const auto n = static_cast<size_t>(levels);
    return R"({"data":{"rpath_new":)" + std::string(n, '[') + std::string(n, ']') + "}}";
}

std::vector<uint8_t> manifest_count_payload(int32_t claimed, size_t zeros) {
    std::vector<uint8_t> p(4, 0);  // the version: the empty text
    for (int shift = 24; shift >= 0; shift -= 8)
        p.push_back(static_cast<uint8_t>(static_cast<uint32_t>(claimed) >> shift));
    p.resize(p.size() + zeros, 0);
    return p;
}

std::string deep_scene(int levels) {
    std::string s = R"({"objects":[)";
    for (int i = 0; i < levels; ++i) s += R"({"name":"a","children":[)";
    for (int i = 0; i < levels; ++i) s += "]}";
    return s + "]}";
}

std::string wide_scene(int children) {
    std::string s = R"({"objects":[{"name":"r","children":[)";
    for (int i = 0; i < children; ++i)
        s += (i ? R"(,{"name":"c)" : R"({"name":"c)") + std::to_string(i) + "\"}";
    return s + "]}]}";
}

std::vector<uint8_t> deep_cbor(int levels) {
    std::vector<uint8_t> b(static_cast<size_t>(levels), 0x81);  // an array of one element
    b.push_back(0xF6);                                          // null
    return b;
}

}  // namespace dlaunch::test
