// A game module and the program that loads it share one copy of the engine. The module names
// libdlaunch_engine.so as needed; in a test program that name is an empty placeholder
// (tests/CMakeLists.txt) and the program exports the engine compiled into it, so the module's
// references bind to the program: one console, one scene, and one typeinfo per engine type, on
// which exceptions are caught and components cast across the boundary.
#include <dlfcn.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <typeinfo>
#include <vector>

#include "engine/console.h"
#include "engine/files.h"
#include "engine/managed_runtime.h"
#include "engine/scene.h"
#include "engine/ui_rect.h"
#include "modules/test_modules.h"
#include "support/test_env.h"

namespace dlaunch::engine {
namespace {

using ::testing::Contains;

constexpr uint32_t kPublicStatic = DLAUNCH_LOOKUP_PUBLIC | DLAUNCH_LOOKUP_STATIC;

class ModuleBoundaryTest : public test::TestEnv {
  protected:
    void SetUp() override {
        TestEnv::SetUp();
        const Assembly* a = ManagedRuntime::load_assembly(test::module_bytes(TEST_MODULE_BOUNDARY));
        ASSERT_NE(a, nullptr);
        main_ = a->get_type("Main");
        ASSERT_NE(main_, nullptr);
    }
    void call(const char* method) const {
        const Method* m = main_->get_method(method, kPublicStatic);
        ASSERT_NE(m, nullptr) << method;
        m->invoke();
    }
    std::vector<std::string> infos() const { return console_->texts(LogKind::info); }

    const Type* main_ = nullptr;
};

std::string address(const void* p) {
    return std::to_string(reinterpret_cast<uintptr_t>(p));
}

TEST_F(ModuleBoundaryTest, TheModuleReachesThisProgramsConsoleAndScene) {
    call("reportAddresses");
    EXPECT_THAT(infos(), Contains("boundary: Console::info " +
                                  address(reinterpret_cast<const void*>(&Console::info))));
    EXPECT_THAT(infos(), Contains("boundary: Scene::current " + address(&Scene::current())));
    // The libdlaunch_engine.so loaded for the module is the placeholder, which defines nothing.
    void* needed = dlopen("libdlaunch_engine.so", RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(needed, nullptr) << "the module's needed library is not loaded";
    EXPECT_EQ(dlsym(needed, "_ZN7dlaunch6engine5filesEv"), nullptr)
        << "a second copy of the engine is loaded";
    dlclose(needed);
}

TEST_F(ModuleBoundaryTest, AnExceptionThrownByTheModuleIsCaughtHereByItsType) {
    try {
        call("throwFileError");
        ADD_FAILURE() << "the module's FileError was lost";
    } catch (const FileError& e) {
        EXPECT_EQ(&typeid(e), &typeid(FileError)) << "two typeinfos of one type";
        EXPECT_THAT(e.what(), ::testing::HasSubstr("thrown by the module"));
    }
}

TEST_F(ModuleBoundaryTest, TheModuleCatchesTheEnginesExceptionByItsType) {
    call("catchFileError");
    EXPECT_THAT(infos(),
                Contains(::testing::StartsWith("boundary: caught the engine's FileError")));
}

TEST_F(ModuleBoundaryTest, ComponentsAreCastAcrossTheBoundaryBothWays) {
    SceneObject* o = Scene::current().create("boundary");
    o->add_component<UiRect>();
    call("castComponents");
    EXPECT_THAT(infos(), Contains("boundary: found the UiRect"));
    // The module's own component, a Component here whose type the engine names by its typeinfo.
    o->get_component<UiRect>()->destroy();
    Component* marker = o->get_component<Component>();
    ASSERT_NE(marker, nullptr);
    EXPECT_EQ(dynamic_cast<UiRect*>(marker), nullptr);
    EXPECT_THAT(marker->describe(), ::testing::EndsWith("::Marker)"));
}

}  // namespace
}  // namespace dlaunch::engine
