/*
 * Builds delegates from member functions, free functions and lambdas, then checks when two are
 * equal, that calls reach the right target, and that a callable outlives its own removal. Equality
 * goes by the target held, object included, and a copy stays equal to its source.
 */
#include "engine/delegate.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace dlaunch::engine {
namespace {

struct Target {
    int hits = 0;
    int a(int x) { return hits += x; }
    int b(int x) { return hits -= x; }
    int c(int x) const { return x * 2; }
};

int twice(int x) {
    return 2 * x;
}
int thrice(int x) {
    return 3 * x;
}

using Fn = Delegate<int(int)>;

TEST(Delegate, Equality) {
    Target t1, t2;
    auto lambda = [](int x) { return x; };
    const Fn from_lambda(lambda);
    // Copying a delegate keeps its identity, while wrapping the same lambda twice gives two
    // unequal delegates. A handler added as a lambda can thus be matched only through a copy of
    // its delegate.
    const Fn copy_of_lambda = from_lambda;
    struct Row {
        const char* what;
        Fn x, y;
        bool equal;
    } rows[] = {
        {"same member function, same object", Fn(&t1, &Target::a), Fn(&t1, &Target::a), true},
        {"same const member function, same object", Fn(&t1, &Target::c), Fn(&t1, &Target::c), true},
        {"same member function, other object", Fn(&t1, &Target::a), Fn(&t2, &Target::a), false},
        {"other member function, same object", Fn(&t1, &Target::a), Fn(&t1, &Target::b), false},
        {"same free function", Fn(&twice), Fn(&twice), true},
        {"other free function", Fn(&twice), Fn(&thrice), false},
        {"lambda and its copy", from_lambda, copy_of_lambda, true},
        {"two delegates of one lambda object", Fn(lambda), Fn(lambda), false},
        {"lambda and member function", from_lambda, Fn(&t1, &Target::a), false},
        {"empty and empty", Fn(), Fn(nullptr), true},
        {"empty and set", Fn(), Fn(&twice), false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(row.x == row.y, row.equal);
        // Comparison must give the same answer from either side, also for mixed kinds and empty
        // delegates.
        EXPECT_EQ(row.y == row.x, row.equal);
    }
}

TEST(Delegate, CallsReachTheirTarget) {
    Target t;
    // The calls share t: hits goes from 0 to 5, then 5 - 2 = 3. The const c leaves it alone and
    // returns 4 * 2 = 8.
    EXPECT_EQ(Fn(&t, &Target::a)(5), 5);
    EXPECT_EQ(Fn(&t, &Target::b)(2), 3);
    EXPECT_EQ(Fn(&t, &Target::c)(4), 8);
    EXPECT_EQ(Fn(&thrice)(2), 6);
    EXPECT_THROW(Fn()(1), std::bad_function_call);
}

// A handler that removes itself (here: empties the whole list) while it runs, then still uses
// what it captured. ASan catches a callable freed under its own call.
TEST(Delegate, CallThatDestroysItsListIsSafe) {
    auto list = std::make_unique<std::vector<Delegate<void()>>>();
    auto seen = std::make_shared<std::vector<int>>();
    for (int i = 0; i < 3; ++i) {
        // list is captured by reference so that reset() empties the caller's pointer; seen is a
        // shared copy, so each callable holds a count that can be checked afterwards.
        list->push_back([&list, seen, i] {
            list.reset();
            seen->push_back(i);  // the captures must still be alive
        });
    }
    (*list)[1]();
    EXPECT_EQ(list, nullptr);
    EXPECT_EQ(*seen, std::vector<int>{1});
    EXPECT_EQ(seen.use_count(), 1);  // the removed delegates released their captures
}

}  // namespace
}  // namespace dlaunch::engine
