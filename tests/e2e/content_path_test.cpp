// Whole boots over the production content path: Debian's nginx as the origin over HTTPS and
// HTTP/2, and a second nginx in front of it as the CDN, both configured by the deploy guide's
// own blocks, with a CA and certificates made for each test.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <span>
#include <thread>

#include "e2e/e2e.h"
#include "engine/curl_http_transport.h"
#include "engine/http_resume.h"
#include "support/nginx.h"

namespace dlaunch::test {
namespace {

using ::testing::AllOf;
using ::testing::Contains;
using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// The deploy guide's nginx block that starts with "# NAME".
std::string guide_block(const std::string& name) {
    const std::string guide = read_file(DLAUNCH_DEPLOY_GUIDE);
    const size_t start = guide.find("```nginx\n# " + name);
    if (start == std::string::npos) {
        ADD_FAILURE() << "docs/deploy.md has no nginx block '# " << name << "'";
        return {};
    }
    // The first newline after start ends the fence line, so the returned text still begins with
    // the "# NAME" line, which nginx reads as a comment. It stops just before the closing fence.
    const size_t body = guide.find('\n', start) + 1;
    return guide.substr(body, guide.find("```", body) - body);
}

// The block with the guide's example addresses, ports, folders and files swapped for the
// test's, in order; each must be there, so the guide cannot drift from what is tested.
std::string with(std::string block, const std::vector<std::pair<std::string, std::string>>& swaps) {
    // Each swap works on the result of those before it, so a longer address must come before any
    // shorter one that it contains.
    for (const auto& [from, to] : swaps) {
        const size_t n = count_of(block, from);
        EXPECT_GT(n, 0u) << "the guide's block no longer holds '" << from << "'";
        // The search goes on behind the inserted text, so a replacement that contains the searched
        // text is not replaced again without end.
        for (size_t at = block.find(from); at != std::string::npos;
             at = block.find(from, at + to.size()))
            block.replace(at, from.size(), to);
    }
    return block;
}

// SetUp makes the certificates and fills www/, but starts no server. A test calls start_origin
// first, then start_cdn if it needs one, and answer_with last, because the later steps need the
// address of a server that is already running.
class ContentPath : public E2e {
  protected:
    void SetUp() override {
        E2e::SetUp();
        ASSERT_FALSE(nginx_program().empty())
            << "nginx is not installed; ./run deps installs nginx-light";
        certs_ = std::make_unique<TestCerts>(path("tls"));
        ca_ = certs_->authority("ca");
        // Besides the local names that the tests connect to, the origin's certificate carries the
        // guide's example host name.
        certs_->server("origin", "ca", "DNS:localhost,IP:127.0.0.1,DNS:origin.example.com");
        certs_->server("cdn", "ca", "DNS:localhost,IP:127.0.0.1");
        for (const auto& [name, bytes] : content_) write_file(path("www/android/" + name), bytes);
        write_file(path("www/android/_ads/logo.png"), picture_);
        // A saved release must really exist on the origin; otherwise a 404 from the CDN for this
        // path would prove nothing.
        write_file(path("www/android/_releases/1/_versionh"), content_.at("_versionh"));
    }

    // The origin, serving www/; `more` adds servers (on @PORT1@ and up) to its http block.
    void start_origin(const std::string& more = {}, int ports = 1) {
        // The @PORT0@ marks are left for Nginx to fill in. `more` is appended as it is, without
        // swaps, and `ports` must cover the highest mark used in it: 2 when it uses @PORT1@.
        const std::string tls = path("tls/");
        origin_ = std::make_unique<Nginx>(
            path("origin"),
            with(guide_block("origin.conf"), {{"listen 443 ", "listen 127.0.0.1:@PORT0@ "},
                                              {"/etc/nginx/tls/", tls},
                                              {"root /srv/game;", "root " + path("www") + ";"}}) +
                more,
            ports);
    }
    // Needs origin_, whose address replaces the example one. The origin-ca.pem swap stands before
    // the swap of its folder, which would otherwise rewrite that path first and leave with()
    // nothing to find.
    void start_cdn() {
        cdn_ = std::make_unique<Nginx>(
            path("cdn"),
            with(guide_block("cdn.conf"), {{"listen 443 ", "listen 127.0.0.1:@PORT0@ "},
                                           {"/etc/nginx/tls/origin-ca.pem", ca_},
                                           {"/etc/nginx/tls/", path("tls/")},
                                           {"/var/cache/nginx/game", "@PREFIX@/cache"},
                                           {"https://origin.example.com", origin_->url("")}}));
    }
    // The remote query's answer names `root` as the content root.
    void answer_with(const std::string& root) {
        write_file(path("www/sd/extend.json"), R"({"data":{"rpath_new":")" + root + R"("}})");
    }

    std::vector<std::string> args(const std::string& data, const std::string& sd_api,
                                  double max_seconds = 60) const {
        std::vector<std::string> a = host_args(data, max_seconds);
        // The address that host_args supplies is replaced in place, so the option is not given
        // twice.
        for (std::string& s : a)
            if (s.starts_with("sd_api=")) s = "sd_api=" + sd_api;
        // Makes the test's own authority known to the launcher; without it no server here could be
        // verified.
        a.insert(a.end(), {"--set", "ca_file=" + ca_});
        return a;
    }

    // Access log lines of `n` whose request path (query left out) is `p`.
    static std::vector<std::string> asked(const Nginx& n, const std::string& p) {
        std::vector<std::string> out;
        for (const std::string& line : n.log()) {
            // The address is the third field, after the second space. From "/android/a?_t=1" the
            // part before "?" is compared; without a "?", find gives npos and substr keeps the
            // whole address.
            const size_t a = line.find(' ', line.find(' ') + 1) + 1;
            const std::string uri = line.substr(a, line.find(' ', a) - a);
            if (uri.substr(0, uri.find('?')) == p) out.push_back(line);
        }
        return out;
    }

    std::unique_ptr<TestCerts> certs_;
    std::string ca_;
    // Null until started. Members are destroyed in reverse order, so the CDN goes before the
    // origin that it forwards to.
    std::unique_ptr<Nginx> origin_, cdn_;
};

TEST_F(ContentPath, ColdAndWarmBootsOverHttpsNegotiateHttp2) {
    start_origin();
    answer_with(origin_->url("/"));
    // Both boots use the same data folder, so the second finds the files that the first one
    // cached.
    for (const char* boot : {"cold", "warm"}) {
        SCOPED_TRACE(boot);
        const test::Run r = this->boot(args("data", origin_->url("/")));
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_THAT(r.err, HasSubstr(kGameStarted));
        EXPECT_THAT(r.err, HasSubstr(kPictureArrived));
    }
    const std::vector<std::string> log = origin_->log();
    // Each() also holds for an empty list, so the next check would pass if nothing had been
    // logged.
    ASSERT_FALSE(log.empty());
    EXPECT_THAT(log, Each(HasSubstr(" HTTP/2.0 "))) << origin_->error_log();
    // The modules once, on the cold boot; the manifest and its envelope on each.
    for (const std::string& m : modules_)
        EXPECT_THAT(asked(*origin_, "/android/" + m), ElementsAre(HasSubstr(" 200 "))) << m;
    EXPECT_EQ(asked(*origin_, "/android/_versionh").size(), 2u);
    EXPECT_EQ(asked(*origin_, "/android/_versionh.sig").size(), 2u);
    EXPECT_EQ(unverified_files(path("data/_d")), "");
}

TEST_F(ContentPath, CertificatesTheDeviceCannotVerifyAreRefusedBeforeAnyRequest) {
    // This authority is never passed to the launcher, since args() names only ca_.
    certs_->authority("other-ca");
    certs_->server("stranger", "other-ca", "DNS:localhost,IP:127.0.0.1");
    // Signed by the trusted authority but for another host, so the name is the only thing wrong
    // with it.
    certs_->server("misnamed", "ca", "DNS:elsewhere.example.com");
    const std::string tls = path("tls/");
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
        // A folder of its own lets each row start with an empty cache, so the check below that
        // nothing was stored speaks for this row alone.
        const std::string data = std::string("data-") + std::to_string(row.port);
        const test::Run r = boot(args(data, refusing.url("/", row.port), 5));
        EXPECT_EQ(r.code, 2) << r.err;
        EXPECT_THAT(r.err, Not(HasSubstr(kGameStarted)));
        EXPECT_THAT(r.err, AllOf(HasSubstr("SSL"), HasSubstr(row.failure)));
        EXPECT_THAT(list_dir(path(data + "/_d")), IsEmpty());
    }
    // The TLS handshake fails before any HTTP is sent, so the access log stays empty.
    EXPECT_THAT(refusing.log(), IsEmpty()) << "no request reaches an unverified server";
}

TEST_F(ContentPath, RedirectsAreFollowedWithinTheLimitAndNeverToAnotherScheme) {
    // The second server only redirects: /moved/sd/extend leads to /sd/extend on the first server
    // over https, and anything under /ftp/ leads to an ftp address. Two ports are needed for the
    // two servers.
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
        // The refused row can't start the game and ends with code 2, so it gets 5 seconds instead
        // of 60.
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
    // The one request comes from the https row, whose redirect ends at the origin.
    EXPECT_EQ(asked(*origin_, "/sd/extend").size(), 1u) << "the ftp address is never asked";
}

TEST_F(ContentPath, FiftyColdBootsThroughTheCdnReachTheOriginOncePerFile) {
    start_origin();
    start_cdn();
    answer_with(cdn_->url("/"));
    constexpr int kBoots = 50, kAtOnce = 5;
    // Sized before any thread starts: each thread writes only its own element, so the vector never
    // grows under them and no lock is needed.
    std::vector<test::Run> runs(kBoots);
    const auto began = std::chrono::steady_clock::now();
    for (int first = 0; first < kBoots; first += kAtOnce) {
        std::vector<std::thread> batch;
        for (int i = first; i < first + kAtOnce && i < kBoots; ++i)
            batch.emplace_back([&, i] {
                // `i` is captured by value because the loop moves on while the thread runs. Each
                // boot has its own data folder, so all fifty are cold.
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
    EXPECT_GE(asked(*cdn_, "/android/_versionh").size(), size_t{kBoots});
    // Exactly one, although five cold boots may ask for the same file at once: the CDN has to let
    // one request through and make the others wait for its answer.
    for (const std::string& m : modules_) EXPECT_EQ(asked(*origin_, "/android/" + m).size(), 1u);
    EXPECT_EQ(asked(*origin_, "/android/_ads/logo.png").size(), 1u);
    // The manifest and its envelope live 10 s in the cache.
    const size_t lives = 1 + static_cast<size_t>(seconds / 10);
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
    // Uses the transport directly, without the launcher. Every call shares the same partial file,
    // so what one request leaves there is what the next one resumes from. The loop keeps the
    // transfer going until it is done.
    const auto get = [&](const std::string& p) {
        auto r = http.get(cdn_->url(p));
        r->set_partial_file(part);
        r->send();
        while (!r->is_done()) http.wait_for_activity(50);
        return r;
    };
    auto history = get("/android/_releases/1/_versionh");
    EXPECT_EQ(history->result(), engine::HttpResult::protocol_error);
    EXPECT_THAT(history->error(), HasSubstr("HTTP 404"));

    ASSERT_EQ(get("/android/" + game)->result(), engine::HttpResult::success);
    // Half of it kept, as a transfer cut there leaves it, under the CDN's validator.
    const std::string kept = read_file(part);
    // The partial file starts with a head that holds the validator, and the body begins at
    // head->offset.
    const auto head = engine::http_resume::read_head(
        std::span(reinterpret_cast<const uint8_t*>(kept.data()), kept.size()));
    ASSERT_TRUE(head);
    // A leading quote means a strong ETag. A weak one would start with W/ and can't be used to
    // resume a byte range.
    EXPECT_THAT(head->validator, testing::StartsWith("\""));
    // Keeps the head and the first half of the body: of 101 body bytes 50 stay, and the last check
    // expects 101 - 50 = 51 to be sent.
    write_file(part, kept.substr(0, head->offset + bytes.size() / 2));

    auto rest = get("/android/" + game + "?__retry=1");
    ASSERT_EQ(rest->result(), engine::HttpResult::success) << rest->error();
    const std::vector<uint8_t> body = rest->take_body();
    // Compared inside EXPECT_TRUE, so a mismatch doesn't print two whole binaries.
    EXPECT_TRUE(std::string(body.begin(), body.end()) == bytes);
    const std::vector<std::string> lines = asked(*cdn_, "/android/" + game);
    // One line for the whole download and one for the rest; asked() ignores the query, so the
    // retry counts as the same path.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_THAT(lines.back(),
                HasSubstr(" 206 HTTP/2.0 " + std::to_string(bytes.size() - bytes.size() / 2)));
}

}  // namespace
}  // namespace dlaunch::test
