#include "engine/module_image.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <exception>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "engine/elf_image.h"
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

// The targets of this process's descriptors that are memory files whose name starts with
// `label`.
std::vector<std::string> open_memory_files(const std::string& label) {
    std::vector<std::string> out;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        const std::string target = std::filesystem::read_symlink(entry.path(), ec).string();
        if (!ec && target.starts_with("/memfd:" + label)) out.push_back(target);
    }
    return out;
}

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

TEST_F(ModuleImageTest, ALoadedModuleHoldsNoMemoryFileAndItsFunctionsStillRun) {
    constexpr uint32_t kEntry = DLAUNCH_LOOKUP_PUBLIC | DLAUNCH_LOOKUP_STATIC;
    ModuleImage metadata(module_bytes(TEST_MODULE_METADATA), "test-loaded");
    const int first_fd = metadata.fd();
    ASSERT_EQ(HotfixRuntime::load_metadata(std::move(metadata), MetadataMode::super_set),
              HotfixRuntime::ok)
        << HotfixRuntime::last_error();
    std::vector<const Assembly*> loaded;
    for (const char* path : {TEST_MODULE_GAME_A, TEST_MODULE_GAME_B, TEST_MODULE_USES_METADATA}) {
        SCOPED_TRACE(path);
        ModuleImage image(module_bytes(path), "test-loaded");
        // Each file gets the number the one before let go of: dlopen must still open this one
        // rather than answer with the module loaded earlier through that number.
        EXPECT_EQ(image.fd(), first_fd);
        loaded.push_back(ManagedRuntime::load_assembly(std::move(image)));
    }
    ManagedRuntime::load_assembly(module_bytes(TEST_MODULE_GAME_A));  // through a copy of its own
    EXPECT_EQ(open_memory_files("test-"), std::vector<std::string>{});
    EXPECT_EQ(open_memory_files("dlaunch-"), std::vector<std::string>{});

    for (const Assembly* a : loaded)
        a->get_type("Main")->get_method("startGameHotFix", kEntry)->invoke();
    loaded[0]->get_type("Tools")->get_method("ping", kEntry)->invoke();
    EXPECT_EQ(
        console_->texts(LogKind::info),
        (std::vector<std::string>{"game_a: Main.startGameHotFix", "game_b: Main.startGameHotFix",
                                  "uses_metadata: metadata says 42", "game_a: Tools.ping"}));
}

// The mappings of a loaded module keep its memory file alive after the image lets go of it; what
// dlopen did not map (symbol and section tables, debug information) is given back at load, what
// it mapped stays as it was.
TEST_F(ModuleImageTest, ALoadedModulesFileKeepsOnlyThePagesDlopenMapped) {
    const std::vector<uint8_t> bytes = module_bytes(TEST_MODULE_GAME_A);
    const auto page = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
    std::vector<bool> mapped((bytes.size() + page - 1) / page, false);
    for (const auto& [offset, size] : ElfImage(bytes).load_ranges())
        for (uint64_t p = offset / page; p * page < offset + size; ++p) mapped[p] = true;
    ASSERT_TRUE(std::find(mapped.begin(), mapped.end(), false) != mapped.end())
        << "the module has nothing outside its loadable segments";

    ModuleImage image(bytes, "test-punched");
    const int watch = ::dup(image.fd());
    ASSERT_GE(watch, 0);
    const Assembly* a = ManagedRuntime::load_assembly(std::move(image));
    const std::vector<uint8_t> left = file_content(watch, bytes.size());
    struct stat st {};
    ASSERT_EQ(::fstat(watch, &st), 0);
    ::close(watch);

    size_t kept_pages = 0;
    for (size_t p = 0; p < mapped.size(); ++p) {
        SCOPED_TRACE(p);
        const size_t from = p * page, to = std::min<size_t>(from + page, bytes.size());
        const std::vector<uint8_t> was(bytes.begin() + from, bytes.begin() + to);
        const std::vector<uint8_t> is(left.begin() + from, left.begin() + to);
        if (mapped[p]) {
            ++kept_pages;
            EXPECT_EQ(is, was);
        } else {
            EXPECT_EQ(is, std::vector<uint8_t>(to - from, 0));
        }
    }
    EXPECT_LE(static_cast<uint64_t>(st.st_blocks) * 512, kept_pages * page);
    a->get_type("Main")
        ->get_method("startGameHotFix", DLAUNCH_LOOKUP_PUBLIC | DLAUNCH_LOOKUP_STATIC)
        ->invoke();
    EXPECT_EQ(console_->texts(LogKind::info),
              std::vector<std::string>{"game_a: Main.startGameHotFix"});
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
