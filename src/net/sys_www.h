#pragma once
// SysWWW: the download manager, a component on the persistent object "__runtime", reached as
// E_api::loader (owned by that object). It queues requests, runs at most maxLoader of them at
// once over the engine's HTTP client, reports progress, ends stalled transfers, retries failed
// ones at a marked URL, measures the speed and hands each finished transfer to its requester and
// to the plug-in handler of its action. Each frame starts queued requests and finishes ended
// transfers as they come, until none is left or the frame's budget (the host setting
// frame_budget_us) is spent, at least one of each; it never waits on the network. Over a
// transport with lanes (engine/http.h) every queued request is sent at once in the manager's
// lane of maxLoader places, so the transport starts the next as soon as one ends, between frames;
// a request still waiting in the lane counts as waiting (stop, getWWW) and cannot stall. A 429
// or 503 answered with Retry-After holds back every request to its origin (origin_holds(),
// capped by the host setting retry_after_cap_s, with a jitter on top): waiting requests of a held
// origin stay in the queue (or go back to it from the lane), and those behind them to other
// origins start.
//
// Ownership: the manager owns every request record and loader and recycles them. A record
// returned by load stays valid until its final report; a C_wwwData handed to a callback is valid
// during that call only. Destroying the host object stops everything without callbacks.
// Main thread only; callbacks may call back into the manager (a request queued from a callback
// may start in the same step, after the callback has returned).
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/component.h"
#include "engine/delegate.h"
#include "engine/export.h"
#include "engine/http.h"
#include "net/c_www_speed.h"
#include "net/c_wwwreq.h"
#include "net/www_loader.h"
#include "util/callbacks.h"

namespace dlaunch {

class DLAUNCH_EXPORT SysWWW : public engine::Component {
  public:
    SysWWW() = default;
    // Out of line, so the type's identity lives in the library that game modules link against.
    ~SysWWW() override;

    // Manager time, stamped at the start of every step.
    int64_t timeNow = 0;
    // Settings read afresh by every step: most transfers at once, most retries per request
    // (attempts = retry + 1), stall time-out in ms.
    int32_t maxLoader = 3;
    int32_t retry = 3;
    int32_t timeout = 10000;

    // Plug-in handlers by action number.
    std::map<int32_t, Fn_www_getData> _action;
    // Free request records; the last one is handed out first.
    std::vector<std::shared_ptr<C_wwwreq>> _pool;
    // Waiting requests not yet sent; the front is the head.
    std::deque<std::shared_ptr<C_wwwreq>> _wreq;
    // Idle loaders; the last one is reused first.
    std::vector<std::unique_ptr<_wwwLoader>> _loader_pool;
    // Active loaders in start order (with lanes, those still waiting in the lane too).
    std::vector<std::unique_ptr<_wwwLoader>> _loader;
    C_www_speed _speed;

    // Queues a GET of url for onData (which may be null), at the head when loadNow and the queue
    // is not empty, else at the tail. Nothing starts before the next step, so the caller may
    // still set post, postForm, postData, action, maxBytes and partialFile on the returned
    // record.
    C_wwwreq* load(std::string url, Fn_www_getData onData = nullptr, std::string name = {},
                   bool loadNow = false);
    // Removes waiting requests of url, never running ones, calling nothing. With cb: the one
    // nearest the tail whose onData equals cb. Without: all of them. True if any was removed.
    bool stop(const std::string& url, const Fn_www_getData& cb = nullptr);
    // Drops every waiting request and stops every running transfer, calling nothing; none of
    // them is reported later. Returns false.
    bool stopAll();
    // The waiting request of url nearest the tail, or null; running requests are not found.
    C_wwwreq* getWWW(const std::string& url) const;
    // Registers onGetData as the handler of action (replacing an earlier one); null removes it.
    // A handler sees every successful transfer of its action, before the requester; its failure
    // is not caught.
    void setPlugins(int32_t action, Fn_www_getData onGetData);
    // Bytes per ms.
    int64_t getSpeed() const { return _speed.speed; }
    // Local wall-clock ms.
    int64_t now() const;
    // The clock of the frame budget, in microseconds; null: a monotonic clock, or the virtual
    // clock when one is installed. A seam for tests.
    engine::Delegate<int64_t()> workClockUs;

    // One per-frame step; the component's update. Public so tests can step the manager alone.
    void step();
    // The lane the loaders send their requests in; its limit is maxLoader as of the last step.
    const std::shared_ptr<engine::HttpLane>& lane() const { return lane_; }

  protected:
    void update() override { step(); }
    void on_destroy() override;

  private:
    // Back to the free pool, cleared of what must not reach its next use.
    void recycle(std::shared_ptr<C_wwwreq> r);
    int64_t work_us() const;
    // The first waiting request whose origin no Retry-After holds, or the queue's size.
    size_t next_startable() const;
    // Moves waiting request i onto a loader and sends it.
    void start_next(size_t i);
    // Holds the origin of an attempt answered 429 or 503 with a Retry-After.
    void hold_origin(const _wwwLoader& l);
    void sample_speed(uint64_t done, uint64_t running);
    void progress_event(_wwwLoader& l);
    void finish(size_t i);

    // Loader i was sent in the lane and has not started there.
    bool lane_waiting(size_t i) const;
    // Ends lane-waiting loader i, calling nothing, its record back to the pool.
    void drop_waiting(size_t i);
    // Lane-waiting loaders whose origin a Retry-After now holds: their records back at the
    // queue's front, in the order they were sent, so the hold covers them too.
    void requeue_held();

    // Moves on with every stopAll, so a step notices when a callback stopped everything.
    uint64_t stops_ = 0;
    std::shared_ptr<engine::HttpLane> lane_ = std::make_shared<engine::HttpLane>();
    // The transport runs the lane: requests are sent ahead of free places. Learnt from the
    // last request sent.
    bool lanes_ = false;
    // Loads since the last step that asked for the head of the queue (loadNow).
    std::vector<const C_wwwreq*> urgent_;
};

}  // namespace dlaunch
