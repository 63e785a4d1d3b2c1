// The loader's root of trust: the chain of roots walked before the track envelope, and the
// envelope a halt envelope narrows.
#include "boot/run_hybrid.h"

#include <string>

#include "boot/boot_settings.h"
#include "boot/release_gate.h"
#include "boot/trust_store.h"
#include "config/e_ini.h"
#include "net/c_www_data.h"
#include "net/sys_www.h"
#include "runtime/e_api.h"
#include "util/envelope_lines.h"
#include "util/eutil.h"

namespace dlaunch {

namespace {

constexpr const char* kNeedUpdate = "need update app";

// Takes the length from the buffer, so zero bytes inside an envelope or a root survive and its
// digest still matches.
std::string text_of(const Bytes& b) {
    return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

}  // namespace

// Without a root setting, chain_ and trust_ stay unset, which find_narrowed later reads as having
// no halt envelopes to look for. A setup fault or an unusable root ends in the version error
// instead.
bool _run_hybrid::open_trust() {
    const std::string first = trust_store::first_root_setting();
    if (first.empty()) return true;
    if (const auto fault = trust_store::setup_fault()) {
        Eutil::log2fileErr("[trust]", *fault);
        onError(kNeedUpdate, 1);
        return false;
    }
    std::string why;
    std::optional<trust_store::Chain> chain = trust_store::open(first, why);
    if (!chain) {
        // A root we cannot use must not turn into no root at all.
        Eutil::log2fileErr("[trust]", why);
        onError(kNeedUpdate, 1);
        return false;
    }
    if (!E_ini::get_xml_str("manifest_key", std::string(default_manifest_key()))
             .value_or("")
             .empty())
        Eutil::log2fileWarn(
            "[trust] manifest_key is ignored: the root of trust (trust_root) names the keys that "
            "sign releases");
    // chain_ must be in place first, since trust_ is derived from its newest root and keys_ from
    // trust_. load_root_end renews them in the same order; a stale keys_ would keep accepting
    // release keys that a newer root has dropped.
    chain_ = std::move(chain);
    trust_ = trust_store::trust_of(chain_->newest);
    keys_ = trust_->release_keys;
    Eutil::log2assert(E_ini::log > 0, "[trust] root", chain_->newest.version, "trusted");
    return true;
}

// Needs chain_ set. Asks for one version at a time: with version 3 newest it requests
// "_root/4.root", and once that is adopted load_root_end calls back here for 5, until the server
// has none.
void _run_hybrid::load_root() {
    // Bounds the walk: at the limit the track envelope is judged under the newest root adopted so
    // far. Only adopted roots count, not failed fetches.
    if (roots_fetched_ >= trust_store::max_roots_per_boot) {
        load_track();
        return;
    }
    SysWWW* www = E_api::loader;
    const int32_t n = attempt_;
    const std::weak_ptr<_run_hybrid> self = weak_from_this();
    root_ = Transfer();
    root_.url = cdn_pf.value_or("") + "_root/" + std::to_string(chain_->newest.version + 1) +
                ".root" + mark_;
    C_wwwreq* r =
        www->load(root_.url, Fn_www_getData([self, n](C_wwwData& l) {
                      // The inner action holds h and l by reference, so step has to run it before
                      // returning and must not queue it.
                      if (auto h = self.lock(); h && h->attempt_ == n)
                          h->step("root of trust", Action([&h, &l] { h->load_root_end(l); }));
                  }));
    r->maxBytes = TrustRoot::max_bytes;
    // The server's answer that there is no newer version.
    r->absenceIsFinal = true;
}

void _run_hybrid::load_root_end(C_wwwData& l) {
    if (!l.isComplete) return;
    // The request's own address replaces the one asked for, so the records below name where the
    // answer came from.
    if (l.req) root_.url = l.req->url;
    const uint64_t version = chain_->newest.version + 1;
    const std::string name = "_root/" + std::to_string(version) + ".root";
    if (!l.rawData) {
        // Only these two answers end the walk normally. Another failure must not pass for "no
        // newer root", or the boot would go on under a root that may have been replaced.
        if (l.status == 404 || l.status == 410) {
            load_track();
            return;
        }
        track_answer_ = TrackAnswer::taken;
        refuse_track("[trust] root " + std::to_string(version) +
                         " cannot be fetched: " + l.err_msg.value_or("no answer") + " " + root_.url,
                     " 404 # retry:" + name);
        return;
    }
    std::string why;
    const std::optional<TrustRoot> next = TrustRoot::read(*l.rawData, why);
    // An empty why is the verdict here: a root that reads well but does not follow the newest one
    // is refused through the text set on this line.
    if (next)
        if (auto fault = TrustRoot::follows(chain_->newest, *next)) why = *fault;
    if (!next || !why.empty()) {
        track_answer_ = TrackAnswer::taken;
        refuse_track(
            "[trust] root " + std::to_string(version) + " refused: " + why + " " + root_.url,
            "sign error # retry:" + name);
        return;
    }
    // A copy, because adopt moves the chain on and narrows has to compare the old root with the
    // new one.
    const TrustRoot before = chain_->newest;
    trust_store::adopt(*chain_, *next, text_of(*l.rawData));
    trust_ = trust_store::trust_of(chain_->newest);
    keys_ = trust_->release_keys;
    ++roots_fetched_;
    Eutil::log2file("[trust] root", version, "adopted from", root_.url);
    // Runs after trust_ is renewed, because the stored envelopes are rechecked against the new
    // root, and before the next fetch can lead to the track envelope.
    if (TrustRoot::narrows(before, *next))
        for (const std::string& track : release_gate::recheck_tracks(*trust_))
            Eutil::log2fileErr("[trust] root", version,
                               "refuses the stored envelope of track " + track +
                                   ": it is dropped with its seq, and the releases it chose are "
                                   "no longer booted");
    load_root();
}

bool _run_hybrid::find_narrowed(const BytesRef& body) {
    // Drops what an earlier fetch found, so that it cannot be paired with this envelope.
    narrowed_.clear();
    if (!trust_) return true;
    std::string why;
    const std::optional<TrackEnvelope> e =
        TrackEnvelope::read(*body, boot_settings::max_signature_bytes(), why);
    // A malformed one is refused by the check itself.
    if (!e || !release_gate::is_halt(*trust_, *e)) return true;
    const std::string stored = release_gate::stored_track(track_);
    // The extension is dereferenced unchecked, relying on is_halt having held above. The digest
    // covers the whole stored text, so a stored envelope differing in one byte is fetched instead.
    if (!stored.empty() && envelope_lines::sha256_of(stored) == *e->extension("narrows")) {
        narrowed_ = stored;
        return true;
    }
    // A fresh install, or a device that missed the envelope halted: the publisher keeps it.
    track_answer_ = TrackAnswer::taken;
    SysWWW* www = E_api::loader;
    const int32_t n = attempt_;
    const std::weak_ptr<_run_hybrid> self = weak_from_this();
    const std::string url = cdn_pf.value_or("") + "_tracks/" + track_ + ".narrows.sig" + mark_;
    C_wwwreq* r = www->load(url, Fn_www_getData([self, n](C_wwwData& l) {
                                if (auto h = self.lock(); h && h->attempt_ == n)
                                    h->step("narrowed track envelope",
                                            Action([&h, &l] { h->load_narrowed_end(l); }));
                            }));
    r->maxBytes = boot_settings::max_signature_bytes();
    // The caller must stop here; load_narrowed_end resumes the settling.
    return false;
}

void _run_hybrid::load_narrowed_end(C_wwwData& l) {
    if (!l.isComplete) return;
    const std::string url = l.req ? l.req->url : std::string();
    if (!l.rawData) {
        refuse_track("[hybrid] the envelope the halt envelope of track " + track_ +
                         " narrows cannot be fetched: " + l.err_msg.value_or("no answer") + " " +
                         url,
                     " 404 # retry:_tracks/" + track_ + ".narrows.sig");
        return;
    }
    // The halt envelope is settled from track_body_, which must still hold it. The fetched text is
    // passed on unchecked, as settle_track does the checking.
    settle_track(track_body_, text_of(*l.rawData));
}

}  // namespace dlaunch
