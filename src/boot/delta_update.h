#pragma once
// DeltaUpdate: the loader's comparison step when patches may save a download. An entry with a
// usable local copy is answered as Ufile::check_load answers it; a copy whose SHA-256 is not the
// one its release names (file_digests) is deleted and taken as missing. For one without, whose name
// the cache holds under another digest, the patch indexes "_patches2" (raw patches,
// util/raw_patch.h) and "_patches" are fetched once each (with the manifest's time mark, at most
// 1 MiB; a 404 is not retried); when a line turns a file the cache holds into this entry, the
// patch is downloaded instead of the file (same manager and retries, the patch's length as byte
// limit, its MD5 checked), applied to the cached file, and the result accepted only with the
// entry's length and MD5 (and SHA-256 when it has one), then cached atomically as a download is.
// A raw patch whose encoder is this build's is preferred to a "_patches" one.
// Any failure (no index, no line, a patch that does not arrive, does not apply or does not verify)
// answers "download it", so the group fetches the whole file: a patch never fails a boot the
// whole file would have let through. A partial download of the whole file is resumed rather than
// replaced by a patch.
//
// Callbacks from the download manager are bound weakly: after destruction
// they find nothing, and waiting patch requests are withdrawn by the destructor. Main thread
// only; needs E_api::loader.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "io/ufile_item.h"
#include "net/ufile_group.h"
#include "util/callbacks.h"
#include "util/patch_index.h"
#include "util/raw_patch.h"

namespace dlaunch {

class C_wwwData;

class DeltaUpdate {
  public:
    // `cdn_pf`: the content folder; `mark`: the manifest address's query ("?_t..."), which the
    // index address carries too.
    DeltaUpdate(std::string cdn_pf, std::string mark);
    ~DeltaUpdate();
    DeltaUpdate(const DeltaUpdate&) = delete;
    DeltaUpdate& operator=(const DeltaUpdate&) = delete;

    // The comparison step for the group (UfileGroup::customLoadItem); valid while this lives.
    Fn_load_item comparison();

    // The length of the patch the entry's bytes were rebuilt from; nothing when they were not.
    std::optional<uint64_t> patch_length(const Ufile_item& f) const {
        const auto it = patched_.find(&f);
        return it == patched_.end() ? std::nullopt : std::optional<uint64_t>(it->second);
    }

    // The cache names (in E_ini::rootData) of files that a patch to one of `entries` could start
    // from: the entry's name under another digest. A trim before the downloads keeps them.
    static std::set<std::string> bases(const std::vector<std::shared_ptr<Ufile_item>>& entries);

  private:
    struct Pending {
        std::shared_ptr<Ufile_item> f;
        Fn_load_check complete;
        PatchLine line;
        std::optional<uint64_t> raw_length;  // a raw patch's: its module's decoded length
        std::string base;                    // the cache name of the file the patch starts from
        std::string url;
    };
    struct Rebuild;

    void compare(const std::shared_ptr<Ufile_item>& f, const Fn_load_check& complete);
    // Whether the cached bytes `b` of `f` may be used: false, the file deleted with a record,
    // when they are not the SHA-256 its release names (hashed unless remembered).
    bool usable(const Ufile_item& f, const BytesRef& b);
    // No local copy: a patch if one may serve, else the whole file.
    void consider(const std::shared_ptr<Ufile_item>& f, const Fn_load_check& complete);
    void fetch_index();
    void index_end(C_wwwData& e, bool raw);
    void choose(Pending p);
    // The raw patch line that serves `f` from a file this device holds, smallest first.
    const RawPatchLine* raw_choice(const Ufile_item& f, const std::string*& base);
    void patch_end(C_wwwData& e);
    void rebuilt(Pending& p, const Rebuild& r);
    // Answers "download the whole file", with a record of why when there is one.
    void whole_file(Pending& p, const std::string& why);
    // The cache's files, by name: digests held (read once, at the first entry that asks).
    const std::map<std::string, std::set<std::string>>& held();

    std::string cdn_pf_;
    std::string mark_;
    enum class Index { unasked, fetching, read };
    Index index_ = Index::unasked;
    int indexes_left_ = 0;  // while fetching: of the two indexes
    std::vector<PatchLine> lines_;
    std::vector<RawPatchLine> raw_lines_;
    std::vector<Pending> waiting_;   // for the index
    std::vector<Pending> fetching_;  // patches requested
    std::optional<std::map<std::string, std::set<std::string>>> held_;
    std::map<const Ufile_item*, uint64_t> patched_;
    std::shared_ptr<DeltaUpdate> self_;  // non-owning; callbacks hold it weakly
    Fn_www_getData on_index_;
    Fn_www_getData on_raw_index_;
    Fn_www_getData on_patch_;
};

}  // namespace dlaunch
