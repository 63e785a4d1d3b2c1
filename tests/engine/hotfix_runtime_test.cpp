#include "engine/hotfix_runtime.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "engine/managed_runtime.h"
#include "modules/test_modules.h"
#include "support/minimal_elf.h"
#include "support/test_env.h"

namespace dlaunch::engine {
namespace {

using test::module_bytes;

class HotfixRuntimeTest : public test::TestEnv {};

TEST_F(HotfixRuntimeTest, MetadataLoadedFirstResolvesTheAssemblysSymbols) {
    const std::vector<uint8_t> assembly = module_bytes(TEST_MODULE_USES_METADATA);
    // The symbol is still undefined here. The same bytes load further down, so the failed attempt
    // must leave nothing behind that blocks a second one.
    EXPECT_THROW(ManagedRuntime::load_assembly(assembly), ModuleError);

    ASSERT_EQ(
        HotfixRuntime::load_metadata(module_bytes(TEST_MODULE_METADATA), MetadataMode::super_set),
        HotfixRuntime::ok)
        << HotfixRuntime::last_error();
    const Assembly* a = ManagedRuntime::load_assembly(assembly);
    a->get_type("Main")
        ->get_method("startGameHotFix", DLAUNCH_LOOKUP_PUBLIC | DLAUNCH_LOOKUP_STATIC)
        ->invoke();
    EXPECT_EQ(console_->texts(LogKind::info),
              std::vector<std::string>{"uses_metadata: metadata says 42"});
}

TEST_F(HotfixRuntimeTest, ResultCodesNameTheFailureWithoutThrowing) {
    const std::vector<uint8_t> metadata = module_bytes(TEST_MODULE_METADATA);
    test::MinimalElf bare = test::host_minimal_elf();
    bare.strtab = bare.symtab = bare.hash = false;
    const std::vector<uint8_t> no_tables = test::minimal_elf(bare);
    struct Row {
        const char* what;
        std::vector<uint8_t> bytes;
        MetadataMode mode;
        int code;
        std::string error;  // a part of last_error()
    };
    // In order: each row sees what the rows before it loaded.
    const Row rows[] = {
        {"garbage",
         {'n', 'o', 'p', 'e'},
         MetadataMode::super_set,
         HotfixRuntime::not_shared_object,
         "Failed to load metadata (4 bytes): not a shared object"},
        {"empty",
         {},
         MetadataMode::super_set,
         HotfixRuntime::not_shared_object,
         "not a shared object"},
        {"cut short",
         {metadata.begin(), metadata.begin() + metadata.size() / 2},
         MetadataMode::super_set,
         HotfixRuntime::not_shared_object,
         "cut short"},
        // dlopen would crash on it: its dynamic table has no string, symbol or hash table.
        {"no dynamic tables", no_tables, MetadataMode::super_set, HotfixRuntime::not_shared_object,
         "its dynamic table lacks what dlopen reads"},
        {"unresolved symbol", module_bytes(TEST_MODULE_USES_METADATA), MetadataMode::super_set,
         HotfixRuntime::load_failed, "undefined symbol: dlaunch_test_metadata_value"},
        {"unknown mode", metadata, static_cast<MetadataMode>(0), HotfixRuntime::bad_mode,
         "mode 0 is not known"},
        {"metadata", metadata, MetadataMode::super_set, HotfixRuntime::ok, ""},
        {"the same again", metadata, MetadataMode::consistent, HotfixRuntime::duplicate,
         "the same metadata is loaded already"},
        {"now resolvable", module_bytes(TEST_MODULE_USES_METADATA), MetadataMode::consistent,
         HotfixRuntime::ok, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const int code = HotfixRuntime::load_metadata(row.bytes, row.mode);
        EXPECT_STREQ(HotfixRuntime::code_name(code), HotfixRuntime::code_name(row.code));
        if (row.error.empty()) {
            EXPECT_EQ(HotfixRuntime::last_error(), "");
        } else {
            EXPECT_NE(HotfixRuntime::last_error().find(row.error), std::string::npos)
                << HotfixRuntime::last_error();
        }
    }
}

TEST_F(HotfixRuntimeTest, ManyDistinctFilesLoadAndOnlyTheSameBytesAgainAreADuplicate) {
    const std::vector<uint8_t> metadata = module_bytes(TEST_MODULE_METADATA);
    // Copies that differ in a trailing byte past every segment: each is its own file, of the
    // same length as the others.
    auto variant = [&](uint8_t n) {
        std::vector<uint8_t> v = metadata;
        v.push_back(n);
        return v;
    };
    constexpr uint8_t kDistinct = 40;
    for (uint8_t n = 0; n < kDistinct; ++n) {
        SCOPED_TRACE(n);
        EXPECT_EQ(HotfixRuntime::load_metadata(variant(n), MetadataMode::super_set),
                  HotfixRuntime::ok)
            << HotfixRuntime::last_error();
    }
    struct Row {
        const char* what;
        std::vector<uint8_t> bytes;
        int code;
    };
    const Row rows[] = {
        {"one loaded before", variant(17), HotfixRuntime::duplicate},
        {"the last loaded", variant(kDistinct - 1), HotfixRuntime::duplicate},
        {"the same length, another byte", variant(kDistinct), HotfixRuntime::ok},
        {"a prefix of the loaded ones", metadata, HotfixRuntime::ok},
        {"that prefix again", metadata, HotfixRuntime::duplicate},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_STREQ(HotfixRuntime::code_name(
                         HotfixRuntime::load_metadata(row.bytes, MetadataMode::consistent)),
                     HotfixRuntime::code_name(row.code))
            << HotfixRuntime::last_error();
    }
    EXPECT_EQ(HotfixRuntime::last_error(), "Failed to load metadata (" +
                                               std::to_string(metadata.size()) +
                                               " bytes): the same metadata is loaded already");
}

TEST(HotfixRuntimeNames, EveryCodeAndModeHasItsOwnName) {
    std::set<std::string> names;
    // Walks the codes as one unbroken range, so ok must stay the lowest and duplicate the highest;
    // a code added past duplicate would not be visited.
    for (int code = HotfixRuntime::ok; code <= HotfixRuntime::duplicate; ++code) {
        SCOPED_TRACE(code);
        const std::string name = HotfixRuntime::code_name(code);
        EXPECT_NE(name, "unknown");
        EXPECT_TRUE(names.insert(name).second) << name;
    }
    EXPECT_STREQ(HotfixRuntime::code_name(HotfixRuntime::ok), "ok");
    EXPECT_STREQ(HotfixRuntime::code_name(-1), "unknown");
    EXPECT_STREQ(HotfixRuntime::code_name(HotfixRuntime::duplicate + 1), "unknown");
    EXPECT_STREQ(HotfixRuntime::mode_name(MetadataMode::super_set), "super_set");
    EXPECT_STREQ(HotfixRuntime::mode_name(MetadataMode::consistent), "consistent");
    EXPECT_STREQ(HotfixRuntime::mode_name(static_cast<MetadataMode>(0)), "unknown");
}

}  // namespace
}  // namespace dlaunch::engine
