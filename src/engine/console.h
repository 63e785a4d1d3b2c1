#pragma once
// The engine console: four channels, a sink that shows the messages, and hooks that see every
// message (text, stack text, kind). Main thread only, except that a message written on another
// thread (a worker's record) is handed to the main queue and shown at its next drain.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/delegate.h"
#include "engine/export.h"

namespace dlaunch::engine {

enum class LogKind { info, warning, error, exception };

DLAUNCH_EXPORT const char* to_string(LogKind kind);

class DLAUNCH_EXPORT ConsoleSink {
  public:
    virtual ~ConsoleSink() = default;
    virtual void write(LogKind kind, std::string_view text, std::string_view stack) = 0;
};

// Writes every message to standard error, one line each.
class DLAUNCH_EXPORT StderrSink final : public ConsoleSink {
  public:
    void write(LogKind kind, std::string_view text, std::string_view stack) override;
};

// Keeps every message for tests to assert on.
class DLAUNCH_EXPORT CapturingSink final : public ConsoleSink {
  public:
    struct Line {
        LogKind kind;
        std::string text;
        std::string stack;
    };
    void write(LogKind kind, std::string_view text, std::string_view stack) override;
    std::vector<Line> lines;
    // The texts of the lines of one kind, in order.
    std::vector<std::string> texts(LogKind kind) const;
};

using ConsoleHook = Delegate<void(const std::string& text, const std::string& stack, LogKind kind)>;

class DLAUNCH_EXPORT Console {
  public:
    static void info(std::string_view text);
    static void warning(std::string_view text);
    static void error(std::string_view text);
    // An uncaught failure: its description and, when known, its stack text.
    static void exception(std::string_view text, std::string_view stack = {});

    // The sink in use (standard error until replaced); null restores standard error.
    static void set_sink(std::shared_ptr<ConsoleSink> sink);
    // Installs a CapturingSink and returns it.
    static std::shared_ptr<CapturingSink> capture();

    // Hooks run after the sink, for every message, in order of addition. Adding an equal hook
    // twice is refused.
    static bool add_hook(const ConsoleHook& hook);
    static bool remove_hook(const ConsoleHook& hook);

  private:
    static void emit(LogKind kind, std::string_view text, std::string_view stack);
};

}  // namespace dlaunch::engine
