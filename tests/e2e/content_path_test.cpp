// Whole boots over the production content path: Debian's nginx as the origin over HTTPS and
// HTTP/2, and a second nginx in front of it as the CDN, both configured by the deploy guide's
// own blocks, with a CA and certificates made for each test.
#include <curl/curl.h>
#include <sqlite3.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <span>
#include <thread>

#include <nlohmann/json.hpp>
#include "apps/programs.h"
#include "e2e/e2e.h"
#include "engine/curl_http_transport.h"
#include "engine/http_resume.h"

#include "support/nginx.h"
#include "util/eutil.h"

namespace dlaunch::test {
namespace {

using ::testing::_;
using ::testing::AllOf;
using ::testing::Contains;
using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// The deploy guide's block of `language` ("nginx", "sh") that starts with "# NAME".
std::string guide_block(const std::string& name, const std::string& language = "nginx") {
    // A missing block is reported with ADD_FAILURE, which does not stop the test, so the caller
    // goes on with an empty string. The search matches a prefix: the fence, the language, a
    // newline, then "# " and the name, which must be the block's first line.
    const std::string guide = read_file(DLAUNCH_DEPLOY_GUIDE);
    const size_t start = guide.find("```" + language + "\n# " + name);
    if (start == std::string::npos) {
        ADD_FAILURE() << "docs/deploy.md has no " << language << " block '# " << name << "'";
        return {};
    }
    // The first newline after `start` ends the fence line, so the returned text begins with the "#
    // NAME" line itself, a plain comment to both nginx and sh, and stops just before the closing
    // fence.
    const size_t body = guide.find('\n', start) + 1;
    return guide.substr(body, guide.find("```", body) - body);
}

// The block with the guide's example addresses, ports, folders and files swapped for the
// test's, in order; each must be there, so the guide cannot drift from what is tested.
std::string with(std::string block, const std::vector<std::pair<std::string, std::string>>& swaps) {
    // Swaps run one after the other on the same text, so a longer string must come before a
    // shorter one it contains. Were "/etc/nginx/tls/" swapped ahead of
    // "/etc/nginx/tls/origin-ca.pem", the second would no longer be found and its check would
    // fail.
    for (const auto& [from, to] : swaps) {
        const size_t n = count_of(block, from);
        EXPECT_GT(n, 0u) << "the guide's block no longer holds '" << from << "'";
        // The next search starts behind the inserted text, so a replacement that holds `from`
        // itself is not replaced again and the loop ends.
        for (size_t at = block.find(from); at != std::string::npos;
             at = block.find(from, at + to.size()))
            block.replace(at, from.size(), to);
    }
    return block;
}

// Fixture that gives a test its own CA, certificates, content folder and servers. The order of
// calls matters: start_origin, then start_cdn, which writes the origin's port into its
// configuration, then answer_with, whose root holds a port known once the server runs. A test that
// skips start_cdn leaves `cdn_` null and must not use fetch.
class ContentPath : public E2e {
  protected:
    // Where the history keeps release 1's manifest, named by its SHA-256.
    std::string release_manifest() const {
        // The name is worked out from the bytes in `content_`, so SetUp, which writes the file,
        // and a test that asks for it get the same path as long as `content_` stays unchanged. The
        // path is relative to the android folder.
        const std::string& m = content_.at("_versionh");
        return "_releases/1/_versionh_" +
               Eutil::sha256_bytes(std::span(reinterpret_cast<const uint8_t*>(m.data()), m.size()));
    }
    // Where the history keeps a digest file beside it, named by its own SHA-256.
    static std::string release_digests() { return "_releases/1/_sha256_" + std::string(64, 'd'); }
    void SetUp() override {
        // The base class goes first: the rest of this method builds on its paths and content.
        E2e::SetUp();
        // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs against
        // servers that cannot start.
        ASSERT_FALSE(nginx_program().empty())
            << "nginx is not installed; ./run deps installs nginx-light";
        certs_ = std::make_unique<TestCerts>(path("tls"));
        ca_ = certs_->authority("ca");
        // The certificate carries the guide's own origin name besides the loopback ones. start_cdn
        // swaps that name in the upstream's server line alone, so any other mention of it in the
        // guide's block stays as it is.
        certs_->server("origin", "ca", "DNS:localhost,IP:127.0.0.1,DNS:origin.example.com");
        certs_->server("cdn", "ca", "DNS:localhost,IP:127.0.0.1");
        for (const auto& [name, bytes] : content_) write_file(path("www/android/" + name), bytes);
        write_file(path("www/android/_ads/logo.png"), picture_);
        // From here on come files of the release history and the tracks. Some of them the CDN must
        // serve and some it must hide, and they have to exist on the origin so that a 404 shows a
        // rule at work and not a missing file.
        write_file(path("www/android/_releases/1/_versionh"), content_.at("_versionh"));
        write_file(path("www/android/" + release_manifest()), content_.at("_versionh"));
        write_file(path("www/android/" + release_digests()), "digests");
        // Plain text will do for the track files here, since the tests that fetch them look at
        // whether they are served and do not parse them.
        write_file(path("www/android/_tracks/production.sig"), "an envelope");
        write_file(path("www/android/_tracks/production.lock"), "");
        write_file(path("www/android/_history/tracks/production/1.sig"), "an envelope");
    }

    // The origin, serving www/; `more` adds servers (on @PORT1@ and up) to its http block.
    // Start reports go to a collector on `collector_port` (none listens on the guide's own).
    void start_origin(const std::string& more = {}, int ports = 1, int collector_port = 8710) {
        const std::string tls = path("tls/");
        // `more` is added behind the guide's block, after the swaps, so its text is not checked
        // against the guide. A server in it that listens on @PORT1@ needs `ports` to be at least
        // 2.
        origin_ = std::make_unique<Nginx>(
            path("origin"),
            with(guide_block("origin.conf"),
                 {{"listen 443 ", "listen 127.0.0.1:@PORT0@ "},
                  {"/etc/nginx/tls/", tls},
                  {"root /srv/game;", "root " + path("www") + ";"},
                  {"http://127.0.0.1:8710;",
                   "http://127.0.0.1:" + std::to_string(collector_port) + ";"}}) +
                more,
            ports);
    }
    void start_cdn() {
        // Needs a running origin, whose port goes into the upstream's server line. The CA file is
        // swapped before the folder that contains it; the other way round its path would already
        // have changed. The cache lands in the server's own prefix, where the purge test looks for
        // it.
        cdn_ = std::make_unique<Nginx>(
            path("cdn"), with(guide_block("cdn.conf"),
                              {{"listen 443 ", "listen 127.0.0.1:@PORT0@ "},
                               {"/etc/nginx/tls/origin-ca.pem", ca_},
                               {"/etc/nginx/tls/", path("tls/")},
                               {"/var/cache/nginx/game", "@PREFIX@/cache"},
                               {"server origin.example.com:443;",
                                "server 127.0.0.1:" + std::to_string(origin_->port()) + ";"}}));
    }
    // One GET through the CDN, waited for; `part` keeps the body as a resumable download does.
    std::unique_ptr<engine::HttpRequest> fetch(engine::CurlHttpTransport& http,
                                               const std::string& p,
                                               const std::string& part = {}) const {
        // The partial file has to be set before send. The result is not checked here, because
        // several tests expect a failure; the caller looks at result() or error().
        auto r = http.get(cdn_->url(p));
        if (!part.empty()) r->set_partial_file(part);
        r->send();
        while (!r->is_done()) http.wait_for_activity(50);
        return r;
    }
    std::string body_of(engine::HttpRequest& r) const {
        const std::vector<uint8_t> b = r.take_body();
        return std::string(b.begin(), b.end());
    }
    // The remote query's answer names `root` as the content root.
    void answer_with(const std::string& root) {
        write_file(path("www/sd/extend.json"), R"({"data":{"rpath_new":")" + root + R"("}})");
    }

    std::vector<std::string> args(const std::string& data, const std::string& sd_api,
                                  double max_seconds = 60) const {
        // The base arguments already hold an sd_api setting, which is rewritten in place so that
        // it is not given twice. The test's CA is added as a setting too, since the certificates
        // are signed by an authority made for this test.
        std::vector<std::string> a = host_args(data, max_seconds);
        for (std::string& s : a)
            if (s.starts_with("sd_api=")) s = "sd_api=" + sd_api;
        a.insert(a.end(), {"--set", "ca_file=" + ca_});
        return a;
    }

    // The space-separated fields of an access log line (nginx.h lists them).
    static std::vector<std::string> fields(const std::string& line) {
        std::vector<std::string> out;
        // "a b" gives "a" at 0, then "b" at 2, and the loop ends with `at` at 4. Two spaces in a
        // row give an empty field, so positions stay fixed. The min turns npos into the line's
        // length for the last field.
        for (size_t at = 0; at <= line.size();) {
            const size_t end = std::min(line.find(' ', at), line.size());
            out.push_back(line.substr(at, end - at));
            at = end + 1;
        }
        return out;
    }
    // Access log lines of `n` whose request path (query left out) is `p`.
    static std::vector<std::string> asked(const Nginx& n, const std::string& p) {
        std::vector<std::string> out;
        for (const std::string& line : n.log()) {
            // Skips two spaces to reach the third field, the request's address.
            // "/android/_versionh?_t1" is then cut to "/android/_versionh"; without a question
            // mark the whole address is compared. The match is exact, so "_versionh.sig" does not
            // count as "_versionh".
            const size_t a = line.find(' ', line.find(' ') + 1) + 1;
            const std::string uri = line.substr(a, line.find(' ', a) - a);
            if (uri.substr(0, uri.find('?')) == p) out.push_back(line);
        }
        return out;
    }

    // asked(n, p) (every line when `p` is empty) once it holds `count` lines: nginx writes a
    // request's line just after the answer's last byte, so a client holding the answer may be a
    // moment ahead of the log.
    static std::vector<std::string> logged(const Nginx& n, size_t count,
                                           const std::string& p = {}) {
        // After ten seconds the lines found so far are returned without a failure, so the caller
        // must check the number. Lines beyond `count` that are already written come back too,
        // which lets an exact match notice a request too many.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        for (;;) {
            std::vector<std::string> lines = p.empty() ? n.log() : asked(n, p);
            if (lines.size() >= count || std::chrono::steady_clock::now() > deadline) return lines;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    std::unique_ptr<TestCerts> certs_;
    std::string ca_;
    // Members are destroyed in reverse order, so the CDN goes before the origin it forwards to,
    // and both go before the certificates.
    std::unique_ptr<Nginx> origin_, cdn_;
};

// Both boots share one data folder, which is what makes the second one warm: it finds the modules
// the first one stored and asks again for the manifest and its envelope alone.
TEST_F(ContentPath, ColdAndWarmBootsOverHttpsNegotiateHttp2) {
    start_origin();
    answer_with(origin_->url("/"));
    for (const char* boot : {"cold", "warm"}) {
        SCOPED_TRACE(boot);
        // The loop variable hides the fixture's boot method, hence the explicit this.
        const test::Run r = this->boot(args("data", origin_->url("/")));
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_THAT(r.err, HasSubstr(kGameStarted));
        EXPECT_THAT(r.err, HasSubstr(kPictureArrived));
    }
    const std::vector<std::string> log = origin_->log();
    ASSERT_FALSE(log.empty());
    // HTTP/2 over TLS is agreed during the handshake, so a single HTTP/1.1 line would mean that
    // the client or the guide's server block no longer offers it.
    EXPECT_THAT(log, Each(HasSubstr(" HTTP/2.0 "))) << origin_->error_log();
    // The modules once, on the cold boot; the manifest and its envelope on each.
    for (const std::string& m : modules_)
        EXPECT_THAT(asked(*origin_, "/android/" + m), ElementsAre(HasSubstr(" 200 "))) << m;
    // asked() drops the query, so two requests with different time marks still count as two for
    // the same file.
    EXPECT_EQ(asked(*origin_, "/android/_versionh").size(), 2u);
    EXPECT_EQ(asked(*origin_, "/android/_versionh.sig").size(), 2u);
    EXPECT_EQ(unverified_files(path("data/_d")), "");
}

// Two servers, each with one thing wrong: the first has the right names but an authority the
// device was not given, the second the right authority but another host's name. That way each row
// fails for its own reason.
TEST_F(ContentPath, CertificatesTheDeviceCannotVerifyAreRefusedBeforeAnyRequest) {
    certs_->authority("other-ca");
    certs_->server("stranger", "other-ca", "DNS:localhost,IP:127.0.0.1");
    certs_->server("misnamed", "ca", "DNS:elsewhere.example.com");
    const std::string tls = path("tls/");
    // Builds one server block whose `port` is the number in the @PORT@ mark, matching the index
    // later passed to url().
    const auto server = [&](int port, const std::string& cert) {
        return "server { listen 127.0.0.1:@PORT" + std::to_string(port) +
               "@ ssl http2; ssl_certificate " + tls + cert + ".pem; ssl_certificate_key " + tls +
               cert + ".key; root " + path("www") + "; }\n";
    };
    Nginx refusing(path("refusing"), server(0, "stranger") + server(1, "misnamed"), 2);
    const struct {
        const char* name;
        int port;
        const char* failure;  // curl's words for it
    } rows[] = {
        {"an authority the device does not trust", 0, "unable to get local issuer certificate"},
        {"another host's name", 1, "no alternative certificate subject name matches"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string data = std::string("data-") + std::to_string(row.port);
        // The boot cannot succeed, so five seconds are enough to see it give up with code 2. Each
        // row has its own data folder, so the check for an empty one below is not affected by the
        // other row.
        const test::Run r = boot(args(data, refusing.url("/", row.port), 5));
        EXPECT_EQ(r.code, 2) << r.err;
        EXPECT_THAT(r.err, Not(HasSubstr(kGameStarted)));
        EXPECT_THAT(r.err, AllOf(HasSubstr("SSL"), HasSubstr(row.failure)));
        EXPECT_THAT(list_dir(path(data + "/_d")), IsEmpty());
    }
    EXPECT_THAT(refusing.log(), IsEmpty()) << "no request reaches an unverified server";
}

TEST_F(ContentPath, RedirectsAreFollowedWithinTheLimitAndNeverToAnotherScheme) {
    // The second server lives beside the origin in the same nginx, so @PORT0@ in its rewrite is
    // the origin's port. /moved/sd/extend is sent on to /sd/extend there, with the /moved prefix
    // cut off, while /ftp/ answers with an address of another scheme.
    start_origin(
        "server { listen 127.0.0.1:@PORT1@ ssl http2; ssl_certificate " + path("tls/origin.pem") +
            "; ssl_certificate_key " + path("tls/origin.key") +
            ";\n"
            "  location /moved/ { rewrite ^/moved/(.*)$ https://127.0.0.1:@PORT0@/$1 redirect; }\n"
            "  location /ftp/ { return 302 ftp://127.0.0.1/sd/extend; } }\n",
        2);
    answer_with(origin_->url("/"));
    const struct {
        const char* name;
        std::string sd_api;
        bool boots;
    } rows[] = {
        {"to https", origin_->url("/moved/", 1), true},
        {"to ftp", origin_->url("/ftp/", 1), false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string data = std::string("data-") + (row.boots ? "https" : "ftp");
        const test::Run r = boot(args(data, row.sd_api, row.boots ? 60 : 5));
        if (row.boots) {
            EXPECT_EQ(r.code, 0) << r.err;
            EXPECT_THAT(r.err, HasSubstr(kGameStarted));
        } else {
            EXPECT_EQ(r.code, 2) << r.err;
            EXPECT_THAT(r.err, Not(HasSubstr(kGameStarted)));
            EXPECT_THAT(r.err, HasSubstr("\"ftp\""));
        }
    }
    // The one request comes from the https row, after its redirect. The paths under /moved/ and
    // /ftp/ differ from /sd/extend, so asked() does not count them.
    EXPECT_EQ(asked(*origin_, "/sd/extend").size(), 1u) << "the ftp address is never asked";
}

TEST_F(ContentPath, FiftyColdBootsThroughTheCdnReachTheOriginOncePerFile) {
    start_origin();
    start_cdn();
    answer_with(cdn_->url("/"));
    // Boots run five at a time, so requests for a file the CDN does not hold yet can overlap. This
    // is where it must send one request to the origin and let the others wait.
    constexpr int kBoots = 50, kAtOnce = 5;
    std::vector<test::Run> runs(kBoots);
    const auto began = std::chrono::steady_clock::now();
    for (int first = 0; first < kBoots; first += kAtOnce) {
        std::vector<std::thread> batch;
        // `runs` has its full size before any thread starts, and each thread writes to its own
        // element, so no lock is needed. The results are checked on the main thread after all have
        // joined.
        for (int i = first; i < first + kAtOnce && i < kBoots; ++i)
            batch.emplace_back([&, i] {
                runs[i] = run_program(args("data" + std::to_string(i), cdn_->url("/")), dir());
            });
        for (std::thread& t : batch) t.join();
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    for (int i = 0; i < kBoots; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(runs[i].code, 0) << runs[i].err;
        EXPECT_THAT(runs[i].err, HasSubstr(kGameStarted));
    }
    // A lower bound, because a boot may ask for the manifest more than once. It shows that the
    // boots did go through the CDN, without which the low counts at the origin would prove
    // nothing.
    EXPECT_GE(asked(*cdn_, "/android/_versionh").size(), size_t{kBoots});
    for (const std::string& m : modules_) EXPECT_EQ(asked(*origin_, "/android/" + m).size(), 1u);
    EXPECT_EQ(asked(*origin_, "/android/_ads/logo.png").size(), 1u);
    // The manifest and its envelope live 10 s in the cache.
    const size_t lives = 1 + static_cast<size_t>(seconds / 10);
    // One fetch to begin with and one more for each full ten seconds: if the boots took 23.4 s,
    // `lives` is 1 + 2 = 3. A fixed number would fail on a slow machine.
    EXPECT_LE(asked(*origin_, "/android/_versionh").size(), lives) << seconds << " s";
    EXPECT_LE(asked(*origin_, "/android/_versionh.sig").size(), lives) << seconds << " s";
}

TEST_F(ContentPath, TheCdnAnswersTheRestOfAKeptFileAndServesNoHistory) {
    start_origin();
    start_cdn();
    const std::string game = module("Assembly-CSharp.so_");
    const std::string bytes = content_.at(game);
    const std::string part = path("game.part");
    engine::CurlHttpTransport http;
    http.set_extra_ca_file(ca_);
    // Like fetch, but with the same partial file for each request, so that file can be read and
    // shortened below to stage a cut transfer.
    const auto get = [&](const std::string& p) {
        auto r = http.get(cdn_->url(p));
        r->set_partial_file(part);
        r->send();
        while (!r->is_done()) http.wait_for_activity(50);
        return r;
    };
    // SetUp wrote all three files on the origin, so the 404 comes from the configuration.
    for (const char* hidden : {"/android/_releases/1/_versionh", "/android/_tracks/production.lock",
                               "/android/_history/tracks/production/1.sig"}) {
        auto history = get(hidden);
        EXPECT_EQ(history->result(), engine::HttpResult::protocol_error) << hidden;
        EXPECT_THAT(history->error(), HasSubstr("HTTP 404"));
    }
    // What a device on a track asks for is served: the envelope, the release's manifest.
    auto envelope = get("/android/_tracks/production.sig?_t1");
    EXPECT_EQ(envelope->result(), engine::HttpResult::success) << envelope->error();
    auto release = get("/android/" + release_manifest());
    ASSERT_EQ(release->result(), engine::HttpResult::success) << release->error();
    const std::vector<uint8_t> manifest = release->take_body();
    EXPECT_TRUE(std::string(manifest.begin(), manifest.end()) == content_.at("_versionh"));
    auto digests = get("/android/" + release_digests());
    ASSERT_EQ(digests->result(), engine::HttpResult::success) << digests->error();

    // A full download first, which leaves in `part` a head followed by the file's bytes.
    ASSERT_EQ(get("/android/" + game)->result(), engine::HttpResult::success);
    // Half of it kept, as a transfer cut there leaves it, under the CDN's validator.
    const std::string kept = read_file(part);
    const auto head = engine::http_resume::read_head(
        std::span(reinterpret_cast<const uint8_t*>(kept.data()), kept.size()));
    ASSERT_TRUE(head);
    // A strong validator starts with a quote, a weak one with W/. HTTP allows only a strong one to
    // join a range to bytes kept earlier.
    EXPECT_THAT(head->validator, testing::StartsWith("\""));
    // The head has to stay whole, so the cut is counted from where the body begins. With 1001
    // bytes, 500 are kept and the answer must bring the other 501, the number the log line is
    // checked for.
    write_file(part, kept.substr(0, head->offset + bytes.size() / 2));

    auto rest = get("/android/" + game + "?__retry=1");
    ASSERT_EQ(rest->result(), engine::HttpResult::success) << rest->error();
    const std::vector<uint8_t> body = rest->take_body();
    // The body must be the kept half and the new half joined. Comparing inside EXPECT_TRUE keeps a
    // failure from printing the whole binary.
    EXPECT_TRUE(std::string(body.begin(), body.end()) == bytes);
    const std::vector<std::string> lines = logged(*cdn_, 2, "/android/" + game);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_THAT(lines.back(),
                HasSubstr(" 206 HTTP/2.0 " + std::to_string(bytes.size() - bytes.size() / 2)));
}

TEST_F(ContentPath, TheCdnAsksTheOriginOverHttp11ConnectionsItKeepsAlive) {
    start_origin();
    start_cdn();
    answer_with(cdn_->url("/"));
    engine::CurlHttpTransport http;
    http.set_extra_ca_file(ca_);
    std::vector<std::string> paths = {"/android/_versionh?_t1", "/android/_versionh.sig?_t1",
                                      "/android/_ads/logo.png",
                                      "/sd/extend?gcid=0&v=v1&pf=android&__v=1"};
    for (const std::string& m : modules_) paths.push_back("/android/" + m);
    for (const std::string& p : paths) {
        auto r = fetch(http, p);
        EXPECT_EQ(r->result(), engine::HttpResult::success) << p << ": " << r->error();
    }
    // Each path is asked for once on an empty cache, so the origin should see exactly as many
    // requests as there are paths. Waiting for that number also makes sure the last line has been
    // written.
    const std::vector<std::string> log = logged(*origin_, paths.size());
    ASSERT_EQ(log.size(), paths.size()) << cdn_->error_log();
    std::set<std::string> connections;
    for (const std::string& line : log) {
        SCOPED_TRACE(line);
        const std::vector<std::string> f = fields(line);
        ASSERT_EQ(f.size(), 9u);
        // Field 4 is the protocol and field 7 tells connections apart. The origin does offer
        // HTTP/2, so this line checks what the CDN chooses to speak to it.
        EXPECT_EQ(f[4], "HTTP/1.1");
        connections.insert(f[7]);
    }
    // One request after the other: each finds the connection the one before left open.
    EXPECT_EQ(connections.size(), 1u);
}

TEST_F(ContentPath, TheCdnKeepsA404OfThePatchIndexBrieflyAndNoneOfAModuleFile) {
    const char* const indexes[] = {"/android/_patches", "/android/_patches2"};
    // Removed before the first request, so the origin has no index to serve and answers 404.
    for (const char* index : indexes) std::filesystem::remove(path("www") + index);
    start_origin();
    start_cdn();
    engine::CurlHttpTransport http;
    http.set_extra_ca_file(ca_);
    const std::string late = "/android/Later.so_" + std::string(32, 'a');
    for (int i = 1; i <= 2; ++i) {
        SCOPED_TRACE(i);
        // The mark differs in each round. A hit in the second round therefore also shows that the
        // query does not make a new cache entry for the index files.
        for (const std::string& p : {indexes[0] + std::string("?_t") + std::to_string(i),
                                     indexes[1] + std::string("?_t") + std::to_string(i),
                                     late + "?__retry=" + std::to_string(i)}) {
            auto r = fetch(http, p);
            EXPECT_EQ(r->result(), engine::HttpResult::protocol_error) << p;
            EXPECT_THAT(r->error(), HasSubstr("HTTP 404")) << p;
        }
    }
    for (const char* index : indexes) {
        SCOPED_TRACE(index);
        // The first answer is the origin's 404 passed on and the second comes from the cache,
        // which is why the origin is asked once for the two requests.
        EXPECT_THAT(logged(*cdn_, 2, std::string(index)),
                    ElementsAre(HasSubstr(" 404 HTTP/2.0 "), HasSubstr(" HIT ")));
        EXPECT_EQ(logged(*origin_, 1, std::string(index)).size(), 1u);
    }
    // A module file uploaded after its manifest is found at the next retry.
    EXPECT_EQ(logged(*origin_, 2, late).size(), 2u);
}

TEST_F(ContentPath, TheCdnKeepsARootVersionAYearAndTheNextOnesAbsenceBriefly) {
    write_file(path("www/android/_root/1.root"), "version one");
    // This file exists on the origin, so the 404 expected for it below shows that it is withheld,
    // not that it is missing.
    write_file(path("www/android/_root/notes.txt"), "the publisher's");
    write_file(path("www/android/_tracks/production.narrows.sig"), "a narrowed envelope");
    start_origin();
    start_cdn();
    engine::CurlHttpTransport http;
    http.set_extra_ca_file(ca_);
    for (int i = 1; i <= 2; ++i) {
        SCOPED_TRACE(i);
        const std::string mark = "?_t" + std::to_string(i);
        auto kept = fetch(http, "/android/_root/1.root" + mark);
        EXPECT_EQ(kept->result(), engine::HttpResult::success) << kept->error();
        EXPECT_EQ(body_of(*kept), "version one");
        // No version 2 was written. A client learns that it holds the newest root from this 404,
        // so the answer is one the CDN has to give correctly and may keep for a while.
        auto next = fetch(http, "/android/_root/2.root" + mark);
        EXPECT_THAT(next->error(), HasSubstr("HTTP 404"));
        auto narrowed = fetch(http, "/android/_tracks/production.narrows.sig" + mark);
        EXPECT_EQ(narrowed->result(), engine::HttpResult::success) << narrowed->error();
    }
    EXPECT_THAT(fetch(http, "/android/_root/notes.txt")->error(), HasSubstr("HTTP 404"));
    for (const char* p : {"/android/_root/1.root", "/android/_root/2.root"}) {
        SCOPED_TRACE(p);
        // The second request is a hit for the version that exists and for the one that does not,
        // though the marks differ. What the first line says is left open.
        EXPECT_THAT(logged(*cdn_, 2, p), ElementsAre(_, HasSubstr(" HIT ")));
        EXPECT_EQ(logged(*origin_, 1, p).size(), 1u);
    }
}

TEST_F(ContentPath, AFillTheDeviceCutGoesOnAndServesItsResume) {
    // A module large enough, and an origin slow enough, that the device's cut comes while the
    // CDN is still fetching the file from the origin, and the fill lasts past nginx's default
    // lock age (5 s), after which a waiting request would go to the origin for the whole file.
    const std::string name = "Big.so_" + std::string(32, 'b');
    const std::string bytes = binary(3 << 20);
    write_file(path("www/android/" + name), bytes);
    // 3 MiB at 512 KiB a second takes about six seconds, past the five-second lock age. A smaller
    // file or a higher rate would let the fill end sooner, and the test would no longer cover that
    // case.
    start_origin("limit_rate 512k;\n");
    start_cdn();
    engine::CurlHttpTransport http;
    http.set_extra_ca_file(ca_);
    const std::string part = path("big.part");
    {
        // The inner block ends this request before the next one opens the same partial file. The
        // cut comes after at least 512 KiB have arrived, about a sixth of the file, so there is
        // something to resume from.
        auto cut = http.get(cdn_->url("/android/" + name));
        cut->set_partial_file(part);
        cut->send();
        while (!cut->is_done() && cut->downloaded_bytes() < (512u << 10))
            http.wait_for_activity(50);
        ASSERT_FALSE(cut->is_done()) << "the whole file came before the cut";
        // abort alone does not end the wait: the loop runs on until the transport reports the
        // request as done.
        cut->abort();
        while (!cut->is_done()) http.wait_for_activity(50);
    }
    auto rest = fetch(http, "/android/" + name + "?__retry=1", part);
    ASSERT_EQ(rest->result(), engine::HttpResult::success) << rest->error();
    EXPECT_TRUE(body_of(*rest) == bytes);
    EXPECT_THAT(logged(*cdn_, 2, "/android/" + name), ElementsAre(_, HasSubstr(" 206 HTTP/2.0 ")));
    // The origin sent the file once.
    const std::vector<std::string> fills = logged(*origin_, 1, "/android/" + name);
    ASSERT_EQ(fills.size(), 1u) << testing::PrintToString(fills);
    // Field 5 is the size of the body sent. The full 3145728 bytes show that the CDN went on with
    // its fill after the device had hung up, and one line shows that the resume did not start a
    // second one.
    EXPECT_EQ(fields(fills[0])[5], std::to_string(bytes.size()));
}

TEST_F(ContentPath, ThePurgeRecipeMakesTheCdnAskTheOriginForTheLiveFilesAgain) {
    start_origin();
    start_cdn();
    engine::CurlHttpTransport http;
    http.set_extra_ca_file(ca_);
    const auto manifest = [&](int mark) {
        auto r = fetch(http, "/android/_versionh?_t" + std::to_string(mark));
        EXPECT_EQ(r->result(), engine::HttpResult::success) << r->error();
        return body_of(*r);
    };
    EXPECT_TRUE(manifest(1) == content_.at("_versionh"));
    write_file(path("www/android/_versionh"), "the next release");
    // The file has already changed on the origin, so getting the old bytes proves that the answer
    // came from the cache. This must happen within the manifest's ten seconds there.
    EXPECT_TRUE(manifest(2) == content_.at("_versionh")) << "kept for its time to live";

    // The recipe's cache folder is swapped for the one start_cdn set up under the CDN's prefix.
    const std::string purge =
        with(guide_block("purge.sh", "sh"), {{"/var/cache/nginx/game", path("cdn/cache")}});
    const test::Run r = run_program({"/bin/sh", "-c", purge}, dir());
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(manifest(3), "the next release");
    // The last MISS matters: nginx calls an entry that merely ran out EXPIRED, so MISS shows that
    // the purge removed it.
    EXPECT_THAT(logged(*cdn_, 3, "/android/_versionh"),
                ElementsAre(HasSubstr(" MISS "), HasSubstr(" HIT "), HasSubstr(" MISS ")));
}

// The status of one request to `url` (a POST of `body` unless it is empty), trusting `ca`.
long status_of(const std::string& url, const std::string& ca, const std::string& body) {
    // Returns 0 when the transfer itself fails, for example on a certificate error, so no expected
    // status can match by accident. The header list is made for a GET as well and freed on both
    // paths.
    CURL* c = curl_easy_init();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_CAINFO, ca.c_str());
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    if (!body.empty()) {
        curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
        // curl keeps the pointer and does not copy the bytes, so `body` must live until the
        // transfer ends, as it does here.
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    }
    // Throws the answer away; without a callback curl would write it to standard output. Returning
    // the full size tells curl that all was taken, and the plus sign turns the lambda into the
    // plain function pointer that a variadic call needs.
    curl_easy_setopt(
        c, CURLOPT_WRITEFUNCTION, +[](char*, size_t n, size_t k, void*) { return n * k; });
    long status = 0;
    if (curl_easy_perform(c) == CURLE_OK) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    curl_slist_free_all(headers);
    curl_easy_cleanup(c);
    return status;
}

TEST_F(ContentPath, TheOriginPassesStartReportsToTheCollectorAndLogsNoneOfThem) {
    const std::string db = path("reports.sqlite");
    // The collector starts first because its port is written into the origin's configuration.
    ServeProcess collector({"--reports", db}, dir());
    ASSERT_NE(collector.port(), 0) << collector.first_line() << collector.err();
    start_origin({}, 1, collector.port());
    const std::string event = R"([{"v":1,"install_id":"a","n":1,"outcome":"healthy"}])";
    const std::string url = origin_->url("/report");
    EXPECT_EQ(status_of(url, ca_, event), 204) << origin_->error_log();
    EXPECT_EQ(status_of(url, ca_, event), 204);
    // Refused by the proxy: the collector never sees it.
    EXPECT_EQ(status_of(url, ca_, event + std::string(64 * 1024, ' ')), 413);
    EXPECT_EQ(status_of(origin_->url("/android/_versionh"), ca_, ""), 200);
    // Stopped before its output and database are read, so both are complete. Two POST lines for
    // three posts show that the oversized one was turned away earlier.
    EXPECT_EQ(collector.stop(SIGTERM), 0) << collector.err();
    EXPECT_EQ(collector.out(), "POST /report 204\nPOST /report 204\nstopped by SIGTERM\n");

    sqlite3* h = nullptr;
    ASSERT_EQ(sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(h, "SELECT count(*) FROM reports", -1, &st, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
    // The same event was accepted twice with 204 but is stored once, so a device may send a report
    // again without being counted twice.
    EXPECT_EQ(sqlite3_column_int(st, 0), 1);
    sqlite3_finalize(st);
    sqlite3_close(h);

    // The GET is logged; no report is.
    EXPECT_THAT(logged(*origin_, 1), ElementsAre(HasSubstr(" /android/_versionh ")));
    // Runs after the wait for the GET's line, and the GET was sent after the reports.
    EXPECT_THAT(asked(*origin_, "/report"), IsEmpty());
}

}  // namespace
}  // namespace dlaunch::test

namespace dlaunch::test {
namespace {

TEST_F(ContentPath, TenThousandForgedHealthyReportsFromOneAddressDoNotStopTheHalt) {
    const std::string db = path("reports.sqlite");
    ServeProcess collector({"--reports", db}, dir());
    ASSERT_NE(collector.port(), 0) << collector.first_line() << collector.err();
    start_origin({}, 1, collector.port());
    // A track staging release 2 to half of production.
    const std::string out = path("game/android");
    for (const char* v : {"1", "2"}) {
        const std::string game = path(std::string("v") + v + "/Assembly-CSharp.so");
        // Adds one zero byte for release 1 and two for release 2, so the same sample gives two
        // different files and two distinct releases.
        write_file(game, read_file(SAMPLE_ASSEMBLY) + std::string(v[0] - '0', '\0'));
        std::vector<std::string> a = {DLAUNCH_PUBLISH,      "--out", out,
                                      "--version-api",      v,       "--key",
                                      path("manifest.pem"), "--aot", SAMPLE_METADATA,
                                      "--hotfix",           game};
        // Release 1 is published outright with a game name. Release 2 is given a rollout of 50
        // instead, so it is still being staged when the reports arrive.
        a.insert(a.end(), {v[0] == '1' ? "--game" : "--rollout", v[0] == '1' ? "game" : "50"});
        ASSERT_EQ(run_program(a, dir()).code, 0);
    }
    const std::string envelope = read_file(out + "/_tracks/production.sig");
    // "\nrelease 2 " is 11 characters long, and the 64 after it are the release's SHA-256 in hex.
    // The reports must name this value to count for the release being staged.
    const std::string candidate = envelope.substr(envelope.find("\nrelease 2 ") + 11, 64);
    // 250 crashes from the devices, each its own address, straight to the collector.
    nlohmann::json crashes = nlohmann::json::array();
    for (int i = 0; i < 250; ++i)
        crashes.push_back({{"v", 1},
                           {"install_id", "c" + std::to_string(i)},
                           {"n", 1},
                           {"track", "production"},
                           {"release", 2},
                           {"sha256", candidate},
                           {"outcome", "crashed"}});
    // Goes straight to the collector, so the origin's limit on requests from one address does not
    // touch the crashes.
    ASSERT_EQ(http_post(collector.port(), "/report", crashes.dump()).status, 204);

    // 10,000 forged healthy starts from one address through the origin, on one connection.
    CURL* c = curl_easy_init();
    // One handle for all the posts, which lets curl reuse its connection. status_of would open a
    // new one each time.
    const std::string url = origin_->url("/report");
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_CAINFO, ca_.c_str());
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(
        c, CURLOPT_WRITEFUNCTION, +[](char*, size_t n, size_t k, void*) { return n * k; });
    size_t refused = 0;
    for (int i = 0; i < 10000; ++i) {
        const std::string body = nlohmann::json::array({{{"v", 1},
                                                         {"install_id", "f" + std::to_string(i)},
                                                         {"n", 1},
                                                         {"track", "production"},
                                                         {"release", 2},
                                                         {"sha256", candidate},
                                                         {"outcome", "healthy"}}})
                                     .dump();
        // The copying option, since `body` is gone at the end of each turn while the handle lives
        // on. It must be set again each time, as the install id changes.
        curl_easy_setopt(c, CURLOPT_COPYPOSTFIELDS, body.c_str());
        long status = 0;
        if (curl_easy_perform(c) == CURLE_OK) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
        // Adds 1 for a 429 and 0 otherwise. A transfer that fails leaves `status` at 0 and is not
        // taken for a refusal.
        refused += status == 429;
    }
    curl_slist_free_all(headers);
    curl_easy_cleanup(c);
    // More than 9,000 refused means that fewer than 1,000 forged starts got through. Even with 999
    // of them, 250 crashes are still about 20 percent of 1,249 reports.
    EXPECT_GT(refused, 9000u);
    // Thousands of refusals must not fill the error log with the sender's address.
    EXPECT_THAT(origin_->error_log(), Not(HasSubstr("127.0.0.1")));

    // The collector is still running, so watch reads the database while it is open elsewhere.
    // run_program returns once watch ends by itself, which it is expected to do with code 0 after
    // halting the track.
    const test::Run watch = run_program({DLAUNCH_PUBLISH, "watch", "--reports", db, "--out", out,
                                         "--key", path("manifest.pem"), "--every", "1"},
                                        dir());
    EXPECT_EQ(watch.code, 0) << watch.out << watch.err;
    EXPECT_THAT(watch.out, HasSubstr("halted track production"));
}

}  // namespace
}  // namespace dlaunch::test
