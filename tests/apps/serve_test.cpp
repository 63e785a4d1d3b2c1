// dlaunch-serve, run as a program on a loopback port.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include "apps/programs.h"
#include "support/test_env.h"

namespace dlaunch {
namespace {

using ::testing::HasSubstr;

// Runs the file server on a small tree and compares its answers, log and exit codes with tables of
// expected values. SetUp lays out a root with a text and a binary file, plus one file beside the
// root and a link inside it that leads there. Most tests start a ServeProcess, take a nonzero port
// as the sign that it is up, send requests, stop it with a signal and only then read its log. The
// last test instead runs the program to its end for each bad command line.
class Serve : public test::TestEnv {
  protected:
    void SetUp() override {
        TestEnv::SetUp();
        test::write_file(path("root/hello.txt"), "hello");
        test::write_file(path("root/android/a.bin"), binary);
        test::write_file(path("outside.txt"), "secret");
        // A relative link target is resolved from the link's own folder, so from root/ this leads
        // to the outside.txt next to root.
        std::filesystem::create_symlink("../outside.txt", path("root/out-link"));
    }
    // The length is given because the third byte is zero; without it the string would end after
    // two bytes. This checks that bodies are sent by length and not cut at a zero.
    const std::string binary{"\x1f\x8b\0\x01\xff", 5};
};

TEST_F(Serve, ServesTheRootAndNothingOutsideIt) {
    // Port 0 lets the system choose a free port, so the test reads the real one from the process
    // before it can send anything.
    test::ServeProcess serve({"--root", path("root"), "--port", "0"}, dir());
    ASSERT_NE(serve.port(), 0) << serve.first_line() << serve.err();
    const std::string extend = "{\"data\":{\"rpath_new\":\"" + serve.address() + "\"}}";
    struct Row {
        std::string target;
        int status;
        std::string body;
    };
    // The query is ignored when a file is looked up. A missing file and a folder both give 404.
    // Dot segments give 403 even when the path stays inside the root, as /android/./a.bin does,
    // and they are caught in encoded form too: %2e is a dot, %2f a slash and %5c a backslash.
    const Row rows[] = {
        {"/hello.txt", 200, "hello"},
        {"/android/a.bin?t=1700000000000", 200, binary},
        {"/sd/extend?gcid=0&v=v1.2.0&pf=android&__v=1700000000000", 200, extend},
        {"/missing.txt", 404, ""},
        {"/android", 404, ""},
        {"/../outside.txt", 403, ""},
        {"/android/../../outside.txt", 403, ""},
        {"/android/./a.bin", 403, ""},
        {"/%2e%2e/outside.txt", 403, ""},
        {"/android%2f..%2f..%2foutside.txt", 403, ""},
        {"/..%5coutside.txt", 403, ""},
        {"/out-link", 403, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.target);
        const test::HttpReply got = test::http_get(serve.port(), row.target);
        EXPECT_EQ(got.status, row.status);
        if (row.status == 200) {
            EXPECT_EQ(got.body, row.body);
        }
    }
    EXPECT_EQ(serve.stop(SIGTERM), 0) << serve.err();
    // The log must show each target just as it was sent, query and percent signs included, with
    // the status that was answered.
    for (const Row& row : rows)
        EXPECT_THAT(serve.out(),
                    HasSubstr("GET " + row.target + " " + std::to_string(row.status) + "\n"));
    EXPECT_THAT(serve.out(), HasSubstr("stopped by SIGTERM\n"));
    EXPECT_EQ(serve.err(), "");
}

TEST_F(Serve, AnswersRangesUnderItsValidators) {
    const std::string body = "0123456789";
    test::write_file(path("root/android/ten.bin"), body);
    test::ServeProcess serve({"--root", path("root")}, dir());
    ASSERT_NE(serve.port(), 0) << serve.first_line() << serve.err();
    const test::HttpReply plain = test::http_get(serve.port(), "/android/ten.bin");
    ASSERT_EQ(plain.status, 200);
    const std::string etag = plain.header("ETag"), date = plain.header("Last-Modified");
    // The part after the dash matches the file's length in hex: ten bytes give a. A test body of
    // another length needs another pattern.
    EXPECT_THAT(etag, testing::MatchesRegex("\"[0-9a-f]+-a\""));
    EXPECT_THAT(date, testing::EndsWith(" GMT"));

    // The ten bytes have offsets 0 to 9. A suffix range of 3 gives 7-9, an end of 99 is cut to 9,
    // and a start at 10 is past the end, so it gets 416. An If-Range that matches neither
    // validator, or a request for two ranges, gets the whole body with 200.
    const struct {
        // Sent as raw header lines, so each one has to end in its own CRLF.
        std::string headers;
        int status;
        std::string content_range;
        std::string body;
    } rows[] = {
        {"Range: bytes=4-\r\n", 206, "bytes 4-9/10", "456789"},
        {"Range: bytes=2-4\r\n", 206, "bytes 2-4/10", "234"},
        {"Range: bytes=-3\r\n", 206, "bytes 7-9/10", "789"},
        {"Range: bytes=6-99\r\n", 206, "bytes 6-9/10", "6789"},
        {"Range: bytes=4-\r\nIf-Range: " + etag + "\r\n", 206, "bytes 4-9/10", "456789"},
        {"Range: bytes=4-\r\nIf-Range: " + date + "\r\n", 206, "bytes 4-9/10", "456789"},
        {"Range: bytes=4-\r\nIf-Range: \"other\"\r\n", 200, "", body},
        {"Range: bytes=10-\r\n", 416, "bytes */10", ""},
        {"Range: bytes=1-2,5-6\r\n", 200, "", body},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.headers);
        const test::HttpReply got =
            test::http_get(serve.port(), "/android/ten.bin?t=1", row.headers);
        EXPECT_EQ(got.status, row.status);
        EXPECT_EQ(got.header("Content-Range"), row.content_range);
        // A partial answer must carry the same ETag as the full one, since a client relies on it
        // to join the pieces of one file.
        if (row.status != 416) {
            EXPECT_EQ(got.body, row.body);
            EXPECT_EQ(got.header("ETag"), etag);
        }
    }
    EXPECT_EQ(serve.stop(SIGTERM), 0) << serve.err();
    EXPECT_THAT(serve.out(), HasSubstr("GET /android/ten.bin?t=1 206\n"));
}

TEST_F(Serve, AnswersTheEnvironmentQueryWithTheExtendFile) {
    // Served as it is, whatever it holds: launchers are tested against broken answers too.
    const std::string answer = "{\"data\":{\"rpath_new\":\"http://cdn.example/\",\"verify\":1}";
    // The file lies beside the root, so it is reached through the flag and not as a served path.
    // Its answer replaces the default one, which names the server's own address.
    test::write_file(path("extend.json"), answer);
    test::ServeProcess serve({"--root", path("root"), "--extend", path("extend.json")}, dir());
    ASSERT_NE(serve.port(), 0) << serve.first_line() << serve.err();
    const test::HttpReply got = test::http_get(serve.port(), "/sd/extend?gcid=7");
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(got.body, answer);
    EXPECT_EQ(serve.stop(SIGINT), 0) << serve.err();
    EXPECT_THAT(serve.out(), HasSubstr("GET /sd/extend?gcid=7 200\nstopped by SIGINT\n"));
}

TEST_F(Serve, RefusesToStartWithoutSomethingToServe) {
    // Stays up through the whole table: the last row asks for this port and must find it taken.
    test::ServeProcess first({"--root", path("root")}, dir());
    ASSERT_NE(first.port(), 0);
    const std::string busy = std::to_string(first.port());
    struct Row {
        std::vector<std::string> args;
        int code;
        std::string message;
    };
    // 65536 is one past the highest TCP port. Code 2 is for faults in the arguments themselves,
    // code 1 for arguments that read well but name a path or port that cannot be used.
    const Row rows[] = {
        {{}, 2, "--root is required"},
        {{"--root"}, 2, "--root needs a value"},
        {{"--root", path("root"), "--port", "http"}, 2, "--port needs a number"},
        {{"--root", path("root"), "--port", "65536"}, 2, "--port needs a number"},
        {{"--root", path("root"), "--verbose", "1"}, 2, "unknown argument '--verbose'"},
        {{"--root", path("none")}, 1, "Failed to serve '" + path("none") + "'"},
        {{"--root", path("hello.txt")}, 1, "Failed to serve '" + path("hello.txt") + "'"},
        {{"--root", path("root"), "--extend", path("none.json")},
         1,
         "Failed to read '" + path("none.json") + "': No such file or directory"},
        {{"--root", path("root"), "--extend", path("root")},
         1,
         "Failed to read '" + path("root") + "': not a regular file"},
        {{"--root", path("root"), "--port", busy}, 1, "Failed to listen on 127.0.0.1:" + busy},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.message);
        std::vector<std::string> args = {DLAUNCH_SERVE};
        args.insert(args.end(), row.args.begin(), row.args.end());
        const test::Run r = test::run_program(args, dir());
        EXPECT_EQ(r.code, row.code);
        EXPECT_THAT(r.err, HasSubstr(row.message));
        // A command-line fault points at --help rather than scrolling the cause away.
        if (row.code == 2) {
            EXPECT_THAT(r.err, testing::StartsWith("dlaunch-serve: " + row.message));
            EXPECT_THAT(r.err, testing::EndsWith("\ndlaunch-serve --help lists the flags\n"));
            // Two line ends mean the cause and the pointer to --help, with no room for a full
            // usage text.
            EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 2);
        }
        EXPECT_EQ(r.out, "");
    }
    EXPECT_EQ(first.stop(SIGTERM), 0);
}

}  // namespace
}  // namespace dlaunch
