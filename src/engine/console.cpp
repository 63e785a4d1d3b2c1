/*
 * Sends the messages of all four channels through one private function, emit, which writes to the
 * sink and then calls the hooks. The sink and the hook list share one state without a lock, so
 * replacing the sink or changing hooks belongs on the main thread. A message from another thread
 * is queued, and emit runs again when the queue calls it.
 */
#include "engine/console.h"

#include <algorithm>
#include <cstdio>
#include <string>

#include "engine/main_queue.h"

namespace dlaunch::engine {

namespace {
struct State {
    std::shared_ptr<ConsoleSink> sink = std::make_shared<StderrSink>();
    std::vector<ConsoleHook> hooks;
};
// Built on first use, so logging during static initialisation still finds a sink.
State& state() {
    static State s;
    return s;
}
}  // namespace

const char* to_string(LogKind kind) {
    switch (kind) {
        case LogKind::info:
            return "info";
        case LogKind::warning:
            return "warning";
        case LogKind::error:
            return "error";
        case LogKind::exception:
            return "exception";
    }
    // Reached only by a value outside the enumerators, such as a cast integer.
    return "?";
}

void StderrSink::write(LogKind kind, std::string_view text, std::string_view stack) {
    // A view need not end in NUL, so the precision bounds the read.
    std::fprintf(stderr, "[%s] %.*s\n", to_string(kind), static_cast<int>(text.size()),
                 text.data());
    if (!stack.empty())
        std::fprintf(stderr, "%.*s\n", static_cast<int>(stack.size()), stack.data());
}

void CapturingSink::write(LogKind kind, std::string_view text, std::string_view stack) {
    lines.push_back({kind, std::string(text), std::string(stack)});
}

std::vector<std::string> CapturingSink::texts(LogKind kind) const {
    std::vector<std::string> out;
    for (const auto& l : lines)
        if (l.kind == kind) out.push_back(l.text);
    return out;
}

void Console::info(std::string_view text) {
    emit(LogKind::info, text, {});
}
void Console::warning(std::string_view text) {
    emit(LogKind::warning, text, {});
}
void Console::error(std::string_view text) {
    emit(LogKind::error, text, {});
}
void Console::exception(std::string_view text, std::string_view stack) {
    emit(LogKind::exception, text, stack);
}

void Console::set_sink(std::shared_ptr<ConsoleSink> sink) {
    // Never stores null: emit calls the sink without checking.
    state().sink = sink ? std::move(sink) : std::make_shared<StderrSink>();
}

std::shared_ptr<CapturingSink> Console::capture() {
    auto sink = std::make_shared<CapturingSink>();
    set_sink(sink);
    return sink;
}

bool Console::add_hook(const ConsoleHook& hook) {
    auto& hooks = state().hooks;
    if (std::find(hooks.begin(), hooks.end(), hook) != hooks.end()) return false;
    hooks.push_back(hook);
    return true;
}

bool Console::remove_hook(const ConsoleHook& hook) {
    auto& hooks = state().hooks;
    auto it = std::find(hooks.begin(), hooks.end(), hook);
    if (it == hooks.end()) return false;
    // One erase is enough, since add_hook refuses duplicates; the others keep their order.
    hooks.erase(it);
    return true;
}

void Console::emit(LogKind kind, std::string_view text, std::string_view stack) {
    if (!MainQueue::on_main_thread()) {
        // The lambda owns copies because the caller's views may be gone when it runs.
        MainQueue::shared().post(
            [kind, t = std::string(text), st = std::string(stack)] { emit(kind, t, st); });
        return;
    }
    State& s = state();
    std::shared_ptr<ConsoleSink> sink = s.sink;  // a sink may replace itself while writing
    sink->write(kind, text, stack);
    // Read after the sink wrote, so a hook added by the sink gets this message too.
    if (s.hooks.empty()) return;
    const std::string t(text), st(stack);
    // A hook may add or remove hooks; walk a copy.
    const std::vector<ConsoleHook> hooks = s.hooks;
    // A hook removed during this walk still gets this message; one added waits for the next.
    for (const auto& h : hooks) h(t, st, kind);
}

}  // namespace dlaunch::engine
