// The cache's durable writes on the workers: the order of the syncs, one folder sync for the
// files that land together, the ends told on the main thread once each file is in place.
#include "io/folder_writes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "engine/testing/fault_file_backend.h"
#include "engine/testing/memory_file_backend.h"
#include "io/queue_env.h"

namespace dlaunch {
namespace {

using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Holds the first synced write until released, so the files handed over meanwhile wait.
class HeldFiles : public engine::FaultFileBackend {
  public:
    using FaultFileBackend::FaultFileBackend;
    void write_new_synced(const std::string& path, std::span<const uint8_t> bytes) override {
        {
            std::unique_lock lock(mutex_);
            if (!held_once_) {
                held_once_ = true;
                holding_ = true;
                changed_.notify_all();
                changed_.wait(lock, [this] { return !holding_; });
            }
        }
        FaultFileBackend::write_new_synced(path, bytes);
    }
    void wait_until_holding() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return holding_; });
    }
    void release() {
        std::lock_guard lock(mutex_);
        holding_ = false;
        changed_.notify_all();
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool held_once_ = false;
    bool holding_ = false;
};

class FolderWritesTest : public test::QueueEnv {
  protected:
    void SetUp() override {
        QueueEnv::SetUp();
        memory_ = std::make_shared<engine::MemoryFileBackend>();
        memory_->create_dirs(dir());
        use(std::make_shared<engine::FaultFileBackend>(memory_));
    }
    void use(std::shared_ptr<engine::FaultFileBackend> files) {
        files_ = std::move(files);
        engine::set_files(files_);
    }

    // Writes `content` to `name` (below the test folder), recording how it ended: "name ok",
    // with the file already in place, or "name " and the failure.
    void write(const std::string& name, const char* content) {
        const BytesRef bytes =
            content ? std::make_shared<Bytes>(content, content + strlen(content)) : nullptr;
        FolderWrites::write(path(name), bytes, [this, name](std::exception_ptr failure) {
            EXPECT_EQ(std::this_thread::get_id(), main_thread_);
            std::string end = name + " ";
            try {
                if (failure) std::rethrow_exception(failure);
                end += memory_->is_file(path(name)) ? "ok" : "ok, but not in place";
            } catch (const std::exception& e) {
                end += e.what();
            }
            ends_.push_back(end);
        });
    }

    // The recorded calls as "op path" relative to the test folder, temporary names as "~".
    std::vector<std::string> calls(bool off_main_thread) const {
        std::vector<std::string> out;
        auto rel = [this](std::string p) {
            p = p.substr(dir().size());
            if (const size_t t = p.find(".tmp"); t != std::string::npos) p = p.substr(0, t) + "~";
            return p;
        };
        for (const auto& c : files_->calls()) {
            if (c.op == "create_dirs") continue;
            EXPECT_EQ(c.thread != std::this_thread::get_id(), off_main_thread) << c.op;
            out.push_back(c.op + " " + rel(c.path) + (c.to.empty() ? "" : " " + rel(c.to)));
        }
        return out;
    }

    std::shared_ptr<engine::MemoryFileBackend> memory_;
    std::shared_ptr<engine::FaultFileBackend> files_;
    std::vector<std::string> ends_;
    const std::thread::id main_thread_ = std::this_thread::get_id();
};

TEST_F(FolderWritesTest, WithoutWorkersEachFileIsItsOwnBatchAndItsEndIsToldAtTheNextDrain) {
    write("c/a", "aa");
    write("c/b", "bb");
    EXPECT_THAT(ends_, IsEmpty());
    EXPECT_THAT(calls(false),
                ElementsAre("write_new_synced c/a~", "rename c/a~ c/a", "sync_dir c",
                            "write_new_synced c/b~", "rename c/b~ c/b", "sync_dir c"));
    engine::MainQueue::shared().drain();
    EXPECT_THAT(ends_, ElementsAre("c/a ok", "c/b ok"));
    EXPECT_THAT(memory_->read(path("c/b")), ElementsAre('b', 'b'));
}

// A folder has one job at a time: what lands in it meanwhile joins, and the folder is synced
// once after the last of them. Another folder gets its own job and sync. No sync runs on the
// main thread.
TEST_F(FolderWritesTest, FilesThatLandWhileTheirFolderIsBusyShareOneFolderSync) {
    auto held = std::make_shared<HeldFiles>(memory_);
    use(held);
    engine::WorkerPool::set_workers(1);
    write("c/a", "a");
    held->wait_until_holding();
    write("c/b", "b");
    write("d/x", "x");
    write("c/c", "c");
    held->release();
    engine::WorkerPool::shared().wait_idle();

    EXPECT_THAT(calls(true), ElementsAre("write_new_synced c/a~", "rename c/a~ c/a",
                                         "write_new_synced c/b~", "rename c/b~ c/b",
                                         "write_new_synced c/c~", "rename c/c~ c/c", "sync_dir c",
                                         "write_new_synced d/x~", "rename d/x~ d/x", "sync_dir d"));
    ASSERT_TRUE(drain_until([&] { return ends_.size() == 4; }));
    EXPECT_THAT(ends_, ElementsAre("c/a ok", "c/b ok", "c/c ok", "d/x ok"));
}

TEST_F(FolderWritesTest, AFailedWriteIsToldWithoutAFolderSyncAndTheOldFileStays) {
    memory_->create_dirs(path("c"));
    memory_->write(path("c/a"), std::vector<uint8_t>{'o', 'l', 'd'});
    files_->fail_next_write(ENOSPC);
    write("c/a", "new");
    write("c/none", nullptr);
    engine::MainQueue::shared().drain();

    EXPECT_THAT(ends_,
                ElementsAre("c/a Failed to write '" + path("c/a") + "': No space left on device",
                            "c/none Failed to write '" + path("c/none") + "': no bytes to write"));
    EXPECT_THAT(calls(false), ElementsAre("write_new_synced c/a~"));
    EXPECT_THAT(memory_->read(path("c/a")), ElementsAre('o', 'l', 'd'));
}

TEST_F(FolderWritesTest, AFailedFolderSyncIsLoggedAndTheFilesAreInPlace) {
    struct FailingFolderSync : engine::FaultFileBackend {
        using FaultFileBackend::FaultFileBackend;
        void sync_dir(const std::string& p) override {
            throw engine::FileError("sync folder", p, EIO);
        }
    };
    use(std::make_shared<FailingFolderSync>(memory_));
    write("c/a", "a");
    engine::MainQueue::shared().drain();
    EXPECT_THAT(ends_, ElementsAre("c/a ok"));
    EXPECT_THAT(errors(), ElementsAre(AllOf(HasSubstr("[cache] folder not synced:"),
                                            HasSubstr("'" + path("c") + "'"))));
}

TEST_F(FolderWritesTest, APoolThatIsShutDownFailsTheWrite) {
    engine::WorkerPool::shared().shutdown();
    write("c/a", "a");
    engine::MainQueue::shared().drain();
    ASSERT_EQ(ends_.size(), 1u);
    EXPECT_THAT(ends_[0], HasSubstr("shut down"));
    EXPECT_FALSE(memory_->is_file(path("c/a")));
    // The folder has no job left waiting: a pool that runs again writes it.
    engine::WorkerPool::set_workers(0);
    write("c/a", "a");
    engine::MainQueue::shared().drain();
    EXPECT_EQ(ends_.back(), "c/a ok");
}

}  // namespace
}  // namespace dlaunch
