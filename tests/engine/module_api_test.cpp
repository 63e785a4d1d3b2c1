/*
 * Feeds hand-made descriptors to check_descriptor and compares the flaw it reports, with the class
 * and method it points at, to the expected ones. Each row lists methods and class names, from
 * which a Table is built; a function of the row may then spoil it in ways the lists cannot
 * express. No module is loaded and no method runs.
 */
#include "engine/module_api.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace dlaunch::module {
namespace {

// It is there for its address, a non-null function to put into the tables; nothing calls it.
void f() {}

constexpr uint32_t kPublicStatic = DLAUNCH_LOOKUP_PUBLIC | DLAUNCH_LOOKUP_STATIC;

// A descriptor built by hand, as a module that does not use the macros might: the methods all
// belong to the first class. Not copyable: the tables point into it.
struct Table {
    std::vector<dlaunch_method_desc> methods;
    std::vector<dlaunch_class_desc> classes;
    dlaunch_assembly_desc assembly{};

    Table(const Table&) = delete;

    // The order matters. All classes are added before the address of their array is taken, because
    // a growing vector moves its elements. The method pointer comes from the member, since the
    // parameter has been moved from. At least one class name is required, as the methods are
    // attached to the first class.
    Table(std::vector<dlaunch_method_desc> m, const std::vector<const char*>& class_names)
        : methods(std::move(m)) {
        for (const char* name : class_names) classes.push_back({name, nullptr, 0});
        classes[0].methods = methods.data();
        classes[0].method_count = static_cast<uint32_t>(methods.size());
        assembly = {DLAUNCH_MODULE_ABI_VERSION, static_cast<uint32_t>(classes.size()),
                    "Assembly-CSharp", classes.data()};
    }
};

TEST(DescriptorCheck, FindsTheFirstFlawAndWhereItIs) {
    struct Row {
        const char* what;
        std::vector<dlaunch_method_desc> methods;
        std::vector<const char*> classes;
        // Runs on the finished table, for flaws such as a null class table or a count of 0. A
        // plain function pointer suffices because the lambdas capture nothing.
        void (*spoil)(Table&);
        Flaw flaw;
        uint32_t class_index;
        uint32_t method_index;
    };
    auto keep = [](Table&) {};
    // For duplicates the later one is reported: in "Main", "Tools", "Main" that is index 2. The
    // flag rows require exactly one of static and instance, exactly one of public and non-public,
    // and no further bit. A static method must have a function, while the sound row shows an
    // instance method passing without one.
    const Row rows[] = {
        {"sound",
         {{"a", kPublicStatic, f}, {"b", 20, nullptr}, {"c", 40, f}},
         {"Main"},
         keep,
         Flaw::none,
         0,
         0},
        {"no classes",
         {},
         {"Main"},
         [](Table& t) { t.assembly.class_count = 0; },
         Flaw::none,
         0,
         0},
        {"other version",
         {},
         {"Main"},
         [](Table& t) { t.assembly.abi_version = 2; },
         Flaw::version,
         0,
         0},
        {"null assembly name",
         {},
         {"Main"},
         [](Table& t) { t.assembly.name = nullptr; },
         Flaw::assembly_name,
         0,
         0},
        {"empty assembly name",
         {},
         {"Main"},
         [](Table& t) { t.assembly.name = ""; },
         Flaw::assembly_name,
         0,
         0},
        {"no class table",
         {},
         {"Main"},
         [](Table& t) { t.assembly.classes = nullptr; },
         Flaw::class_table,
         0,
         0},
        {"empty class name", {}, {"Main", ""}, keep, Flaw::class_name, 1, 0},
        {"two classes Main", {}, {"Main", "Tools", "Main"}, keep, Flaw::duplicate_class, 2, 0},
        {"no method table",
         {{"a", kPublicStatic, f}},
         {"Main"},
         [](Table& t) { t.classes[0].methods = nullptr; },
         Flaw::method_table,
         0,
         0},
        {"null method name",
         {{"a", kPublicStatic, f}, {nullptr, kPublicStatic, f}},
         {"Main"},
         keep,
         Flaw::method_name,
         0,
         1},
        {"two methods a",
         {{"a", kPublicStatic, f}, {"b", 40, f}, {"a", 20, nullptr}},
         {"Main"},
         keep,
         Flaw::duplicate_method,
         0,
         2},
        {"neither static nor instance",
         {{"a", DLAUNCH_LOOKUP_PUBLIC, f}},
         {"Main"},
         keep,
         Flaw::flags,
         0,
         0},
        {"static and instance",
         {{"a", kPublicStatic | DLAUNCH_LOOKUP_INSTANCE, f}},
         {"Main"},
         keep,
         Flaw::flags,
         0,
         0},
        {"no access", {{"a", DLAUNCH_LOOKUP_STATIC, f}}, {"Main"}, keep, Flaw::flags, 0, 0},
        {"public and non-public",
         {{"a", kPublicStatic | DLAUNCH_LOOKUP_NON_PUBLIC, f}},
         {"Main"},
         keep,
         Flaw::flags,
         0,
         0},
        {"another bit", {{"a", kPublicStatic | 1, f}}, {"Main"}, keep, Flaw::flags, 0, 0},
        {"static without function",
         {{"a", kPublicStatic, nullptr}},
         {"Main"},
         keep,
         Flaw::function,
         0,
         0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // A fresh table for every row keeps the damage done by one spoil function from reaching
        // the next.
        Table table(row.methods, row.classes);
        row.spoil(table);
        const DescriptorCheck check = check_descriptor(table.assembly);
        // Comparing texts makes a failure readable. One side is a std::string so that the
        // characters are compared and not two pointers.
        EXPECT_EQ(flaw_text(check.flaw), std::string(flaw_text(row.flaw)));
        // Relies on the order of the Flaw values: those from class_name on concern a class, and
        // those from method_name on also a method. For earlier ones the indexes are not compared,
        // so a new value must be placed accordingly.
        if (check.flaw >= Flaw::class_name) {
            EXPECT_EQ(check.class_index, row.class_index);
        }
        if (check.flaw >= Flaw::method_name) {
            EXPECT_EQ(check.method_index, row.method_index);
        }
    }
}

}  // namespace
}  // namespace dlaunch::module
