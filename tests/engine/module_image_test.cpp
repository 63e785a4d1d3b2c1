/*
 * Checks the image that holds a module's bytes in a memory file, first when the file can be made
 * and then when the process has no descriptor left. In the second case the image keeps the bytes
 * and an error text, and the two runtimes turn that into their own failures: a result code for
 * metadata, an exception for assemblies.
 */
#include "engine/module_image.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "engine/hotfix_runtime.h"
#include "engine/managed_runtime.h"
#include "modules/test_modules.h"
#include "support/test_env.h"

namespace dlaunch::engine {
namespace {

using test::module_bytes;

// pread takes its own offset, so the descriptor's position stays as it was for whoever uses it
// next.
std::vector<uint8_t> file_content(int fd, size_t size) {
    std::vector<uint8_t> out(size);
    EXPECT_EQ(::pread(fd, out.data(), size, 0), static_cast<ssize_t>(size));
    return out;
}

std::vector<uint8_t> view(const ModuleImage& image) {
    return {image.bytes().begin(), image.bytes().end()};
}

// No new file descriptor can be made while one lives.
class NoFreeDescriptors {
  public:
    NoFreeDescriptors() {
        ::getrlimit(RLIMIT_NOFILE, &saved_);
        // dup returns the lowest free number, and the limit refuses any number not below it. With
        // 0 to 6 open, dup gives 7, and a limit of 7 leaves no number to hand out. This holds as
        // long as none of the lower ones is closed meanwhile.
        const int lowest_free = ::dup(0);
        ::close(lowest_free);
        rlimit tight = saved_;
        // Only the soft limit is lowered; the hard one stays, so the destructor may raise it again
        // without privileges.
        tight.rlim_cur = static_cast<rlim_t>(lowest_free);
        ::setrlimit(RLIMIT_NOFILE, &tight);
    }
    ~NoFreeDescriptors() { ::setrlimit(RLIMIT_NOFILE, &saved_); }

  private:
    rlimit saved_{};
};

class ModuleImageTest : public test::TestEnv {};

TEST_F(ModuleImageTest, HoldsTheBytesInAMemoryFileThatLoads) {
    const std::vector<uint8_t> game = module_bytes(TEST_MODULE_GAME_A);
    ModuleImage image(game, "test-image");
    ASSERT_GE(image.fd(), 0);
    EXPECT_EQ(image.error(), "");
    EXPECT_EQ(view(image), game);
    EXPECT_EQ(file_content(image.fd(), game.size()), game);

    ModuleImage moved = std::move(image);
    // The source must give up its descriptor, or two images would own the same one.
    EXPECT_EQ(image.fd(), -1);
    EXPECT_TRUE(image.bytes().empty());
    EXPECT_EQ(view(moved), game);
    const Assembly* a = ManagedRuntime::load_assembly(std::move(moved));
    EXPECT_EQ(a->name(), "Assembly-CSharp");

    const ModuleImage empty(std::vector<uint8_t>{}, "test-empty");
    EXPECT_GE(empty.fd(), 0);
    EXPECT_TRUE(empty.bytes().empty());
}

TEST_F(ModuleImageTest, WithoutAMemoryFileTheRuntimesRefuseAsTheyDidBefore) {
    // Both modules are fetched before the limit applies, so that doing so cannot fail for want of
    // a descriptor.
    const std::vector<uint8_t> metadata = module_bytes(TEST_MODULE_METADATA);
    const std::vector<uint8_t> game = module_bytes(TEST_MODULE_GAME_A);
    const std::string no_file = "memfd_create: Too many open files";
    std::exception_ptr refused;
    {
        const NoFreeDescriptors limit;
        const ModuleImage image(metadata, "test-image");
        EXPECT_EQ(image.fd(), -1);
        EXPECT_EQ(image.error(), no_file);
        EXPECT_EQ(view(image), metadata);  // a plain copy, so the checks before loading still run

        EXPECT_EQ(HotfixRuntime::load_metadata(metadata, MetadataMode::super_set),
                  HotfixRuntime::load_failed);
        EXPECT_EQ(
            HotfixRuntime::last_error(),
            "Failed to load metadata (" + std::to_string(metadata.size()) + " bytes): " + no_file);
        // The content is judged before the missing file is reported, so garbage gets its own code
        // even now.
        const std::vector<uint8_t> garbage = {'n', 'o', 'p', 'e'};
        EXPECT_EQ(HotfixRuntime::load_metadata(garbage, MetadataMode::super_set),
                  HotfixRuntime::not_shared_object);
        // Looked at once descriptors are free again: the sanitizers need one to check it.
        try {
            ManagedRuntime::load_assembly(game);
        } catch (...) {
            refused = std::current_exception();
        }
    }
    try {
        // Stays null if the load succeeded, in which case the next line reports it.
        if (refused) std::rethrow_exception(refused);
        ADD_FAILURE() << "loaded";
    } catch (const ModuleError& e) {
        EXPECT_EQ(std::string(e.what()), "Failed to load assembly (" + std::to_string(game.size()) +
                                             " bytes): " + no_file);
    }
    // Nothing stayed loaded: both load once descriptors are free again.
    EXPECT_EQ(HotfixRuntime::load_metadata(metadata, MetadataMode::super_set), HotfixRuntime::ok)
        << HotfixRuntime::last_error();
    EXPECT_NE(ManagedRuntime::load_assembly(game), nullptr);
}

}  // namespace
}  // namespace dlaunch::engine
