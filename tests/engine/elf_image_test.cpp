// The ELF reader on the test modules as built and patched, and on headers made by hand for the
// classes and byte orders this machine does not build.
#include "engine/elf_image.h"

#include <elf.h>
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "engine/module_api.h"
#include "modules/test_modules.h"
#include "support/test_env.h"

namespace dlaunch::engine {
namespace {

using test::module_bytes;

// `bytes` with the native 16-bit value at `offset` replaced (e_type 16, e_machine 18, e_shnum 60).
std::vector<uint8_t> patched16(std::vector<uint8_t> bytes, size_t offset, uint16_t value) {
    // Copies in the machine's own byte order, which fits modules built for it, and needs no
    // alignment. Both bytes must lie inside the vector. The parameter is a copy, so the caller's
    // module stays whole for other rows.
    std::memcpy(bytes.data() + offset, &value, sizeof value);
    return bytes;
}

std::vector<uint8_t> patched8(std::vector<uint8_t> bytes, size_t offset, uint8_t value) {
    // The index is not checked, so offset must be below the size.
    bytes[offset] = value;
    return bytes;
}

// An ELF header alone, of a shared object without program headers, in the given class and byte
// order.
std::vector<uint8_t> header_only(bool is64, bool big_endian, uint16_t machine) {
    // All other fields stay zero, the counts of program and section headers among them, so the
    // file can end right after this header without being cut short.
    std::vector<uint8_t> b(is64 ? sizeof(Elf64_Ehdr) : sizeof(Elf32_Ehdr), 0);
    std::memcpy(b.data(), ELFMAG, SELFMAG);
    b[EI_CLASS] = is64 ? ELFCLASS64 : ELFCLASS32;
    b[EI_DATA] = big_endian ? ELFDATA2MSB : ELFDATA2LSB;
    b[EI_VERSION] = EV_CURRENT;
    // Writes byte by byte, whatever this machine's order is. EM_AARCH64 is 183, or 0x00b7:
    // big-endian puts 00 at 18 and b7 at 19, little-endian the reverse.
    auto put16 = [&](size_t at, uint16_t v) {
        b[at + (big_endian ? 1 : 0)] = static_cast<uint8_t>(v & 0xff);
        b[at + (big_endian ? 0 : 1)] = static_cast<uint8_t>(v >> 8);
    };
    put16(16, ET_DYN);
    put16(18, machine);
    // e_phentsize, the size of one program header, lies at 54 in the 64-bit header and at 42 in
    // the 32-bit one, where addresses are shorter.
    put16(is64 ? 54 : 42, is64 ? sizeof(Elf64_Phdr) : sizeof(Elf32_Phdr));
    return b;
}

// An unknown name fails the test but still returns a usable target, so the rows can be built
// without following a null pointer.
const ElfTarget& target(const char* name) {
    const ElfTarget* t = find_elf_target(name);
    EXPECT_NE(t, nullptr) << name;
    return t ? *t : host_elf_target();
}

TEST(ElfImage, ReadsWhatABuildIsForAndWhetherItIsAWholeSharedObject) {
    const ElfTarget& host = host_elf_target();
    // Chosen to differ from the host: x86_64 on an aarch64 machine, aarch64 on any other. The rows
    // then hold on either.
    const ElfTarget& other = target(host.machine == EM_AARCH64 ? "x86_64" : "aarch64");
    const std::vector<uint8_t> game = module_bytes(TEST_MODULE_GAME_A);
    // Keeps the first 4096 bytes and sets the section header count to 0. With the count left in,
    // the missing section headers would be found first, as headers_cut; without it the check gets
    // as far as the segments.
    const std::vector<uint8_t> first_page = patched16({game.begin(), game.begin() + 4096}, 60, 0);
    const std::string text = "not a module\n";
    struct Row {
        const char* what;
        std::vector<uint8_t> bytes;
        const ElfTarget& target;
        ElfFault fault;
        // Empty means that explain() must return nothing at all, not that any text will do.
        std::string explained;  // a part of explain()
    };
    // The class is judged against the target, not against this machine: the same 32-bit ARM header
    // has no fault for armv7 and is other_target for the host.
    const Row rows[] = {
        {"as built", game, host, ElfFault::none, ""},
        {"for another target", game, other, ElfFault::other_target,
         std::string("built for ") + host.name + " (64-bit), not for the target " + other.name},
        {"another machine", patched16(game, 18, other.machine), host, ElfFault::other_target,
         std::string("built for ") + other.name + " (64-bit)"},
        {"another class", patched8(game, EI_CLASS, ELFCLASS32), host, ElfFault::other_target,
         "(32-bit)"},
        {"an executable", patched16(game, 16, ET_EXEC), host, ElfFault::not_shared_object,
         "an ELF executable, not a shared object"},
        {"an object file", patched16(game, 16, ET_REL), host, ElfFault::not_shared_object,
         "an ELF relocatable object, not a shared object"},
        {"headers cut",
         {game.begin(), game.begin() + game.size() / 2},
         host,
         ElfFault::headers_cut,
         "cut short: its headers end past the end"},
        {"segment cut", first_page, host, ElfFault::segment_cut,
         "cut short: a loadable segment ends past the end"},
        {"empty", {}, host, ElfFault::not_elf, "it is empty, not an ELF shared object"},
        {"text", {text.begin(), text.end()}, host, ElfFault::not_elf, "not an ELF shared object"},
        {"32-bit for its target", header_only(false, false, EM_ARM), target("armv7"),
         ElfFault::none, ""},
        {"32-bit for this one", header_only(false, false, EM_ARM), host, ElfFault::other_target,
         "built for armv7 (32-bit), not for the target"},
        {"big-endian", header_only(true, true, EM_AARCH64), target("aarch64"),
         ElfFault::other_target, "built for aarch64 (64-bit, big-endian), not for the target"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const ElfImage elf(row.bytes);
        const ElfFault fault = elf.fault(row.target);
        // Compared as integers, so a failure prints the two values as numbers.
        EXPECT_EQ(static_cast<int>(fault), static_cast<int>(row.fault));
        const std::string explained = elf.explain(fault, row.target);
        if (row.explained.empty())
            EXPECT_EQ(explained, "");
        else
            EXPECT_NE(explained.find(row.explained), std::string::npos) << explained;
    }
}

TEST(ElfImage, FindsOnlyFunctionsThatOtherObjectsCanLink) {
    const std::vector<uint8_t> game = module_bytes(TEST_MODULE_GAME_A);
    struct Row {
        const char* what;
        std::vector<uint8_t> bytes;
        const char* name;
        // True for a function defined for others to link, false where the name is absent or only
        // imported, and no value where the section headers needed to look it up are gone.
        std::optional<bool> exported;
    };
    const Row rows[] = {
        {"the descriptor", game, DLAUNCH_ASSEMBLY_DESCRIPTOR_SYMBOL, true},
        {"no descriptor", module_bytes(TEST_MODULE_NO_DESCRIPTOR),
         DLAUNCH_ASSEMBLY_DESCRIPTOR_SYMBOL, false},
        {"defined", module_bytes(TEST_MODULE_METADATA), "dlaunch_test_metadata_value", true},
        // Its user imports it: in its table, but undefined.
        {"imported", module_bytes(TEST_MODULE_USES_METADATA), "dlaunch_test_metadata_value", false},
        {"no section headers", patched16(game, 60, 0), DLAUNCH_ASSEMBLY_DESCRIPTOR_SYMBOL,
         std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // The optionals are compared whole, so "cannot tell" does not pass for "not exported".
        EXPECT_EQ(ElfImage(row.bytes).exports_function(row.name), row.exported);
    }
}

}  // namespace
}  // namespace dlaunch::engine
