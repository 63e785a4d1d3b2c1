/*
 * Loads small test modules from bytes and follows the path a caller takes: assembly, then type,
 * then method, then invoke. The modules write to the console, so its info lines show which code
 * ran and in what order. Loaded assemblies go into one list held by the runtime; several tests
 * compare that whole list and so need it empty when they start. Refused modules must leave the
 * list as it was.
 */
#include "engine/managed_runtime.h"

#include <elf.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "modules/test_modules.h"
#include "support/test_env.h"

namespace dlaunch::engine {
namespace {

using test::module_bytes;

constexpr uint32_t kPublicStatic = DLAUNCH_LOOKUP_PUBLIC | DLAUNCH_LOOKUP_STATIC;

class ManagedRuntimeTest : public test::TestEnv {
  protected:
    // Reading the info lines is how the tests see the effect of an invoke, which returns nothing
    // they could check.
    std::vector<std::string> infos() const { return console_->texts(LogKind::info); }
};

// The assembly the boot would start: the last one of that name, searched from the end.
const Assembly* last_named(const std::string& name) {
    // Loading keeps earlier assemblies of the same name, so walking backwards makes the newest one
    // win. The result is null when no assembly has the name.
    const std::vector<const Assembly*> list = ManagedRuntime::assemblies();
    for (auto it = list.rbegin(); it != list.rend(); ++it)
        if ((*it)->name() == name) return *it;
    return nullptr;
}

TEST_F(ManagedRuntimeTest, LoadsFromBytesAndInvokesTheEntry) {
    const Assembly* a = ManagedRuntime::load_assembly(module_bytes(TEST_MODULE_GAME_A));
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->name(), "Assembly-CSharp");
    EXPECT_EQ(ManagedRuntime::assemblies(), std::vector<const Assembly*>{a});

    const Type* main = a->get_type("Main");
    ASSERT_NE(main, nullptr);
    const Method* entry = main->get_method("startGameHotFix", kPublicStatic);
    ASSERT_NE(entry, nullptr);
    entry->invoke();
    a->get_type("Tools")->get_method("ping", kPublicStatic)->invoke();
    // The whole list is compared, so this also fails if an entry ran twice, if the order changed
    // or if loading itself logged something.
    EXPECT_EQ(infos(),
              (std::vector<std::string>{"game_a: Main.startGameHotFix", "game_a: Tools.ping"}));
}

TEST_F(ManagedRuntimeTest, AssembliesOfOneNameAreAllKeptInLoadOrder) {
    const Assembly* a = ManagedRuntime::load_assembly(module_bytes(TEST_MODULE_GAME_A));
    const Assembly* b = ManagedRuntime::load_assembly(module_bytes(TEST_MODULE_GAME_B));
    const Assembly* a2 = ManagedRuntime::load_assembly(module_bytes(TEST_MODULE_GAME_A));
    // The first and third loads use the same bytes, yet must give different pointers. Loading
    // neither merges equal modules nor replaces one that has the same name.
    EXPECT_EQ(ManagedRuntime::assemblies(), (std::vector<const Assembly*>{a, b, a2}));

    // Each is its own copy of the module, not the first one loaded again.
    b->get_type("Main")->get_method("startGameHotFix", kPublicStatic)->invoke();
    last_named("Assembly-CSharp")
        ->get_type("Main")
        ->get_method("startGameHotFix", kPublicStatic)
        ->invoke();
    // Both copies of game_a log the same text, so the console cannot tell which one ran. Comparing
    // the pointers settles that the newest was found.
    EXPECT_EQ(last_named("Assembly-CSharp"), a2);
    EXPECT_EQ(infos(), (std::vector<std::string>{"game_b: Main.startGameHotFix",
                                                 "game_a: Main.startGameHotFix"}));
}

TEST_F(ManagedRuntimeTest, LooksUpClassesAndMethodsByNameAndFlags) {
    const Assembly* game = ManagedRuntime::load_assembly(module_bytes(TEST_MODULE_GAME_A));
    const Assembly* no_main = ManagedRuntime::load_assembly(module_bytes(TEST_MODULE_NO_MAIN));
    const Assembly* no_entry = ManagedRuntime::load_assembly(module_bytes(TEST_MODULE_NO_ENTRY));

    // A failed lookup gives null at either step instead of throwing. Names match by exact case,
    // and a class without the method, such as Empty, is still found itself.
    EXPECT_EQ(no_main->get_type("Main"), nullptr);
    EXPECT_NE(no_main->get_type("Other"), nullptr);
    EXPECT_EQ(game->get_type("main"), nullptr);
    EXPECT_EQ(game->get_type("Empty")->get_method("startGameHotFix", kPublicStatic), nullptr);

    constexpr uint32_t kInstance = DLAUNCH_LOOKUP_INSTANCE;
    constexpr uint32_t kStatic = DLAUNCH_LOOKUP_STATIC;
    constexpr uint32_t kPublic = DLAUNCH_LOOKUP_PUBLIC;
    constexpr uint32_t kNonPublic = DLAUNCH_LOOKUP_NON_PUBLIC;
    struct Row {
        const Assembly* assembly;
        const char* method;
        uint32_t flags;
        bool found;
    };
    // A lookup succeeds when the flags include both the method's access and its kind, static or
    // instance. Extra flags do no harm, so all four together find the entry, while public alone or
    // static alone finds nothing. In no_entry the entry is a non-public static method and onEnable
    // a public instance one, so each needs a different pair.
    const Row rows[] = {
        {game, "startGameHotFix", 24, true},
        {game, "startGameHotFix", kPublic | kStatic | kInstance | kNonPublic, true},
        {game, "startGameHotFix", kPublic, false},
        {game, "startGameHotFix", kStatic, false},
        {game, "startGameHotFix", kNonPublic | kStatic, false},
        {game, "startGameHotFix", kPublic | kInstance, false},
        {game, "startgamehotfix", kPublicStatic, false},
        {game, "ping", kPublicStatic, false},  // a method of another class
        {no_entry, "startGameHotFix", kPublicStatic, false},
        {no_entry, "startGameHotFix", kNonPublic | kStatic, true},
        {no_entry, "startGameHotFix", kPublic | kNonPublic | kStatic, true},
        {no_entry, "onEnable", kPublicStatic, false},
        {no_entry, "onEnable", kPublic | kInstance, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.assembly == game ? "game_a" : "no_entry") + " Main." +
                     row.method + " flags " + std::to_string(row.flags));
        const Method* m = row.assembly->get_type("Main")->get_method(row.method, row.flags);
        EXPECT_EQ(m != nullptr, row.found);
        // Rows that expect no method arrive here with null, so the name can be read only behind
        // this check.
        if (m) {
            EXPECT_EQ(m->name(), row.method);
        }
    }
}

TEST_F(ManagedRuntimeTest, InvokeRunsStaticMethodsOnlyAndPassesTheirFailuresOn) {
    const Type* game =
        ManagedRuntime::load_assembly(module_bytes(TEST_MODULE_GAME_A))->get_type("Main");
    const Type* no_entry =
        ManagedRuntime::load_assembly(module_bytes(TEST_MODULE_NO_ENTRY))->get_type("Main");

    // Access limits the lookup and not the call: once found with the non-public flag, the private
    // method runs like a public one.
    no_entry->get_method("startGameHotFix", DLAUNCH_LOOKUP_NON_PUBLIC | DLAUNCH_LOOKUP_STATIC)
        ->invoke();
    EXPECT_EQ(infos(), std::vector<std::string>{"no_entry: private Main.startGameHotFix"});

    // An instance method can be looked up, but invoke() takes no object to run it on, so the
    // refusal comes at the call.
    const Method* instance =
        no_entry->get_method("onEnable", DLAUNCH_LOOKUP_PUBLIC | DLAUNCH_LOOKUP_INSTANCE);
    try {
        instance->invoke();
        ADD_FAILURE() << "an instance method ran without a target";
    } catch (const ModuleError& e) {
        EXPECT_STREQ(e.what(),
                     "Failed to invoke 'Main.onEnable': an instance method needs a target");
    }

    try {
        game->get_method("fail", kPublicStatic)->invoke();
        ADD_FAILURE() << "the module's failure was lost";
    } catch (const std::runtime_error& e) {
        // The whole text is compared, so the module's message must arrive as it was thrown,
        // without a prefix from the runtime.
        EXPECT_STREQ(e.what(), "game_a: Main.fail failed on purpose");
    }
}

TEST_F(ManagedRuntimeTest, RefusedModulesAreUnloadedAndNotListed) {
    const std::vector<uint8_t> game = module_bytes(TEST_MODULE_GAME_A);
    // Cutting the file in half leaves its start intact, so it still passes as a shared object and
    // is refused for its length instead.
    const std::vector<uint8_t> half(game.begin(), game.begin() + game.size() / 2);
    // The first page, past which the code lies, without section headers: only the segments tell
    // that the file was cut.
    std::vector<uint8_t> first_page(game.begin(), game.begin() + 4096);
    // The header is copied out, changed and copied back, since a byte buffer promises neither the
    // alignment nor the type that a cast to Elf64_Ehdr would need.
    Elf64_Ehdr header;
    std::memcpy(&header, first_page.data(), sizeof header);
    header.e_shnum = 0;
    std::memcpy(first_page.data(), &header, sizeof header);
    // The space after \x90 ends the hex escape; a hex digit there would be taken into it. The text
    // begins as a Windows executable does and not with the ELF mark.
    const std::string garbage = "MZ\x90 this is no module at all";
    struct Row {
        const char* what;
        std::vector<uint8_t> bytes;
        std::string message;  // a part of the failure's text
    };
    // The rows go from bytes that are no shared object to modules that get further before they
    // fail. Once a descriptor can be read, the message also names the assembly, as the row with
    // the unsound table shows.
    const Row rows[] = {
        {"garbage",
         {garbage.begin(), garbage.end()},
         "Failed to load assembly (" + std::to_string(garbage.size()) +
             " bytes): not a shared object"},
        {"empty", {}, "Failed to load assembly (0 bytes): not a shared object"},
        {"cut short", half, "bytes): cut short: its headers end past the end"},
        {"cut short, no section headers", first_page,
         "bytes): cut short: a loadable segment ends past the end"},
        {"no descriptor", module_bytes(TEST_MODULE_NO_DESCRIPTOR),
         "bytes): no descriptor function dlaunch_assembly_descriptor"},
        {"other version", module_bytes(TEST_MODULE_BAD_VERSION),
         "bytes): descriptor version 99, this runtime reads version 1"},
        {"unsound table", module_bytes(TEST_MODULE_BAD_TABLE),
         "Failed to load assembly 'Assembly-CSharp' (" +
             std::to_string(module_bytes(TEST_MODULE_BAD_TABLE).size()) +
             " bytes): bad descriptor: class 'Main', method 'startGameHotFix': a static method "
             "has no function"},
        {"unresolved symbol", module_bytes(TEST_MODULE_USES_METADATA),
         "undefined symbol: dlaunch_test_metadata_value"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        try {
            ManagedRuntime::load_assembly(row.bytes);
            ADD_FAILURE() << "loaded";
        } catch (const ModuleError& e) {
            EXPECT_NE(std::string(e.what()).find(row.message), std::string::npos) << e.what();
        }
        // Checked after every row, so a refused module that stayed in the list is reported under
        // the row that caused it.
        EXPECT_TRUE(ManagedRuntime::assemblies().empty());
    }
    // A missing descriptor function shows only once the module has been loaded, so its code has
    // already run by then. The second line proves that the refusal unloaded it again.
    EXPECT_EQ(infos(),
              (std::vector<std::string>{"no_descriptor: loaded", "no_descriptor: unloaded"}));

    // What was refused leaves nothing behind that a later load could pick up instead.
    const Assembly* a = ManagedRuntime::load_assembly(game);
    EXPECT_EQ(ManagedRuntime::assemblies(), std::vector<const Assembly*>{a});
    a->get_type("Main")->get_method("startGameHotFix", kPublicStatic)->invoke();
    // The console still holds the two lines of no_descriptor, so just the newest line is compared.
    EXPECT_EQ(infos().back(), "game_a: Main.startGameHotFix");
}

}  // namespace
}  // namespace dlaunch::engine
