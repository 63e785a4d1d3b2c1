#pragma once
// The system's named callback types. All are engine delegates, so every registration list
// compares them by equality: the same function on the same object is the same callback.
// Reaches upward: Fn_www_getData and Fn_www_getCustom take net/'s C_wwwData and C_wwwCustom
// (forward-declared).
#include <cstdint>
#include <memory>
#include <string>

#include "engine/delegate.h"
#include "util/bytes.h"

namespace dlaunch {

class C_wwwCustom;
class C_wwwData;

// An event handler; its result tells the bus whether to keep it (1 drops it).
using Rtn_int = engine::Delegate<int32_t()>;

// A plain piece of work: no arguments, no result.
using Action = engine::Delegate<void()>;

// Takes a progress value from 0 to 1.
using Fn_float = engine::Delegate<void(float)>;

// Turns the bytes of a named file into the bytes to store; may return `b` itself.
using Fn_bytes = engine::Delegate<BytesRef(const std::string& path, const BytesRef& b)>;

// Receives the bytes of the file at the relative path `path`, or null when it was not found.
using Fn_load_bytes = engine::Delegate<void(const std::string& path, const BytesRef& b)>;

// Receives the result of looking up a manifest entry: code 0 with its bytes, -1 and null bytes
// when no local copy exists.
using Fn_load_check =
    engine::Delegate<void(const std::string& path, const BytesRef& b, int32_t code)>;

// Hands over a queued asynchronous write of `b` to `dst`; `complete` runs when it is done.
using Plugin_writeBytesAsync =
    engine::Delegate<void(const std::string& dst, const BytesRef& b, const Action& complete)>;

// Receives a download's transfer record: progress events while it runs (isComplete false), then
// one final report. The record is valid during the call only.
using Fn_www_getData = engine::Delegate<void(C_wwwData& loader)>;

// Receives an entry of the texture cache: while its download runs, and once when its picture has
// been handled. The entry may be kept.
using Fn_www_getCustom = engine::Delegate<void(const std::shared_ptr<C_wwwCustom>& data)>;

}  // namespace dlaunch
