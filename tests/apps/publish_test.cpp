// dlaunch-publish, run as a program: the content folder it makes is what a launcher can verify
// and use, as served by dlaunch-serve; what a launcher would refuse or could not load is refused
// up front.
#include <elf.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "apps/programs.h"
#include "boot/eversion_hybrid.h"
#include "engine/asset_archive.h"
#include "engine/elf_image.h"
#include "runtime/e_api.h"
#include "support/minimal_elf.h"
#include "support/pictures.h"
#include "support/test_env.h"
#include "util/eutil.h"
#include "util/patch_index.h"

namespace dlaunch {
namespace {

using ::testing::HasSubstr;
namespace fs = std::filesystem;

// Turns each digest byte into two lowercase hex digits, the high half first: a byte 0x3a gives
// hex[3] and hex[10], "3a". The length follows the algorithm, so MD5 gives 32 characters and
// SHA-256 gives 64, which the offsets and patterns in the tests below count on.
std::string digest_hex(const std::string& data, const EVP_MD* md) {
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(data.data(), data.size(), d, &n, md, nullptr);
    static const char* hex = "0123456789abcdef";
    std::string s;
    for (unsigned int i = 0; i < n; ++i) {
        s += hex[d[i] >> 4];
        s += hex[d[i] & 15];
    }
    return s;
}

std::string md5_hex(const std::string& data) {
    return digest_hex(data, EVP_md5());
}

// Decodes padded base64 through OpenSSL's block decoder, which needs the padding and no line break
// at the end to be cut from the text first. Input the decoder rejects gives an empty string, so
// callers notice it by the size.
std::string base64_decode(const std::string& b64) {
    // Four characters make three bytes, so this is the full size before padding is taken off: 44
    // characters give 33 bytes, 88 give 66.
    std::string out(b64.size() / 4 * 3, '\0');
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(b64.data()),
                                  static_cast<int>(b64.size()));
    if (n < 0) return {};
    out.resize(static_cast<size_t>(n));
    // EVP_DecodeBlock decodes each '=' as zero bits and counts the byte it stands for, so one byte
    // is dropped for each trailing '='. A 44-character key with one '=' goes from 33 bytes to 32,
    // an 88-character signature with two from 66 to 64.
    for (size_t i = b64.size(); i > 0 && b64[i - 1] == '='; --i) out.pop_back();
    return out;
}

// What a launcher does with its manifest_key: a raw 32-byte Ed25519 public key in base64.
bool verifies(const std::string& key_b64, const std::string& data, const std::string& sig) {
    const std::string raw = base64_decode(key_b64);
    // The call below reads 32 bytes from the pointer whatever the string's size, so a shorter
    // string must stop here. A key that failed to decode is empty and ends here too.
    if (raw.size() != 32) return false;
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                    reinterpret_cast<const unsigned char*>(raw.data()), 32),
        &EVP_PKEY_free);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    // The order matters: the null checks come first, then the initialisation, then the check
    // itself. The digest argument is null because Ed25519 does its own hashing, and it takes the
    // whole message in one call. Comparing with 1 matters because OpenSSL reports errors with
    // negative values, which would otherwise count as true.
    return key && ctx &&
           EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
           EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(sig.data()),
                            sig.size(), reinterpret_cast<const unsigned char*>(data.data()),
                            data.size()) == 1;
}

// A view, not a copy: the string must live for as long as the span is used.
std::span<const uint8_t> bytes_of(const std::string& s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Cuts line ends only, so other trailing characters stay and would show up in a comparison. An
// empty string comes back empty.
std::string trimmed(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
}

// Fixture for running the program in the test's own folder. The helpers all go through publish(),
// and the tests look at the exit code, the two output streams and the files left on disk.
class Publish : public test::TestEnv {
  protected:
    // Takes the arguments by value because the program's path is put in front of them. It checks
    // nothing itself, so tests can use it for runs that are meant to fail.
    test::Run publish(std::vector<std::string> args) {
        args.insert(args.begin(), DLAUNCH_PUBLISH);
        return test::run_program(args, dir());
    }
    // The public key printed by keygen.
    std::string keygen(const std::string& file) {
        const test::Run r = publish({"keygen", "--out", file});
        // EXPECT rather than ASSERT, since ASSERT returns without a value and this method has to
        // return a string. After a failure the test goes on with whatever was printed.
        EXPECT_EQ(r.code, 0) << r.err;
        return trimmed(r.out);
    }
    // `key` is spliced in as arguments, so {"--key", FILE} signs, an empty list publishes
    // unsigned, and further flags such as --seq can ride along. It goes before --aot and --hotfix,
    // which are followed by lists of files.
    test::Run publish_sample(const std::string& out, const std::vector<std::string>& key) {
        std::vector<std::string> args = {"--out", out, "--version-api", "1.0.3"};
        args.insert(args.end(), key.begin(), key.end());
        args.insert(args.end(), {"--aot", SAMPLE_METADATA, "--hotfix", SAMPLE_ASSEMBLY});
        return publish(args);
    }
};

// Follows the path a launcher takes: ask the server for the content address, fetch the manifest
// and its envelope from there, check the signature, then fetch each module the manifest names and
// decode it back to the file that was published.
TEST_F(Publish, TheSampleAsServedIsWhatALauncherVerifiesAndLoads) {
    const std::string public_key = keygen(path("manifest.pem"));
    const test::Run r = publish_sample(path("root/android"), {"--key", path("manifest.pem")});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err, "");

    // The server gets the parent folder while the release went to root/android, so the platform is
    // one segment of the path it serves.
    test::ServeProcess serve({"--root", path("root")}, dir());
    // The port is 0 when the first line held no address. Stopping here shows what the server
    // printed instead of a row of failed requests.
    ASSERT_NE(serve.port(), 0) << serve.first_line() << serve.err();
    const test::HttpReply extend = test::http_get(serve.port(), "/sd/extend?gcid=0&v=1&pf=android");
    ASSERT_EQ(extend.status, 200);
    const std::string cdn_pf =
        nlohmann::json::parse(extend.body)["data"]["rpath_new"].get<std::string>() + "android/";
    // fetch cuts the server's address off the front of this URL by length alone, so the prefix has
    // to be checked first.
    ASSERT_TRUE(cdn_pf.starts_with(serve.address()));
    auto fetch = [&](const std::string& name) {
        const test::HttpReply got =
            test::http_get(serve.port(), "/" + cdn_pf.substr(serve.address().size()) + name);
        // An EXPECT, because the lambda returns a value. The body is returned even when the status
        // is wrong, and the checks on its contents then fail as well.
        EXPECT_EQ(got.status, 200) << name;
        return got.body;
    };

    const std::string manifest_bytes = fetch("_versionh");
    // The release envelope, read as another tool would: four signed lines, then the signature.
    const std::string envelope = fetch("_versionh.sig");
    const size_t sig_line = envelope.find("sig ");
    ASSERT_NE(sig_line, std::string::npos);
    // The signature covers these exact bytes, the last newline included, so the text is cut just
    // before "sig " and not rebuilt from parsed fields.
    const std::string signed_lines = envelope.substr(0, sig_line);
    // MatchesRegex has to match the whole text, so an extra or missing signed line fails here. The
    // folder is fresh, which is why seq is 1.
    EXPECT_THAT(signed_lines, testing::MatchesRegex("dlaunch-release 1\nseq 1\nexpires "
                                                    "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:]{8}Z\n"
                                                    "sha256 [0-9a-f]{64}\n"));
    // The pattern above accepts any 64 hex digits. This ties them to the manifest as served, so
    // the signature over the lines also vouches for the manifest.
    EXPECT_THAT(signed_lines, HasSubstr("\nsha256 " + digest_hex(manifest_bytes, EVP_sha256())));
    ASSERT_TRUE(envelope.ends_with("\n"));
    // The start skips the four characters of "sig ", and the length leaves out those four and the
    // final newline, five in all. With an envelope of 200 characters and "sig " at 107, it takes
    // 88 characters from 111, ending just before the newline at 199.
    const std::string sig =
        base64_decode(envelope.substr(sig_line + 4, envelope.size() - sig_line - 5));
    EXPECT_EQ(sig.size(), 64u);
    EXPECT_TRUE(verifies(public_key, signed_lines, sig));
    std::string tampered = signed_lines;
    // The last character is the newline, so the one before it is the last hex digit of the digest.
    // Flipping its lowest bit changes it for certain ('0' becomes '1'), and a single changed bit
    // must be enough to fail the check.
    tampered[tampered.size() - 2] ^= 1;
    EXPECT_FALSE(verifies(public_key, tampered, sig));

    Eversion_hybrid manifest;
    manifest.read_file(
        std::span(reinterpret_cast<const uint8_t*>(manifest_bytes.data()), manifest_bytes.size()));
    EXPECT_EQ(manifest.version_api, "1.0.3");
    ASSERT_EQ(manifest.aot.size(), 1u);
    ASSERT_EQ(manifest.hotfix.size(), 1u);
    // `entry` refers into the manifest read above, so the manifest has to outlive the rows.
    struct Row {
        const Ufile_item& entry;
        const char* module;
        const char* name;
    };
    const Row rows[] = {{*manifest.aot[0], SAMPLE_METADATA, "sample_game_metadata.so"},
                        {*manifest.hotfix[0], SAMPLE_ASSEMBLY, "Assembly-CSharp.so"}};
    // No patch on a first publish, and an index all the same: a device that finds none asks
    // again.
    const std::string index = fetch("_patches");
    // fetch has already checked for status 200, so this tells an empty index that is there from
    // one that is missing.
    EXPECT_EQ(index, "");
    // Starts at a value other than 0, so that the check below fails if the reader leaves it
    // untouched.
    size_t skipped = 9;
    EXPECT_THAT(PatchIndex::read(bytes_of(index), skipped), testing::IsEmpty());
    EXPECT_EQ(skipped, 0u);
    EXPECT_EQ(fetch("_patches2"), "");
    // The fixed names of a signed release. The loop below adds one file for each module, and the
    // full list is compared with the folder at the end.
    std::vector<std::string> expected_files = {"_patches", "_patches2", "_releases", "_versionh",
                                               "_versionh.sig"};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.entry.name, row.name);
        const std::string served = fetch(row.entry.name + "_" + row.entry.md5);
        // The manifest's length and MD5 describe the encoded bytes that are served, not the
        // original module. Only after byte_decode does the content equal the file that was given
        // to publish.
        EXPECT_EQ(static_cast<int32_t>(served.size()), row.entry.length);
        EXPECT_EQ(md5_hex(served), row.entry.md5);
        const Bytes decoded = Eutil::byte_decode(
            std::span(reinterpret_cast<const uint8_t*>(served.data()), served.size()));
        EXPECT_EQ(std::string(decoded.begin(), decoded.end()), test::read_file(row.module));
        expected_files.push_back(row.entry.name + "_" + row.entry.md5);
    }
    auto line = [](const Ufile_item& e) {
        return e.name + "=" + e.md5 + "=" + std::to_string(e.length);
    };
    EXPECT_EQ(r.out, "1.0.3\naot:\n" + line(rows[0].entry) + "\nhotfix:\n" + line(rows[1].entry) +
                         "\nrelease 1, _versionh.sig seq 1 (no track envelope without --game)\n");
    // The module names were appended last, but in byte order 'A' comes before '_' and '_' before
    // 's', so the assembly moves to the front and the metadata stays at the end.
    std::sort(expected_files.begin(), expected_files.end());
    EXPECT_EQ(test::list_dir(path("root/android")), expected_files);  // no temporary files left
    // Asks for an orderly end and checks that SIGTERM gives exit code 0. If an ASSERT above left
    // the test early, the destructor of ServeProcess ends the server instead.
    EXPECT_EQ(serve.stop(SIGTERM), 0);
}

// Module files carry the MD5 of their content in their names, so publishing the same inputs again
// gives the same names.
TEST_F(Publish, RepublishingWithoutAKeyKeepsTheNamesAndDropsTheOldSignature) {
    keygen(path("manifest.pem"));
    ASSERT_EQ(publish_sample(path("out"), {"--key", path("manifest.pem")}).code, 0);
    std::vector<std::string> signed_files = test::list_dir(path("out"));
    const test::Run r = publish_sample(path("out"), {});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_THAT(r.err, HasSubstr("warning: the manifest is not signed"));
    // Taking this one name off the first listing must give the second exactly. That shows both
    // that the signature is gone and that no second copy of a module appeared.
    std::erase(signed_files, "_versionh.sig");
    EXPECT_EQ(test::list_dir(path("out")), signed_files);
}

TEST_F(Publish, TheSeqOfASignedReleaseFollowsTheFoldersHistory) {
    keygen(path("manifest.pem"));
    const std::vector<std::string> key = {"--key", path("manifest.pem")};
    // Cuts the number out from after "\nseq " up to the next newline. In "dlaunch-release 1\nseq
    // 40\nexpires ..." the match is at 17, the value starts at 22 and the next newline is at 24,
    // so the length is 24 - 17 - 5 = 2.
    auto seq_of = [&](const std::string& out) {
        const std::string e = test::read_file(path(out + "/_versionh.sig"));
        return e.substr(e.find("\nseq ") + 5,
                        e.find('\n', e.find("\nseq ") + 1) - e.find("\nseq ") - 5);
    };
    // A fresh folder starts at 1; every publish goes one past the highest seq found.
    ASSERT_EQ(publish_sample(path("a"), key).code, 0);
    EXPECT_EQ(seq_of("a"), "1");
    ASSERT_EQ(publish_sample(path("a"), key).code, 0);
    EXPECT_EQ(seq_of("a"), "2");
    EXPECT_EQ(test::list_dir(path("a/_releases")), (std::vector<std::string>{"1", "2"}));

    // A folder whose history was lost: a manifest, no envelope, no history.
    ASSERT_EQ(publish_sample(path("b"), {}).code, 0);
    // The earlier publish into this folder had no key, so there is a manifest but no envelope to
    // count on from. Signing must stop and ask for a number, not start again at 1.
    const test::Run lost = publish_sample(path("b"), key);
    EXPECT_EQ(lost.code, 1);
    EXPECT_THAT(lost.err, HasSubstr("the next seq is unknown"));
    EXPECT_THAT(lost.err, HasSubstr("give --seq N"));
    std::vector<std::string> with_seq = key;
    with_seq.insert(with_seq.end(), {"--seq", "40"});
    ASSERT_EQ(publish_sample(path("b"), with_seq).code, 0);
    EXPECT_EQ(seq_of("b"), "40");
    // The same --seq 40 a second time: the envelope already stands at 40, so the number is not
    // past it. The seq read afterwards shows that the refused run left the envelope alone.
    const test::Run behind = publish_sample(path("b"), with_seq);
    EXPECT_EQ(behind.code, 1);
    EXPECT_THAT(behind.err, HasSubstr("Refused --seq 40"));
    EXPECT_EQ(seq_of("b"), "40");

    // Rollback to a release whose module files are gone is refused, naming them.
    for (const std::string& f : test::list_dir(path("a")))
        if (f.starts_with("Assembly-CSharp.so_")) fs::remove(path("a/" + f));
    // Both releases in this folder came from the same sample, so the loop above removed the
    // assembly file that release 1 needs. The seq must still be 2 after the refusal, as a rollback
    // that succeeds would write a new envelope.
    const test::Run back =
        publish({"rollback", "--out", path("a"), "--to", "1", "--key", path("manifest.pem")});
    EXPECT_EQ(back.code, 1);
    EXPECT_THAT(back.err, HasSubstr("its module files are gone"));
    EXPECT_THAT(back.err, HasSubstr("Assembly-CSharp.so_"));
    EXPECT_EQ(seq_of("a"), "2");
}

TEST_F(Publish, KeygenWritesAKeyOnlyItsOwnerReadsAndNeverReplacesIt) {
    const std::string file = path("manifest.pem");
    const std::string public_key = keygen(file);
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // The mask drops the file type bits and keeps the permissions; 0600 is read and write for the
    // owner and nothing for others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // The printed value is the public half of the key in the file.
    const std::string pem = test::read_file(file);
    // A length of -1 makes OpenSSL measure the text up to its terminating zero. The BIO reads from
    // the string without copying it, so `pem` has to outlive it.
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), -1), &BIO_free);
    // No password callback is given: the key file is expected to be unencrypted PEM.
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr), &EVP_PKEY_free);
    ASSERT_NE(key, nullptr);
    unsigned char raw[32];
    // Holds the size of the buffer going in and the number of bytes written coming out.
    size_t n = sizeof raw;
    ASSERT_EQ(EVP_PKEY_get_raw_public_key(key.get(), raw, &n), 1);
    EXPECT_EQ(base64_decode(public_key), std::string(reinterpret_cast<char*>(raw), n));

    // The second run must fail with nothing on standard output, since a public key printed there
    // would belong to a pair that was not saved. The comparison with `pem` shows that the first
    // key is still in place.
    const test::Run again = publish({"keygen", "--out", file});
    EXPECT_EQ(again.code, 1);
    EXPECT_THAT(again.err, HasSubstr("Failed to write '" + file + "': the file exists"));
    EXPECT_EQ(again.out, "");
    EXPECT_EQ(test::read_file(file), pem);
    // A file written under a temporary name derived from the target would show up here if the
    // refused run had left it.
    for (const std::string& name : test::list_dir(dir()))
        EXPECT_FALSE(name.starts_with("manifest.pem.")) << "left behind: " << name;
}

TEST_F(Publish, AScrambledArchiveLoadsBackThroughAbMmLoad) {
    const std::vector<uint8_t> png = test::png_bytes(3, 2, {0, 255, 0, 255});
    test::write_file(path("in/logo.png"), std::string(png.begin(), png.end()));
    test::write_file(path("in/notes.txt"), "hi");
    // The literal holds no zero byte, so its conversion to a string keeps all three bytes.
    test::write_file(path("in/blob.dat"), "\x01\x02\x03");
    const test::Run r =
        publish({"archive", "--out", path("out/ui.ab"), "--scramble", "logo=" + path("in/logo.png"),
                 "notes=" + path("in/notes.txt"), "blob=" + path("in/blob.dat")});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out,
              "logo=texture=" + std::to_string(png.size()) + "\nnotes=text=2\nblob=bytes=3\n");
    EXPECT_EQ(test::list_dir(path("out")), std::vector<std::string>{"ui.ab"});

    const std::string file = test::read_file(path("out/ui.ab"));
    Bytes b(file.begin(), file.end());
    // The plain loader must refuse the scrambled bytes; otherwise the successful load below would
    // not show that --scramble did anything.
    EXPECT_EQ(engine::AssetArchive::load_from_memory(b), nullptr);
    // The program scrambled the file in a process of its own, so the key has to be set in this one
    // before ab_mm_load can undo it.
    Eutil::setCD_key_g(Eutil::default_key(), Eutil::default_civ());
    const auto archive = E_api::ab_mm_load(b);
    ASSERT_NE(archive, nullptr);
    const auto& assets = archive->load_all_assets();
    // The indexes below rely on the assets coming back in the order of the command line: logo,
    // notes, blob. Stopping on a wrong count keeps them in range.
    ASSERT_EQ(assets.size(), 3u);
    ASSERT_NE(assets[0]->texture, nullptr);
    EXPECT_EQ(assets[0]->texture->width(), 3);
    EXPECT_EQ(assets[1]->kind, engine::AssetKind::text);
    EXPECT_EQ(assets[1]->bytes, (Bytes{'h', 'i'}));
    EXPECT_EQ(assets[2]->kind, engine::AssetKind::bytes);
    EXPECT_EQ(assets[2]->bytes, (Bytes{1, 2, 3}));
}

TEST_F(Publish, ASmallArchiveIsPaddedToTheScrambledLength) {
    test::write_file(path("notes.txt"), "hi");
    Eutil::setCD_key_g(Eutil::default_key(), Eutil::default_civ());
    // Both rounds write the same small.ab, so the second also shows that the command replaces an
    // archive that exists.
    for (const bool scramble : {false, true}) {
        SCOPED_TRACE(scramble);
        std::vector<std::string> args = {"archive", "--out", path("small.ab")};
        if (scramble) args.push_back("--scramble");
        args.push_back("n=" + path("notes.txt"));
        ASSERT_EQ(publish(args).code, 0);
        const std::string file = test::read_file(path("small.ab"));
        Bytes b(file.begin(), file.end());
        EXPECT_EQ(b.size(), 64u);
        // Each loader accepts just one of the two forms: the plain one reads the archive written
        // without --scramble, ab_mm_load the one written with it. The size is 64 either way, so
        // the length does not tell them apart.
        EXPECT_EQ(engine::AssetArchive::load_from_memory(b) != nullptr, !scramble);
        EXPECT_EQ(E_api::ab_mm_load(b) != nullptr, scramble);
    }
}

TEST_F(Publish, AnArchiveWithABadFileIsNotWritten) {
    test::write_file(path("bad.png"), "not a picture");
    test::write_file(path("a.txt"), "a");
    test::write_file(path("b.txt"), "b");
    struct Row {
        std::vector<std::string> entries;
        std::string message;
    };
    // The first row puts a good file before the bad one: a single bad entry must stop the whole
    // archive. In the second, two different files claim the name "x", and the message names both.
    const Row rows[] = {
        {{"a=" + path("a.txt"), "p=" + path("bad.png")},
         "Refused to pack '" + path("bad.png") + "': not a picture the engine decodes"},
        {{"x=" + path("a.txt"), "x=" + path("b.txt")},
         "Refused to pack '" + path("b.txt") + "': its name \"x\" is also the name of '" +
             path("a.txt") + "'"},
        {{"m=" + path("missing.txt")},
         "Failed to open '" + path("missing.txt") + "': No such file or directory"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.message);
        std::vector<std::string> args = {"archive", "--out", path("out/x.ab")};
        args.insert(args.end(), row.entries.begin(), row.entries.end());
        const test::Run r = publish(args);
        EXPECT_EQ(r.code, 1);
        EXPECT_THAT(r.err, HasSubstr(row.message));
        // Checks for the folder, not just the archive, so a refused run may not even create the
        // directory. As no row creates it, the rows need no clean-up between them.
        EXPECT_FALSE(fs::exists(path("out")));
    }
}

// Writes a copy of the sample assembly under `name` in its own folder and returns its path.
std::string module_named(const std::string& folder, const std::string& name) {
    // The two parts are joined as they are, so `folder` has to end in "/".
    const std::string p = folder + name;
    test::write_file(p, test::read_file(SAMPLE_ASSEMBLY));
    return p;
}

TEST_F(Publish, RefusesWhatALauncherCouldNotUseBeforeWritingAnything) {
    // A well-formed PEM private key of another algorithm. It gets past the parsing that stops
    // garbage.pem and so reaches the check for the Ed25519 type.
    const std::string x25519 = path("x25519.pem");
    {
        // The block ends before the program runs, which frees the BIO and so closes the file with
        // its contents written out.
        std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> k(
            EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519"), &EVP_PKEY_free);
        std::unique_ptr<BIO, decltype(&BIO_free)> out(BIO_new_file(x25519.c_str(), "w"), &BIO_free);
        ASSERT_EQ(
            PEM_write_bio_PrivateKey(out.get(), k.get(), nullptr, nullptr, 0, nullptr, nullptr), 1);
    }
    test::write_file(path("garbage.pem"), "not a key\n");
    const std::string backslash = module_named(path("m1/"), "bad\\name.so");
    const std::string control = module_named(path("m2/"), "tab\tname.so");
    const std::string query = module_named(path("m3/"), "a?b.so");
    // Shares only its file name with the sample assembly, not its folder. Modules are published
    // under the file name alone, so the two would collide.
    const std::string twin = module_named(path("m4/"), "Assembly-CSharp.so");
    struct Row {
        std::vector<std::string> args;
        std::string message;
    };
    // The names are checked because they become part of a URL: a "?" would start the query there,
    // and the path would end early. The remaining rows cover two modules of one name, a missing
    // file and two keys that cannot sign.
    const Row rows[] = {
        {{"--hotfix", backslash}, "Refused to publish '" + backslash + "': name holds \"\\\""},
        {{"--hotfix", control},
         "Refused to publish '" + control + "': name holds the control character 0x09"},
        {{"--hotfix", query}, "Refused to publish '" + query + "': name holds \"?\""},
        {{"--aot", SAMPLE_METADATA, "--hotfix", SAMPLE_ASSEMBLY, twin},
         "Refused to publish '" + twin +
             "': its name \"Assembly-CSharp.so\" is also the name of '" + SAMPLE_ASSEMBLY + "'"},
        {{"--hotfix", path("missing.so")},
         "Failed to open '" + path("missing.so") + "': No such file or directory"},
        {{"--key", path("garbage.pem"), "--hotfix", SAMPLE_ASSEMBLY},
         "Failed to read the signing key '" + path("garbage.pem") +
             "': not an unencrypted PEM private key"},
        {{"--key", x25519, "--hotfix", SAMPLE_ASSEMBLY},
         "Failed to read the signing key '" + x25519 + "': not an Ed25519 private key"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.message);
        std::vector<std::string> args = {"--out", path("out"), "--version-api", "1"};
        args.insert(args.end(), row.args.begin(), row.args.end());
        const test::Run r = publish(args);
        EXPECT_EQ(r.code, 1);
        EXPECT_THAT(r.err, HasSubstr(row.message));
        EXPECT_EQ(r.out, "");
        EXPECT_FALSE(fs::exists(path("out")));
    }
}

// A copy of `module` at `file` with its ELF header's 16-bit field at `offset` (e_type 16,
// e_machine 18) set to `value`, as a build for another machine or of another kind would have it.
void write_patched(const std::string& module, const std::string& file, size_t offset,
                   uint16_t value) {
    // The value is copied in this machine's byte order, so the module must use the same one, and
    // the file must reach at least two bytes past `offset`. The rest of the module stays as it
    // was.
    std::string bytes = test::read_file(module);
    std::memcpy(bytes.data() + offset, &value, sizeof value);
    test::write_file(file, bytes);
}

TEST_F(Publish, RefusesModulesThatCannotLoadOnTheTargetUnlessToldNotToCheck) {
    const engine::ElfTarget& host = engine::host_elf_target();
    // Picks a machine that differs from the host's wherever the test runs: x86_64 on an AArch64
    // host, aarch64 on the others.
    const engine::ElfTarget& other =
        *engine::find_elf_target(host.machine == EM_AARCH64 ? "x86_64" : "aarch64");
    const std::string empty = path("in/empty.so"), text = path("in/notes.so");
    const std::string foreign = path("in/foreign/Assembly-CSharp.so");
    const std::string executable = path("in/exec/Assembly-CSharp.so");
    test::write_file(empty, "");
    test::write_file(text, "not a module\n");
    // Both patched copies keep the sample's file name in folders of their own and differ from it
    // in one header field, so the refusal can only come from that field.
    write_patched(SAMPLE_ASSEMBLY, foreign, 18, other.machine);
    write_patched(SAMPLE_ASSEMBLY, executable, 16, ET_EXEC);
    // dlopen crashes on it, though it is ELF for the target and lists the descriptor.
    const std::string no_tables = path("in/bare/Assembly-CSharp.so");
    // With all three tables switched off, the refusal has to list each of them, not stop at the
    // first.
    test::MinimalElf bare = test::host_minimal_elf();
    bare.strtab = bare.symtab = bare.hash = false;
    const std::vector<uint8_t> bare_bytes = test::minimal_elf(bare);
    test::write_file(no_tables, std::string(bare_bytes.begin(), bare_bytes.end()));
    struct Row {
        std::vector<std::string> args;
        std::string message;  // empty: published
    };
    // The second row pairs a bad module with a good one, and the whole publish is still refused.
    // The last three rows succeed: a foreign module with the matching --target, metadata under
    // --aot, where no descriptor is required, and files that are not ELF at all under --no-check.
    const Row rows[] = {
        {{"--hotfix", empty},
         "Refused to publish '" + empty + "': it is empty, not an ELF shared object"},
        {{"--aot", text, "--hotfix", SAMPLE_ASSEMBLY},
         "Refused to publish '" + text + "': not an ELF shared object"},
        {{"--hotfix", foreign},
         "Refused to publish '" + foreign + "': built for " + other.name +
             " (64-bit), not for the target " + host.name + " (--target names another)"},
        {{"--hotfix", executable},
         "Refused to publish '" + executable + "': an ELF executable, not a shared object"},
        {{"--hotfix", no_tables},
         "Refused to publish '" + no_tables +
             "': its dynamic table lacks DT_STRTAB, DT_SYMTAB, a hash table (DT_HASH or "
             "DT_GNU_HASH)"},
        // Metadata exports no descriptor: as an assembly it would fail to load.
        {{"--hotfix", SAMPLE_METADATA},
         "Refused to publish '" + std::string(SAMPLE_METADATA) +
             "': it exports no dlaunch_assembly_descriptor(), the module descriptor of an "
             "assembly"},
        {{"--target", host.name, "--aot", foreign, "--hotfix", SAMPLE_ASSEMBLY},
         "Refused to publish '" + foreign + "': built for " + other.name},
        // Read as the other machine's file, not loaded: its descriptor is found all the same.
        {{"--target", other.name, "--hotfix", foreign}, ""},
        {{"--aot", SAMPLE_METADATA, "--hotfix", SAMPLE_ASSEMBLY}, ""},
        {{"--no-check", "--aot", text, "--hotfix", empty}, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::PrintToString(row.args));
        // The rows that succeed create this folder, so it is cleared each time; otherwise a later
        // refusal would find it there and fail its last check.
        fs::remove_all(path("out"));
        std::vector<std::string> args = {"--out", path("out"), "--version-api", "1"};
        args.insert(args.end(), row.args.begin(), row.args.end());
        const test::Run r = publish(args);
        if (row.message.empty()) {
            EXPECT_EQ(r.code, 0) << r.err;
            EXPECT_THAT(r.out, HasSubstr("\nhotfix:\n"));
            continue;
        }
        EXPECT_EQ(r.code, 1);
        EXPECT_THAT(r.err, HasSubstr(row.message));
        EXPECT_EQ(r.out, "");
        EXPECT_FALSE(fs::exists(path("out")));
    }
}

TEST_F(Publish, ShowListsAPublishedManifestAsALauncherReadsIt) {
    const test::Run pub = publish_sample(path("out"), {});
    ASSERT_EQ(pub.code, 0) << pub.err;
    const test::Run shown = publish({"show", path("out/_versionh")});
    EXPECT_EQ(shown.code, 0) << shown.err;
    const std::string sha256 = digest_hex(test::read_file(path("out/_versionh")), EVP_sha256());
    // For an unsigned release, show prints exactly what publish printed and adds the digest of the
    // manifest file, so the two listings can be compared as text.
    EXPECT_EQ(shown.out, pub.out + "sha256 " + sha256 + "\n");

    // The digest a signed release's envelope vouches for, as show prints both.
    keygen(path("manifest.pem"));
    ASSERT_EQ(publish_sample(path("signed"), {"--key", path("manifest.pem")}).code, 0);
    const test::Run manifest = publish({"show", path("signed/_versionh")});
    const test::Run envelope = publish({"show", path("signed/_versionh.sig")});
    // Taking the text from the newline before "sha256 " to the end compares a complete line, with
    // its line ends, so a digest that only begins the same would not match.
    const size_t line = manifest.out.find("\nsha256 ");
    ASSERT_NE(line, std::string::npos) << manifest.out;
    EXPECT_THAT(envelope.out, HasSubstr(manifest.out.substr(line)));

    test::write_file(path("not-a-manifest"), "plain text");
    const test::Run bad = publish({"show", path("not-a-manifest")});
    EXPECT_EQ(bad.code, 1);
    EXPECT_THAT(bad.err,
                HasSubstr("Failed to read the manifest '" + path("not-a-manifest") + "': "));
    EXPECT_EQ(bad.out, "");
}

// Exit code 2 marks a command line that makes no sense, while refusals and failures of a valid
// command give 1, as in the tests above.
TEST_F(Publish, ABadCommandLineExitsWithTwoAndSaysWhy) {
    struct Row {
        std::vector<std::string> args;
        const char* message;
    };
    // The test creates none of the files named here, so each message has to come from the
    // arguments alone, before anything is opened.
    const Row rows[] = {
        {{}, "nothing to do"},
        {{"--out"}, "--out needs a value"},
        {{"--out", "a", "--out", "b"}, "--out is given twice"},
        {{"--out", "a", "--hotfix", "m.so"}, "--version-api is required"},
        {{"--out", "a", "--version-api", "1"}, "--hotfix is required"},
        {{"--out", "a", "--version-api", "1", "--hotfix"}, "--hotfix needs at least one file"},
        {{"--out", "a", "--version-api", "1", "--hotfix", "m.so", "--sign"},
         "unknown argument '--sign'"},
        {{"--out", "a", "--version-api", "1", "--hotfix", "m.so", "--target", "vax"},
         "--target: unknown machine 'vax' (one of x86_64, aarch64, armv7, i686, riscv64)"},
        {{"--out", "a", "--version-api", "1", "--hotfix", "m.so", "--target", "x86_64",
          "--no-check"},
         "--target and --no-check exclude each other"},
        {{"show"}, "show: which file?"},
        {{"show", "a", "b"}, "show: one file, not more"},
        {{"archive", "n=f.txt"}, "archive: --out is required"},
        {{"archive", "--out", "x.ab"}, "archive: nothing to pack"},
        {{"archive", "--out", "x.ab", "f.txt"}, "archive: 'f.txt' is not NAME=FILE"},
        {{"archive", "--out", "x.ab", "=f.txt"}, "archive: '=f.txt' is not NAME=FILE"},
        {{"archive", "--out", "x.ab", "--key", "k"}, "archive: unknown argument '--key'"},
        {{"keygen"}, "keygen: --out is required"},
        {{"keygen", "--out", "k.pem", "--force"}, "keygen: unknown argument '--force'"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.message);
        const test::Run r = publish(row.args);
        EXPECT_EQ(r.code, 2);
        // The cause and where the usage is, not the usage: it would scroll the cause away.
        EXPECT_THAT(r.err, testing::StartsWith(std::string("dlaunch-publish: ") + row.message));
        EXPECT_THAT(r.err, testing::EndsWith("\ndlaunch-publish --help lists the flags\n"));
        // Two newlines mean exactly two lines: the cause, then the pointer to --help.
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 2);
        EXPECT_EQ(r.out, "");
    }
    const test::Run help = publish({"--help"});
    EXPECT_EQ(help.code, 0);
    EXPECT_THAT(help.out, testing::StartsWith("usage: dlaunch-publish --out DIR"));
    EXPECT_THAT(help.out, HasSubstr("\nMachines for --target: "));
}

TEST_F(Publish, HistoryCommandsRefuseAFolderThatIsNotThere) {
    keygen(path("manifest.pem"));
    test::write_file(path("a-file"), "x");
    const std::string key = path("manifest.pem");
    struct Row {
        std::vector<std::string> args;
        std::string message;
    };
    // The key is a real one, so the folder is the only thing wrong in each row.
    const Row rows[] = {
        {{"releases"}, "Failed to list the releases of"},
        {{"prune", "--keep", "1"}, "Refused to prune"},
        {{"resign", "--key", key}, "Refused to re-sign"},
        {{"rollback", "--to", "1", "--key", key}, "Refused to roll back to release 1 in"},
    };
    for (const char* folder : {"missing", "a-file"}) {
        for (const Row& row : rows) {
            SCOPED_TRACE(row.args[0] + " " + folder);
            std::vector<std::string> args = row.args;
            // The flag goes in just after the command word: {"prune", "--keep", "1"} becomes
            // {"prune", "--out", FOLDER, "--keep", "1"}.
            args.insert(args.begin() + 1, {"--out", path(folder)});
            const test::Run r = publish(args);
            EXPECT_EQ(r.code, 1);
            // `folder` is a plain character pointer, so one side of the comparison is made a
            // std::string to compare the text and not the addresses.
            EXPECT_THAT(r.err, HasSubstr(row.message + " '" + path(folder) + "': " +
                                         (folder == std::string("missing") ? "no such folder"
                                                                           : "not a folder")));
            EXPECT_EQ(r.out, "");
        }
    }
    EXPECT_FALSE(fs::exists(path("missing")));
    // A folder that is there but holds no release says so, beside its empty list.
    fs::create_directory(path("empty"));
    const test::Run none = publish({"releases", "--out", path("empty")});
    // An empty folder is not a failure: the code is 0 and the list on standard output stays empty,
    // with the note on the error stream.
    EXPECT_EQ(none.code, 0);
    EXPECT_EQ(none.out, "");
    EXPECT_THAT(none.err, HasSubstr("'" + path("empty") + "' holds no releases"));
}

TEST_F(Publish, PruneKeepsTheLiveReleaseAndTheNNewestOthers) {
    keygen(path("manifest.pem"));
    const std::string key = path("manifest.pem");
    // Three releases, each with its own assembly file (the sample with bytes after its segments).
    std::vector<std::string> assemblies;
    for (int v = 1; v <= 3; ++v) {
        const std::string m = path("v" + std::to_string(v) + "/Assembly-CSharp.so");
        // Adding one, two or three bytes gives each release a module with its own MD5 and
        // therefore its own file name, so pruning one release can remove a file that no other
        // needs.
        test::write_file(m, test::read_file(SAMPLE_ASSEMBLY) + std::string(v, 'x'));
        const test::Run r = publish({"--out", path("out"), "--version-api", std::to_string(v),
                                     "--key", key, "--hotfix", m});
        ASSERT_EQ(r.code, 0) << r.err;
        const std::string shown = publish({"show", path("out/_versionh")}).out;
        const size_t at = shown.find("Assembly-CSharp.so=");
        // Builds the published file name from show's NAME=MD5=LENGTH line: "Assembly-CSharp.so="
        // is 19 characters long and the MD5 after it 32. The entry for release v is at index v -
        // 1.
        assemblies.push_back("Assembly-CSharp.so_" + shown.substr(at + 19, 32));
    }
    // Release 3 is live and stays without being counted, --keep 1 adds release 2, and release 1
    // goes together with its assembly.
    const test::Run keep1 = publish({"prune", "--out", path("out"), "--keep", "1"});
    ASSERT_EQ(keep1.code, 0) << keep1.err;
    EXPECT_THAT(keep1.out, HasSubstr(assemblies[0] + "\n"));
    EXPECT_THAT(keep1.out, testing::EndsWith("_releases/1/\n"));
    EXPECT_EQ(test::list_dir(path("out/_releases")), (std::vector<std::string>{"2", "3"}));
    // The release before the live one is still there to go back to.
    const test::Run back = publish({"rollback", "--out", path("out"), "--to", "2", "--key", key});
    EXPECT_EQ(back.code, 0) << back.err;
    // No new release: release 2 again, under the envelope's next seq.
    EXPECT_THAT(back.out,
                testing::ContainsRegex("_versionh.sig seq 4: release 2 \\([0-9a-f]{12}\\)\n$"));
    // Release 1 was pruned, so there is nothing left to go back to, unlike release 2 just above.
    const test::Run gone = publish({"rollback", "--out", path("out"), "--to", "1", "--key", key});
    EXPECT_EQ(gone.code, 1);
    EXPECT_THAT(gone.err, HasSubstr("is not there"));

    // 0 keeps the live release alone: release 2.
    const test::Run keep0 = publish({"prune", "--out", path("out"), "--keep", "0"});
    ASSERT_EQ(keep0.code, 0) << keep0.err;
    EXPECT_EQ(test::list_dir(path("out/_releases")), std::vector<std::string>{"2"});
    EXPECT_FALSE(fs::exists(path("out/" + assemblies[2])));
    EXPECT_TRUE(fs::exists(path("out/" + assemblies[1])));
    // With one release left there is no other to patch from, yet both index files must still exist
    // and be empty.
    EXPECT_EQ(test::read_file(path("out/_patches")), "");
    EXPECT_EQ(test::read_file(path("out/_patches2")), "");
}

}  // namespace
}  // namespace dlaunch
