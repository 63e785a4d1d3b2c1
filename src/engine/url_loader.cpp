#include "engine/url_loader.h"

#include <zip.h>

#include <algorithm>
#include <cctype>
#include <exception>
#include <filesystem>
#include <new>
#include <utility>

#include "engine/files.h"
#include "engine/http.h"
#include "engine/main_queue.h"
#include "engine/path_rules.h"

namespace dlaunch::engine {

namespace {

constexpr std::string_view kJar = "jar:file://";
constexpr std::string_view kFile = "file://";

bool starts_with_nocase(std::string_view s, std::string_view prefix) {
    return s.size() >= prefix.size() &&
           std::equal(prefix.begin(), prefix.end(), s.begin(), [](char a, char b) {
               // std::tolower is defined only for unsigned char values and EOF, so a negative char
               // from a non-ASCII byte must be cast first.
               return std::tolower(static_cast<unsigned char>(a)) ==
                      std::tolower(static_cast<unsigned char>(b));
           });
}

std::string zip_code_text(int code) {
    zip_error_t e;
    zip_error_init_with_code(&e, code);
    // The text belongs to the error object, so it is copied out before zip_error_fini releases it.
    std::string text = zip_error_strerror(&e);
    zip_error_fini(&e);
    return text;
}

struct ZipArchive {
    zip_t* za = nullptr;
    ~ZipArchive() {
        // zip_discard closes the archive without writing anything back, which suits archives
        // opened read-only.
        if (za) zip_discard(za);
    }
};

struct ZipMember {
    zip_file_t* f = nullptr;
    ~ZipMember() {
        if (f) zip_fclose(f);
    }
};

// Where a location is read from, decided on the main thread before the read starts.
struct Source {
    enum Kind { file, package, http, refused } kind = refused;
    std::string path;    // file: the path; package: the zip file
    std::string member;  // package only
    std::string error;   // refused only
};

Source parse(const std::string& url) {
    Source s;
    if (starts_with_nocase(url, kJar)) {
        const std::string rest = url.substr(kJar.size());
        const size_t bang = rest.find("!/");
        if (bang == std::string::npos || bang == 0) {
            s.error = "Failed to load '" + url + "': no package and member (PACKAGE!/MEMBER)";
            return s;
        }
        s.kind = Source::package;
        s.path = rest.substr(0, bang);
        s.member = rest.substr(bang + 2);
    } else if (starts_with_nocase(url, "http://") || starts_with_nocase(url, "https://")) {
        s.kind = Source::http;
    } else if (starts_with_nocase(url, kFile)) {
        s.kind = Source::file;
        s.path = url.substr(kFile.size());
    } else if (url.find("://") == std::string::npos && !url.empty()) {
        // Without a scheme separator the whole string is the path. An empty string does not get
        // here and ends as refused.
        s.kind = Source::file;
        s.path = url;
    } else {
        s.error = "Failed to load '" + url + "': unsupported location";
    }
    return s;
}

}  // namespace

std::vector<uint8_t> read_package_member(const std::string& package, const std::string& member,
                                         const std::string& location, uint64_t limit) {
    if (!path_rules::is_package_member(member))
        throw FileError("read", location, "the member name leaves the package's tree");
    ZipArchive archive;
    int code = 0;
    archive.za = zip_open(package.c_str(), ZIP_RDONLY, &code);
    if (!archive.za) throw FileError("open the package of", location, zip_code_text(code));

    const zip_int64_t index = zip_name_locate(archive.za, member.c_str(), 0);
    if (index < 0) throw FileError("read", location, "not in the package");
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(archive.za, static_cast<zip_uint64_t>(index), 0, &st) != 0)
        throw FileError("read", location, zip_strerror(archive.za));
    if (!(st.valid & ZIP_STAT_SIZE))
        throw FileError("read", location, "the package records no size for the member");
    if (st.size > limit)
        throw FileError("read", location,
                        "the member's recorded size of " + std::to_string(st.size) +
                            " bytes passes the limit of " + std::to_string(limit) + " bytes");

    ZipMember file;
    file.f = zip_fopen_index(archive.za, static_cast<zip_uint64_t>(index), 0);
    if (!file.f) throw FileError("read", location, zip_strerror(archive.za));

    // Room is reserved for the recorded size only as far as the compressed bytes can fill it
    // (deflate expands at most 1032 times, and never past the package's own length), so a small
    // package recording a huge member reserves little; a member that truly is larger grows as
    // its bytes arrive. Each read asks for one byte more than the record leaves, to see it passed.
    std::vector<uint8_t> out;
    std::error_code size_error;
    const uintmax_t package_bytes = std::filesystem::file_size(package, size_error);
    uint64_t compressed = (st.valid & ZIP_STAT_COMP_SIZE) ? st.comp_size : st.size;
    if (!size_error) compressed = std::min<uint64_t>(compressed, package_bytes);
    constexpr uint64_t most_deflate_ratio = 1032;
    const uint64_t room =
        compressed > st.size / most_deflate_ratio ? st.size : compressed * most_deflate_ratio;
    uint8_t chunk[64 * 1024];
    try {
        if (room > out.max_size()) throw std::bad_alloc();
        out.reserve(static_cast<size_t>(room));
        for (;;) {
            const zip_uint64_t left = st.size - out.size();
            const zip_int64_t n =
                zip_fread(file.f, chunk, std::min<zip_uint64_t>(sizeof chunk, left + 1));
            if (n < 0) throw FileError("read", location, zip_file_strerror(file.f));
            if (n == 0) break;
            if (static_cast<zip_uint64_t>(n) > left)
                throw FileError("read", location,
                                "the member's data passes its recorded size of " +
                                    std::to_string(st.size) + " bytes");
            out.insert(out.end(), chunk, chunk + n);
        }
    } catch (const std::bad_alloc&) {
        // On a 32-bit device a member of a few hundred megabytes may not fit the address space.
        throw FileError("read", location,
                        "the member's " + std::to_string(st.size) + " bytes do not fit in memory");
    }
    if (out.size() != st.size)
        throw FileError("read", location, "the member's size differs from the package's record");
    return out;
}

std::optional<std::vector<uint8_t>> read_local(const std::string& location) {
    const Source source = parse(location);
    switch (source.kind) {
        case Source::file:
            if (!files().is_file(source.path)) return std::nullopt;
            return files().read(source.path);
        case Source::package: {
            if (!path_rules::is_package_member(source.member))
                throw FileError("read", location, "the member name leaves the package's tree");
            // This open only tells a missing member, which is nullopt, from a package that cannot
            // be opened, which throws. read_package_member then opens the package again for itself
            // and applies the default size limit.
            ZipArchive archive;
            int code = 0;
            archive.za = zip_open(source.path.c_str(), ZIP_RDONLY, &code);
            if (!archive.za) throw FileError("open the package of", location, zip_code_text(code));
            if (zip_name_locate(archive.za, source.member.c_str(), 0) < 0) return std::nullopt;
            return read_package_member(source.path, source.member, location);
        }
        case Source::http:
            throw FileError("read", location, "not a local location");
        case Source::refused:
            break;
    }
    throw FileError("read", location, "unsupported location");
}

UrlLoader::UrlLoader(std::string url, WorkerPool& pool)
    : url_(std::move(url)), outcome_(std::make_shared<Outcome>()) {
    Source source = parse(url_);
    if (source.kind == Source::http) {
        request_ = http().get(url_);
        request_->send();
        return;
    }

    // The worker fills its own record; only the continuation, on the main thread, publishes it.
    auto result = std::make_shared<Outcome>();
    // Holds the outcome by shared pointer and not the loader, so it can still run after the loader
    // is destroyed or disposed.
    auto publish = [result, target = outcome_] {
        *target = std::move(*result);
        // Set after the move, which overwrites the whole outcome, done flag included, with the
        // record's false.
        target->done = true;
    };
    // Even a refusal goes through the queue, so the error appears in a later drain and not inside
    // the constructor.
    if (source.kind == Source::refused) {
        result->error = std::move(source.error);
        MainQueue::shared().post(std::move(publish));
        return;
    }
    // Captures copies of the source and location because the job runs on another thread and may
    // outlive the loader.
    auto read = [result, source = std::move(source), location = url_] {
        try {
            result->bytes = source.kind == Source::package
                                ? read_package_member(source.path, source.member, location)
                                : files().read(source.path);
        } catch (const std::exception& e) {
            result->bytes.clear();
            result->error = e.what();
        } catch (...) {
            result->bytes.clear();
            result->error = "Failed to read '" + location + "': unknown failure";
        }
    };
    try {
        pool.submit(std::move(read), std::move(publish));
    } catch (const std::exception& e) {
        // The pool is shut down: end the same way as any failed read, in a later drain.
        result->error = "Failed to read '" + url_ + "': " + e.what();
        // Built anew because publish was already moved into the argument of the failed submit.
        MainQueue::shared().post([result, target = outcome_] {
            *target = std::move(*result);
            target->done = true;
        });
    }
}

// Defined here because the header only forward-declares HttpRequest, and destroying the unique_ptr
// needs the complete type.
UrlLoader::~UrlLoader() = default;

void UrlLoader::poll() const {
    // The request is null for file and package reads and after its result was taken, so a result
    // is taken at most once.
    if (!request_ || !request_->is_done()) return;
    if (request_->result() == HttpResult::success) {
        outcome_->bytes = request_->take_body();
    } else {
        std::string why = request_->error();
        if (why.empty()) why = to_string(request_->result());
        outcome_->error = "Failed to load '" + url_ + "': " + why;
    }
    outcome_->done = true;
    request_->dispose();
    request_.reset();
}

bool UrlLoader::is_done() const {
    poll();
    return outcome_->done;
}

float UrlLoader::progress() const {
    poll();
    if (outcome_->done) return 1;
    // No request and not done means a read is still queued or running on the pool, which has no
    // partial progress to report.
    return request_ ? request_->download_progress() : 0;
}

const std::vector<uint8_t>& UrlLoader::bytes() const {
    poll();
    return outcome_->bytes;
}

std::vector<uint8_t> UrlLoader::take_bytes() {
    poll();
    return std::exchange(outcome_->bytes, {});
}

const std::string& UrlLoader::error() const {
    poll();
    return outcome_->error;
}

void UrlLoader::dispose() {
    // With the request gone, poll() returns at once and cannot overwrite the new outcome set
    // below.
    request_.reset();
    // A read still running publishes into the old record, which nobody reads any more.
    outcome_ = std::make_shared<Outcome>();
    outcome_->done = true;
}

}  // namespace dlaunch::engine
