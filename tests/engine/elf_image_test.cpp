// The ELF reader on the test modules as built and patched, and on shared objects written byte by
// byte: for the classes and byte orders this machine does not build, and with the parts left out
// whose absence makes dlopen crash.
#include "engine/elf_image.h"

#include <elf.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "engine/module_api.h"
#include "modules/test_modules.h"
#include "support/minimal_elf.h"
#include "support/test_env.h"

namespace dlaunch::engine {
namespace {

using test::module_bytes;

// `bytes` with the native 16-bit value at `offset` replaced (e_type 16, e_machine 18, e_shnum 60).
std::vector<uint8_t> patched16(std::vector<uint8_t> bytes, size_t offset, uint16_t value) {
    // The copy goes through memcpy because a vector of bytes promises no alignment for a 16-bit
    // store. Nothing checks the range: offset + 2 must not exceed the size. The vector is taken by
    // value, so the caller's bytes stay as they were and one build can serve many rows.
    std::memcpy(bytes.data() + offset, &value, sizeof value);
    return bytes;
}

// The one-byte counterpart, for fields such as the class byte at EI_CLASS, where byte order plays
// no part. The offset must lie inside the vector, as operator[] does not check it.
std::vector<uint8_t> patched8(std::vector<uint8_t> bytes, size_t offset, uint8_t value) {
    bytes[offset] = value;
    return bytes;
}

// A minimal shared object of the given class, byte order and machine.
std::vector<uint8_t> minimal(std::tuple<bool, bool, uint16_t> made) {
    // std::tie assigns by position: first 64-bit, then big-endian, then the machine. Swapping the
    // two bools at a call would still compile. {false, false, EM_ARM} gives a 32-bit little-endian
    // ARM file; every other field keeps its default.
    test::MinimalElf e;
    std::tie(e.is64, e.big_endian, e.machine) = made;
    return test::minimal_elf(e);
}

const ElfTarget& target(const char* name) {
    // An unknown name is recorded as a test failure, yet a reference must still be returned, so
    // the host target stands in and the test runs on. EXPECT is needed here: ASSERT returns
    // without a value and does not compile in a function that returns one.
    const ElfTarget* t = find_elf_target(name);
    EXPECT_NE(t, nullptr) << name;
    return t ? *t : host_elf_target();
}

// A fixture just for the test that needs a file on disk, since dlopen takes a path. The plain TEST
// cases work on bytes in memory.
class ElfImageLoad : public test::TestEnv {};

TEST(ElfImage, ReadsWhatABuildIsForAndWhetherItIsAWholeSharedObject) {
    const ElfTarget& host = host_elf_target();
    // Picks a target whose machine differs from the host's: x86_64 on an AArch64 host, aarch64 on
    // any other.
    const ElfTarget& other = target(host.machine == EM_AARCH64 ? "x86_64" : "aarch64");
    const std::vector<uint8_t> game = module_bytes(TEST_MODULE_GAME_A);
    // One page holds the ELF header but not all of the segments. The section count is set to 0 as
    // well, because section headers past the cut would otherwise be reported as headers_cut and
    // the segment check would not be reached.
    const std::vector<uint8_t> first_page = patched16({game.begin(), game.begin() + 4096}, 60, 0);
    const std::string text = "not a module\n";
    struct Row {
        const char* what;
        std::vector<uint8_t> bytes;
        const ElfTarget& target;
        ElfFault fault;
        std::string explained;  // a part of explain()
    };
    // "as built" is the passing base, and each patched row alters one header field of it, so the
    // fault comes from that field alone. "headers cut" keeps the section count but only half the
    // file. The big-endian row agrees with its target in machine and class, which shows that byte
    // order is compared too.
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
        {"32-bit for its target", minimal({false, false, EM_ARM}), target("armv7"), ElfFault::none,
         ""},
        {"32-bit for this one", minimal({false, false, EM_ARM}), host, ElfFault::other_target,
         "built for armv7 (32-bit), not for the target"},
        {"big-endian", minimal({true, true, EM_AARCH64}), target("aarch64"), ElfFault::other_target,
         "built for aarch64 (64-bit, big-endian), not for the target"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const ElfImage elf(row.bytes);
        const ElfFault fault = elf.fault(row.target);
        // Compared as ints so that a failed check prints two plain numbers.
        EXPECT_EQ(static_cast<int>(fault), static_cast<int>(row.fault));
        const std::string explained = elf.explain(fault, row.target);
        // An empty text needs its own check: find("") succeeds at position 0 in every string, so
        // the substring test would accept any message.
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
        // Three answers: true for a function defined here, false for one that is absent or merely
        // imported, and nullopt when the file gives no way to tell.
        std::optional<bool> exported;
    };
    // The last row zeroes the section count and leaves the dynamic table alone, yet expects
    // nullopt: the lookup depends on the section headers.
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
        // nullopt equals only nullopt, so a reader that answered false for "cannot tell" would
        // fail the last row.
        EXPECT_EQ(ElfImage(row.bytes).exports_function(row.name), row.exported);
    }
}

TEST(ElfImage, RefusesADynamicTableThatDlopenCannotRead) {
    using test::MinimalElf;
    struct Row {
        const char* what;
        // Applied to a fresh copy of a complete build, so a row states only what it changes.
        std::function<void(MinimalElf&)> change;
        std::string explained;  // empty: no fault
    };
    // The texts for a single missing entry run on to "which", directly after the entry. This
    // proves the list ends there and that no entry which is present gets reported as lacking.
    const Row rows[] = {
        {"complete", [](MinimalElf&) {}, ""},
        {"GNU hash only",
         [](MinimalElf& e) {
             // Swaps one hash table for the other. No fault is expected, so either kind is enough;
             // the "no hash table" row has neither.
             e.hash = false;
             e.gnu_hash = true;
         },
         ""},
        // The file that passed the checks and made every launcher that loaded it crash.
        {"no tables", [](MinimalElf& e) { e.strtab = e.symtab = e.hash = false; },
         "its dynamic table lacks DT_STRTAB, DT_SYMTAB, a hash table (DT_HASH or DT_GNU_HASH)"},
        {"no string table", [](MinimalElf& e) { e.strtab = false; },
         "its dynamic table lacks DT_STRTAB, which dlopen reads"},
        {"no symbol table", [](MinimalElf& e) { e.symtab = false; },
         "its dynamic table lacks DT_SYMTAB, which"},
        {"no hash table", [](MinimalElf& e) { e.hash = false; },
         "its dynamic table lacks a hash table (DT_HASH or DT_GNU_HASH), which"},
        {"no dynamic table", [](MinimalElf& e) { e.dynamic = false; },
         "it has no dynamic table (PT_DYNAMIC)"},
        {"dynamic table outside", [](MinimalElf& e) { e.dynamic_outside = true; },
         "its dynamic table (PT_DYNAMIC) is not inside a loadable segment"},
        {"symbol table outside", [](MinimalElf& e) { e.symtab_outside = true; },
         "its dynamic table's DT_SYMTAB points outside its loadable segments"},
        {"hash buckets past the end", [](MinimalElf& e) { e.buckets = 1 << 20; },
         "its hash table (DT_HASH) ends past its loadable segment"},
        {"GNU hash buckets past the end",
         [](MinimalElf& e) {
             e.hash = false;
             e.gnu_hash = true;
             // With DT_HASH switched off, the count applies to the GNU table. 1 << 20 is 1,048,576
             // buckets of four bytes, or 4 MiB, far more than the minimal file holds.
             e.buckets = 1 << 20;
         },
         "its hash table (DT_GNU_HASH) ends past its loadable segment"},
    };
    // Each in this machine's build and in the other class and byte order: the table's entries
    // are words of the class.
    const MinimalElf builds[] = {
        test::host_minimal_elf(), {false, false, EM_ARM}, {true, false, EM_AARCH64}};
    for (const MinimalElf& build : builds) {
        // The target has to match the build, or fault() would have other_target to report instead
        // of the dynamic table. On an AArch64 host the first build also takes target("aarch64").
        const ElfTarget& t =
            build.machine == EM_ARM
                ? target("armv7")
                : (build.machine == EM_AARCH64 ? target("aarch64") : host_elf_target());
        for (const Row& row : rows) {
            SCOPED_TRACE(std::string(row.what) + " for " + t.name);
            // A copy per row, so that changes do not pile up from one row to the next.
            MinimalElf e = build;
            row.change(e);
            const std::vector<uint8_t> bytes = test::minimal_elf(e);
            const ElfImage elf(bytes);
            const ElfFault fault = elf.fault(t);
            // The section headers list the function whatever the dynamic table lacks.
            EXPECT_EQ(elf.exports_function(e.function), true);
            if (row.explained.empty()) {
                EXPECT_EQ(static_cast<int>(fault), static_cast<int>(ElfFault::none));
                continue;
            }
            EXPECT_EQ(static_cast<int>(fault), static_cast<int>(ElfFault::bad_dynamic));
            EXPECT_THAT(elf.explain(fault, t), testing::HasSubstr(row.explained));
        }
    }
}

TEST_F(ElfImageLoad, WhatPassesLoadsAndRealModulesPass) {
    // The minimal file that passes is one dlopen takes, and finds the function in.
    const std::vector<uint8_t> bytes = test::minimal_elf();
    // ASSERT, not EXPECT: a file that fails this check must not reach dlopen, which could crash
    // the whole test process.
    ASSERT_EQ(static_cast<int>(ElfImage(bytes).fault(host_elf_target())),
              static_cast<int>(ElfFault::none));
    const std::string file = path("minimal.so");
    // Building the string from iterators keeps the zero bytes an ELF file is full of; building it
    // from a char pointer would stop at the first one.
    test::write_file(file, std::string(bytes.begin(), bytes.end()));
    // RTLD_NOW resolves every symbol during the load, so a missing one fails here and not at a
    // later call. RTLD_LOCAL keeps the file's symbols out of the lookups of objects loaded
    // afterwards.
    void* handle = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    // Stops before dlsym sees a null handle, which glibc takes as RTLD_DEFAULT and would answer
    // from the whole process.
    ASSERT_NE(handle, nullptr) << ::dlerror();
    EXPECT_NE(::dlsym(handle, "dlaunch_assembly_descriptor"), nullptr);
    ::dlclose(handle);

    // These go through fault() alone and are not loaded. The module without a descriptor passes as
    // well: a missing descriptor is no ELF fault, and exports_function is what reports it.
    for (const char* module :
         {TEST_MODULE_GAME_A, TEST_MODULE_GAME_B, TEST_MODULE_METADATA, TEST_MODULE_USES_METADATA,
          TEST_MODULE_NO_DESCRIPTOR, TEST_MODULE_BOUNDARY}) {
        SCOPED_TRACE(module);
        EXPECT_EQ(static_cast<int>(ElfImage(module_bytes(module)).fault(host_elf_target())),
                  static_cast<int>(ElfFault::none));
    }
}

}  // namespace
}  // namespace dlaunch::engine
