// Ufile's asynchronous copy queue: the bookkeeping on the main thread, the file work on workers.
#include <exception>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "config/e_ini.h"
#include "engine/main_queue.h"
#include "engine/url_loader.h"
#include "engine/worker_pool.h"
#include "io/ufile.h"
#include "runtime/e_api.h"
#include "runtime/e_runtime.h"
#include "util/eutil.h"

namespace dlaunch {

std::deque<Action> Ufile::task;
int32_t Ufile::num = 0;
int32_t Ufile::num_max = 3;
Action Ufile::copy_async_complete;

namespace {

// What one operation's worker found; written by the worker, read by the continuation after it.
struct Outcome {
    std::exception_ptr failure;
    // A failure that is a plain text rather than a caught exception.
    const char* text = nullptr;
};

// Runs `work` on a worker and `then` on the main thread after it. A pool that refuses the job
// (shut down at exit) still ends the operation, with the refusal as its failure.
void run_file_work(const std::shared_ptr<Outcome>& outcome, std::function<void()> work,
                   std::function<void()> then) {
    try {
        engine::WorkerPool::shared().submit(std::move(work), then);
    } catch (...) {
        outcome->failure = std::current_exception();
        engine::MainQueue::shared().post(std::move(then));
    }
}

template <class F>
void guarded(F&& f, std::exception_ptr& failure) {
    try {
        f();
    } catch (...) {
        failure = std::current_exception();
    }
}

}  // namespace

engine::Component& Ufile::android_host(const char* op, const std::string& file) {
    if (!E_api::runtime)
        throw std::logic_error(std::string(op) + " '" + file +
                               "': the frame host is not running (service layer not started)");
    return *E_api::runtime;
}

void Ufile::writeBytesAsync(const std::string& dst, const BytesRef& b, const Action& complete) {
    if (num < num_max)
        __copy_b(dst, b, true, complete);
    else
        task.push_back([dst, b, complete] { __copy_b(dst, b, true, complete); });
}

void Ufile::copyAsync(const std::string& src, const std::string& dst, const Action& complete) {
    if (E_ini::isAndroid) {
        android_host("copyAsync", src).start_routine(_copy_www_ar(src, dst, complete));
        return;
    }
    if (num < num_max)
        __copy(src, dst, complete);
    else
        task.push_back([src, dst, complete] { __copy(src, dst, complete); });
}

void Ufile::__copy(const std::string& src, const std::string& dst, const Action& complete) {
    num += 1;
    Eutil::log2assert(E_ini::log > 1, "[__copy]开始复制文件", src, "->", dst);
    auto outcome = std::make_shared<Outcome>();
    run_file_work(
        outcome,
        [outcome, src, dst] {
            if (!Exists(src)) {
                outcome->text = "文件不存在";
                return;
            }
            guarded(
                [&] {
                    const Bytes bytes = ReadAllBytes(src);
                    dir_path(dst);
                    write_atomic(dst, bytes);
                },
                outcome->failure);
        },
        [outcome, src, dst, complete] {
            if (outcome->text)
                Eutil::log2fileErr("[copyAsync]拷贝错误", dst, outcome->text);
            else if (outcome->failure)
                Eutil::log2fileErr("[copyAsync]拷贝错误", dst, outcome->failure);
            else
                Eutil::log2assert(E_ini::log > 1, "[copyAsync]拷贝成功", src, "=>", dst);
            onCopyEnd(dst, complete);
        });
}

void Ufile::__copy_b(const std::string& dst, const BytesRef& b, bool g, const Action& complete) {
    if (g) num += 1;
    const size_t length = b ? b->size() : 0;
    Eutil::log2assert(E_ini::log > 1, "[__copy_b]开始写入文件", dst, length);
    auto outcome = std::make_shared<Outcome>();
    // The worker borrows the bytes; the continuation holds them and lets go on the main thread,
    // so a holder there that finds itself the last one knows the worker is done with them.
    const Bytes* bytes = b.get();
    run_file_work(
        outcome,
        [outcome, dst, bytes] {
            guarded(
                [&] {
                    if (!bytes) throw engine::FileError("write", dst, "no bytes to write");
                    dir_path(dst);
                    write_atomic(dst, *bytes);
                },
                outcome->failure);
        },
        [outcome, dst, length, complete, b] {
            if (outcome->failure)
                Eutil::log2fileErr("[writeBytesAsync]写入错误", dst, outcome->failure);
            else
                Eutil::log2assert(E_ini::log > 1, "[writeBytesAsync]写入成功", dst, length);
            onCopyEnd(dst, complete);
        });
}

void Ufile::onCopyEnd(const std::string& dst, const Action& complete) {
    num -= 1;
    if (complete) {
        try {
            complete();
        } catch (...) {
            Eutil::log2fileErr(dst, "copy完成回调出错", std::current_exception());
        }
    }
    if (!task.empty()) {
        const Action next = std::move(task.front());
        task.pop_front();
        try {
            next();
        } catch (...) {
            Eutil::log2fileErr("copy队列处理出错", std::current_exception());
        }
        return;
    }
    if (num > 0) return;
    if (num < 0) Eutil::log2fileErr("复制数量怎么会小于0？", num);
    if (copy_async_complete) {
        const Action done = copy_async_complete;  // the call may replace it
        try {
            done();
        } catch (...) {
            Eutil::log2fileErr(dst, "copy_async_complete回调出错", std::current_exception());
        }
        copy_async_complete = nullptr;
    }
}

engine::Component::Step Ufile::_copy_www_ar(const std::string& src, const std::string& dst,
                                            const Action& complete) {
    auto loader = std::make_shared<std::unique_ptr<engine::UrlLoader>>();
    return [src, dst, complete, loader]() -> bool {
        if (!*loader) {
            num += 1;
            *loader = std::make_unique<engine::UrlLoader>(src);
            return false;
        }
        if (!(*loader)->is_done()) return false;
        auto bytes = std::make_shared<Bytes>((*loader)->take_bytes());
        const std::string error = (*loader)->error();
        loader->reset();
        if (!bytes->empty()) {
            __copy_b(dst, bytes, false, complete);
        } else {
            Eutil::log2assert(E_ini::log > 1, "[_copy_www_real]", src, " bytesLength=0", error);
            onCopyEnd(dst, complete);
        }
        return true;
    };
}

}  // namespace dlaunch
