// WriteAllBytes2 never leaves a half file under the final name, nor a temporary file.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "engine/testing/fault_file_backend.h"
#include "engine/testing/memory_file_backend.h"
#include "io/ufile.h"
#include "support/test_env.h"

namespace dlaunch {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

class UfileWriteAtomicTest : public test::TestEnv {
  protected:
    void SetUp() override {
        test::TestEnv::SetUp();
        // What is under test is the order of writes and renames, not the disk.
        memory_ = std::make_shared<engine::MemoryFileBackend>();
        memory_->create_dirs(dir());
        // The faults sit on top of the memory files. Ufile goes through `faults_`, while the
        // helpers below use `memory_` directly, so arranging and checking neither trigger an armed
        // fault nor use up the limited space.
        faults_ = std::make_shared<engine::FaultFileBackend>(memory_);
        engine::set_files(faults_);
    }

    // Arranging and checking the files, beside the faults.
    std::string read_file(const std::string& p) const {
        const std::vector<uint8_t> b = memory_->read(p);
        return {b.begin(), b.end()};
    }
    void write_file(const std::string& p, const std::string& content) const {
        memory_->create_dirs(std::filesystem::path(p).parent_path().string());
        memory_->write(p, {reinterpret_cast<const uint8_t*>(content.data()), content.size()});
    }
    void remove(const std::string& p) const {
        // Lets a test clear a file whether or not an earlier round left one.
        if (memory_->is_file(p)) memory_->remove_file(p);
    }
    std::vector<std::string> list_dir(const std::string& d) const {
        std::vector<std::string> names;
        for (const engine::DirEntry& e : memory_->list(d)) names.push_back(e.name);
        // Sorted so that the exact lists in the tests do not depend on the backend's order.
        std::sort(names.begin(), names.end());
        return names;
    }

    std::shared_ptr<engine::MemoryFileBackend> memory_;
    std::shared_ptr<engine::FaultFileBackend> faults_;
};

TEST_F(UfileWriteAtomicTest, CreatesFoldersAndReplaces) {
    const std::string f = path("c/d/a.bin");
    // Neither c nor c/d exists yet. WriteAllBytes2 makes the missing folders itself, where
    // WriteAllBytes throws.
    Ufile::WriteAllBytes2(f, Bytes{'o', 'n', 'e'});
    Ufile::WriteAllBytes2(f, Bytes{'2'});
    EXPECT_EQ(read_file(f), "2");
    // A temporary file left by either write would show up here as a second name.
    EXPECT_THAT(list_dir(path("c/d")), ElementsAre("a.bin"));
}

// The bytes are on the device before the rename gives them the final name, and the name is
// before the write returns; a caller that lands several files syncs their folder itself.
TEST_F(UfileWriteAtomicTest, SyncsTheFileBeforeTheRenameAndTheFolderAfterIt) {
    const std::string f = path("c/a.bin");
    write_file(f, "old");
    faults_->clear_calls();
    Ufile::write_atomic(f, Bytes{'n', 'e', 'w'});
    Ufile::write_atomic(path("c/b.bin"), Bytes{'b'}, Ufile::FolderSync::by_caller);

    std::vector<std::string> seen;
    for (const auto& c : faults_->calls())
        seen.push_back(c.op + " " + c.path.substr(dir().size()) +
                       (c.to.empty() ? "" : " " + c.to.substr(dir().size())));
    ASSERT_EQ(seen.size(), 5u);
    const std::string tmp_a = seen[0].substr(seen[0].find(' ') + 1);
    const std::string tmp_b = seen[3].substr(seen[3].find(' ') + 1);
    EXPECT_THAT(tmp_a, ::testing::StartsWith("c/a.bin.tmp"));
    EXPECT_THAT(seen, ElementsAre("write_new_synced " + tmp_a, "rename " + tmp_a + " c/a.bin",
                                  "sync_dir " + path("c").substr(dir().size()),
                                  "write_new_synced " + tmp_b, "rename " + tmp_b + " c/b.bin"));
    EXPECT_EQ(read_file(f), "new");
    EXPECT_EQ(Ufile::folder_of("/x"), "/");
    EXPECT_EQ(Ufile::folder_of("name"), ".");
}

TEST_F(UfileWriteAtomicTest, AFailedFolderSyncNamesTheFolderWithTheNewFileInPlace) {
    // The file's own sync goes through; the folder's fails.
    struct FailingFolderSync : engine::FaultFileBackend {
        using FaultFileBackend::FaultFileBackend;
        void sync_dir(const std::string& p) override {
            throw engine::FileError("sync folder", p, EIO);
        }
    };
    engine::set_files(std::make_shared<FailingFolderSync>(memory_));
    const std::string f = path("c/a.bin");
    write_file(f, "old");
    try {
        Ufile::write_atomic(f, Bytes{'n', 'e', 'w'});
        ADD_FAILURE() << "the folder sync went through";
    } catch (const engine::FileError& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Failed to sync folder '" + path("c") + "': Input/output error");
    }
    EXPECT_EQ(read_file(f), "new");
    EXPECT_THAT(list_dir(path("c")), ElementsAre("a.bin"));
}

TEST_F(UfileWriteAtomicTest, FailureKeepsTheOldFileAndLeavesNoTemporary) {
    struct Fault {
        const char* name;
        void (*arm)(engine::FaultFileBackend&);
        const char* reason;
    } faults[] = {
        {"full disk halfway", [](engine::FaultFileBackend& b) { b.set_space(5); },
         "Failed to write '%': No space left on device"},
        {"failed write", [](engine::FaultFileBackend& b) { b.fail_next_write(); },
         "Failed to write '%': Input/output error"},
        {"failed rename", [](engine::FaultFileBackend& b) { b.fail_next_rename(); },
         "' to '%': Input/output error"},
        {"failed sync", [](engine::FaultFileBackend& b) { b.fail_next_sync(); },
         "Failed to write '%': Input/output error"},
    };
    const std::string f = path("cache/a.bin");
    for (const Fault& fault : faults) {
        for (const bool had_old : {true, false}) {
            SCOPED_TRACE(std::string(fault.name) + (had_old ? ", old file" : ", no old file"));
            faults_->reset();
            write_file(path("cache/other"), "x");
            remove(f);
            if (had_old) write_file(f, "old content");

            fault.arm(*faults_);
            std::string reason = fault.reason;
            reason.replace(reason.find('%'), 1, f);
            try {
                Ufile::WriteAllBytes2(f, Bytes(100, 'n'));
                ADD_FAILURE() << "the write went through";
            } catch (const engine::FileError& e) {
                EXPECT_THAT(e.what(), HasSubstr(reason));
            }
            if (had_old) {
                EXPECT_EQ(read_file(f), "old content");
                EXPECT_THAT(list_dir(path("cache")), ElementsAre("a.bin", "other"));
            } else {
                EXPECT_THAT(list_dir(path("cache")), ElementsAre("other"));
            }
        }
    }
}

}  // namespace
}  // namespace dlaunch
