/*
 * Vets manifest entries and the bytes that belong to them, and builds and recognises the names of
 * unfinished downloads. The functions keep no state. The two checks, hostile_entry and
 * sha256_fault, answer with a reason in words, or with nothing when the item passes.
 */
#include "io/ufile_item.h"

#include <string_view>
#include <utility>

#include "engine/chars.h"
#include "engine/path_rules.h"
#include "util/eutil.h"
#include "util/text_form.h"

namespace dlaunch {

Ufile_item::Ufile_item(std::string name, std::string md5, int32_t length)
    : name(std::move(name)), md5(std::move(md5)), length(length) {}

std::string Ufile_item::ToString() const {
    std::string s = "name=";
    s += name;
    s += ",md5=";
    s += md5;
    s += ",length=";
    text_form::append(s, length);
    return s;
}

std::optional<std::string> hostile_entry(const Ufile_item& item) {
    if (auto why = path_rules::manifest_name_fault(item.name)) return why;
    bool hex = item.md5.size() == 32;
    // The flag can only go from true to false here, so a wrong length stays refused even when each
    // character is a hex digit.
    for (const char c : item.md5) hex = hex && chars::is_hex(c);
    if (!hex) return "md5 is not 32 hexadecimal digits";
    return std::nullopt;
}

std::optional<std::string> sha256_fault(const Ufile_item& item, std::span<const uint8_t> bytes) {
    if (item.sha256.empty()) return std::nullopt;
    const std::string sha = Eutil::sha256_bytes(bytes);
    // The comparison is exact, so digests that differ only in letter case count as different.
    if (sha == item.sha256) return std::nullopt;
    return "its MD5 is the manifest's " + item.md5 + " but its SHA-256 is " + sha +
           ", the release's " + item.sha256;
}

std::string partial_name(const Ufile_item& item) {
    return item.name + "_" + item.md5 + ".part";
}

bool is_partial_of(std::string_view file_name, const Ufile_item& item) {
    return file_name == partial_name(item);
}

bool is_partial_name(std::string_view file_name) {
    constexpr std::string_view kPart = ".part";
    if (!file_name.ends_with(kPart)) return false;
    file_name.remove_suffix(kPart.size());
    // NAME "_" MD5, with a name of one character at least.
    if (file_name.size() < 34 || file_name[file_name.size() - 33] != '_') return false;
    // The size test above keeps this offset from wrapping below zero: the shortest accepted rest,
    // 34 characters, has its "_" at index 1 and its digits from index 2.
    for (const char c : file_name.substr(file_name.size() - 32))
        if (!chars::is_hex(c)) return false;
    return true;
}

}  // namespace dlaunch
