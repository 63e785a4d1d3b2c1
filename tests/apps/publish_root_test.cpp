// dlaunch-publish's root of trust, run as a program on temporary folders: init and rotate write
// versions that read back and chain as a device checks them, and refuse (writing nothing) a
// version that lacks a threshold, a second init, an existing version and a --sign file without
// a private key; k release keys sign a track envelope with k distinct signatures.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "apps/programs.h"
#include "support/test_env.h"
#include "util/ed25519.h"
#include "util/envelope_lines.h"
#include "util/track_envelope.h"
#include "util/trust_root.h"

namespace dlaunch {
namespace {

using ::testing::HasSubstr;

class PublishRoot : public test::TestEnv {
  protected:
    test::Run publish(std::vector<std::string> args) {
        args.insert(args.begin(), DLAUNCH_PUBLISH);
        return test::run_program(args, dir());
    }
    // A key pair: "NAME.pem", and its public key line as "NAME.pub".
    std::string key(const std::string& name) {
        const test::Run r = publish({"keygen", "--out", path(name + ".pem")});
        EXPECT_EQ(r.code, 0) << r.err;
        test::write_file(path(name + ".pub"), r.out);
        return path(name + ".pem");
    }
    std::string pub(const std::string& name) const { return path(name + ".pub"); }
    std::string folder() const { return path("content/android"); }
    TrustRoot root(uint64_t version) const {
        const std::string text =
            test::read_file(folder() + "/_root/" + std::to_string(version) + ".root");
        std::string why;
        auto r = TrustRoot::read(envelope_lines::bytes_of(text), why);
        EXPECT_TRUE(r) << why;
        return r.value_or(TrustRoot());
    }
};

TEST_F(PublishRoot, InitAndRotateWriteAChainADeviceFollows) {
    for (const char* k : {"ana", "ben", "cho", "dan", "rel", "rel2", "halt"}) key(k);
    test::Run init = publish({"root", "init", "--out", folder(), "--root-keys",
                              path("ana.pem") + "," + path("ben.pem") + "," + pub("cho"),
                              "--root-threshold", "2", "--release-keys", pub("rel"),
                              "--release-threshold", "1", "--halt-keys", pub("halt")});
    ASSERT_EQ(init.code, 0) << init.err;
    const TrustRoot first = root(1);
    EXPECT_EQ(first.self_check(), std::nullopt);
    EXPECT_EQ(first.signatures.size(), 2u);  // cho gave its public key only
    EXPECT_EQ(first.halt_keys.size(), 1u);
    const size_t at = init.out.find("trust_root=");
    ASSERT_NE(at, std::string::npos) << init.out;
    const std::string file = test::read_file(folder() + "/_root/1.root");
    EXPECT_EQ(*Ed25519::base64_decode(init.out.substr(at + 11, init.out.find('\n', at) - at - 11)),
              Bytes(file.begin(), file.end()));

    // Refused, nothing written: each names why.
    const struct {
        const char* name;
        std::vector<std::string> args;
        const char* why;
    } refused[] = {
        {"a second init",
         {"root", "init", "--out", folder(), "--root-keys", path("ana.pem"), "--root-threshold",
          "1", "--release-keys", pub("rel"), "--release-threshold", "1"},
         "holds one already"},
        {"one old root key",
         {"root", "rotate", "--out", folder(), "--release-keys", pub("rel2"), "--sign",
          path("ana.pem")},
         "1 valid signatures of root 1's keys"},
        {"old keys only, for new root keys",
         {"root", "rotate", "--out", folder(), "--root-keys", pub("cho") + "," + pub("dan"),
          "--sign", path("ana.pem"), path("ben.pem")},
         "0 valid signatures of its own root keys"},
        {"a threshold above the keys",
         {"root", "rotate", "--out", folder(), "--release-threshold", "2", "--sign",
          path("ana.pem"), path("ben.pem")},
         "release-threshold 2 is above its 1 release keys"},
        {"a public key to sign with",
         {"root", "rotate", "--out", folder(), "--sign", path("ana.pem"), pub("ben")},
         "holds no private key"},
    };
    for (const auto& row : refused) {
        SCOPED_TRACE(row.name);
        const test::Run r = publish(row.args);
        EXPECT_EQ(r.code, 1) << r.out;
        EXPECT_THAT(r.err, HasSubstr(row.why));
        EXPECT_FALSE(test::file_exists(folder() + "/_root/2.root"));
    }

    // The leaked release key replaced and a root key changed, by two old keys and two own.
    const test::Run rotate =
        publish({"root", "rotate", "--out", folder(), "--root-keys",
                 path("ana.pem") + "," + path("ben.pem") + "," + path("dan.pem"), "--release-keys",
                 pub("rel2"), "--sign", path("ana.pem"), path("ben.pem")});
    ASSERT_EQ(rotate.code, 0) << rotate.err;
    const TrustRoot second = root(2);
    EXPECT_EQ(TrustRoot::follows(first, second), std::nullopt);
    EXPECT_TRUE(TrustRoot::narrows(first, second));
    EXPECT_EQ(second.halt_keys, first.halt_keys);  // a role not given is kept
    const test::Run show = publish({"root", "show", folder()});
    EXPECT_EQ(show.code, 0) << show.err;
    EXPECT_THAT(show.out, HasSubstr("version 2\n"));
    EXPECT_THAT(show.out, HasSubstr("root-threshold 2 of 3\n"));
    EXPECT_THAT(show.out, HasSubstr("signatures 2\n"));
    EXPECT_EQ(publish({"show", folder() + "/_root/2.root"}).out,
              show.out.substr(show.out.find('\n') + 1));

    // The last halt key goes, signed by the new root keys alone now.
    const test::Run no_halt = publish({"root", "rotate", "--out", folder(), "--no-halt-keys",
                                       "--sign", path("ana.pem"), path("dan.pem")});
    ASSERT_EQ(no_halt.code, 0) << no_halt.err;
    EXPECT_TRUE(root(3).halt_keys.empty());
    EXPECT_EQ(TrustRoot::follows(second, root(3)), std::nullopt);
}

TEST_F(PublishRoot, SeveralKeysGiveAnEnvelopeAsManyDistinctSignatures) {
    const std::string a = key("a"), b = key("b");
    const std::string module = path("Assembly-CSharp.so");
    test::write_file(module, test::read_file(SAMPLE_ASSEMBLY));
    const test::Run r = publish({"--out", folder(), "--version-api", "1", "--game", "mygame",
                                 "--key", a, "--key", b, "--key", a, "--hotfix", module});
    ASSERT_EQ(r.code, 0) << r.err;
    std::string why;
    const auto e = TrackEnvelope::read(
        envelope_lines::bytes_of(test::read_file(folder() + "/_tracks/production.sig")), 4096, why);
    ASSERT_TRUE(e) << why;
    std::vector<Bytes> keys;
    for (const char* k : {"a", "b"})
        keys.push_back(*Ed25519::base64_decode(test::read_file(pub(k)).substr(0, 44)));
    EXPECT_EQ(e->signers_among(keys), 2u);
    EXPECT_EQ(e->keyed.size(), 2u);
}

}  // namespace
}  // namespace dlaunch
