#pragma once
// Eversion_hybrid: the hot-update manifest "_versionh": a version text and two lists of files,
// the supplementary metadata files (aot) and the hot-update assemblies (hotfix, in loading
// order). The boot reads one per start and publishes it as E_ini::hybrid; the publishing tool
// writes them. Main thread only.
//
// Payload, big-endian, no padding: version_api as utf; the aot count as int, then per entry
// name and md5 as utf and length as int; the same for hotfix. An int is 32-bit two's complement,
// a utf an int byte count followed by that many UTF-8 bytes (a count of 0 or less is the empty
// text). A count of 0 or less means no entries; bytes after the last entry are ignored.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "boot/ufile_fest.h"
#include "io/ufile_item.h"

namespace dlaunch {

class Eversion_hybrid : public Ufile_fest {
  public:
    Eversion_hybrid();

    // The manifest's file name on the content server.
    static std::string fileName;

    std::string version_api;
    std::vector<std::shared_ptr<Ufile_item>> aot;
    std::vector<std::shared_ptr<Ufile_item>> hotfix;

    // Appends what it reads to the lists, without emptying them or looking for duplicates: read
    // into a new manifest, or clear first. version_api is replaced. Throws std::out_of_range for
    // a payload that ends too soon, and std::invalid_argument at a list whose count passes
    // 100,000 entries (both lists together) or what the bytes left could hold, and at the first
    // entry that hostile_entry refuses ("hostile manifest entry " and the reason that
    // first_hostile_entry gives). Entries read before a failure stay.
    void read(ByteArray& ba) override;
    // std::invalid_argument when a list holds a null entry.
    void write(ByteArray& ba) override;
    // version_api, "\naot:", "\n" + name=md5=length per aot entry, "\nhotfix:", the same per
    // hotfix entry; no final line break. engine::FileError when the file cannot be written.
    std::string write_info_file(const std::optional<std::string>& file) override;

    void add_aot(const std::string& n, const std::string& md5, int32_t l);
    void add_hotfix(const std::string& n, const std::string& md5, int32_t l);
    // Empties both lists (version_api stays), with a console record.
    void clear();

    // The first entry, aot before hotfix, that hostile_entry refuses (or a null entry), as its
    // list, position, quoted name and reason: 'hotfix[1] "a/b": name holds "/"'. Nothing when
    // every entry may be used. A manifest with such an entry must not be used at all.
    std::optional<std::string> first_hostile_entry() const;
};

}  // namespace dlaunch
