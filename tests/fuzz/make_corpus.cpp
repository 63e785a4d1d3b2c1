// fuzz_corpus OUT: writes the seed inputs of every fuzz target, OUT/<target>/<seed>, made with
// the system's own writers (the manifest, the container, the asset archive, the PNG encoder,
// the built-in launch scene) and libzip, so the seeds follow the formats as they change.
#include <zip.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "boot/eversion_hybrid.h"
#include "boot/launch_scene.h"
#include "engine/asset_archive.h"
#include "engine/http_resume.h"
#include "engine/image_conversion.h"
#include "engine/texture.h"
#include "util/byte_array.h"
#include "util/eutil.h"
#include "util/gzip_resync.h"
#include "util/patch_index.h"
#include "util/raw_patch.h"
#include "util/release_digests.h"
#include "util/release_envelope.h"
#include "util/track_envelope.h"
#include "util/trust_root.h"
#include "util/zpatch.h"

namespace fs = std::filesystem;
using dlaunch::Bytes;

namespace {

// main sets this from argv[1] before the first generator runs; seed() and zips() build their paths
// from it.
fs::path g_out;

// Writes OUT/target/name, making the folder on first use. A seed of the same name from an earlier
// run is replaced, but a seed that has since been renamed or dropped stays on disk until someone
// deletes it.
void seed(const std::string& target, const std::string& name, const Bytes& bytes) {
    const fs::path dir = g_out / target;
    fs::create_directories(dir);
    std::ofstream out(dir / name, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    // A stream that failed to open ignores the write and stays failed, so this one test covers the
    // open as well as the write.
    if (!out) throw std::runtime_error("cannot write " + (dir / name).string());
}

// Copies by the string's length, not up to a terminator, so a text with a zero byte in it, such as
// release_digests/none, arrives whole.
void seed(const std::string& target, const std::string& name, const std::string& text) {
    seed(target, name, Bytes(text.begin(), text.end()));
}

// Cuts what getBytes() returns to getLength(), so nothing beyond the written length can get into a
// seed.
Bytes payload_of(dlaunch::ByteArray& ba) {
    const Bytes all = ba.getBytes();
    return Bytes(all.begin(), all.begin() + ba.getLength());
}

// The manifest seeds carry a leading byte that tells their two forms apart: 0 before the encoded
// container, 1 before the plain payload.
Bytes with_prefix(uint8_t first, const Bytes& rest) {
    Bytes b{first};
    b.insert(b.end(), rest.begin(), rest.end());
    return b;
}

void manifests() {
    dlaunch::Eversion_hybrid m;
    m.version_api = "v1.2.0";
    m.add_aot("sample_game_metadata.so", "0123456789abcdef0123456789abcdef", 4096);
    m.add_hotfix("Assembly-CSharp.so", "fedcba9876543210fedcba9876543210", 65536);
    dlaunch::ByteArray ba(0);
    m.write(ba);
    const Bytes payload = payload_of(ba);
    seed("manifest", "encoded", with_prefix(0, dlaunch::Eutil::byte_encode(payload)));
    seed("manifest", "payload", with_prefix(1, payload));
    // Written with neither a version nor entries set, so the payload holds just what a default
    // manifest writes.
    dlaunch::Eversion_hybrid empty;
    dlaunch::ByteArray eb(0);
    empty.write(eb);
    seed("manifest", "empty", with_prefix(1, payload_of(eb)));
}

void containers() {
    const std::string text = "the container of a short text";
    seed("container", "text", dlaunch::Eutil::byte_encode(Bytes(text.begin(), text.end())));
    seed("container", "empty", dlaunch::Eutil::byte_encode(Bytes{}));
    Bytes many(3000);
    // 251 is prime, so the pattern runs through all values 0 to 250 before it repeats: i = 36
    // gives 252 % 251 = 1. The 3000 bytes hold 11 full rounds and 239 bytes more.
    for (size_t i = 0; i < many.size(); ++i) many[i] = static_cast<uint8_t>(i * 7 % 251);
    seed("container", "bytes", dlaunch::Eutil::byte_encode(many));
}

void byte_arrays() {
    dlaunch::ByteArray ba(0);
    // One value of each of five kinds, picked to show mistakes: text outside ASCII, a negative
    // long, a double that binary holds exactly, and 300 (0x012C), whose two bytes differ and so
    // reveal the byte order.
    ba.writeInt(7);
    ba.writeUTF("名字");
    ba.writeLong(-2);
    ba.writeDouble(0.5);
    ba.writeShort(300);
    const Bytes content = payload_of(ba);
    // Reads of each kind, a move of the cursor, the other byte order, writes, removals.
    const Bytes script = {2, 5, 3, 4, 1, 8, 0, 9, 2, 10, 5, 11, 3, 12, 1, 2, 13, 0, 1, 4, 15, 6, 4};
    // The layout is the script's length in one byte, the script, then the content. Here the first
    // byte is 23 and the content starts at offset 24. A script longer than 255 bytes would not fit
    // this header.
    Bytes input{static_cast<uint8_t>(script.size())};
    input.insert(input.end(), script.begin(), script.end());
    input.insert(input.end(), content.begin(), content.end());
    seed("byte_array", "reads", input);
}

Bytes png(int w, int h) {
    auto t = dlaunch::engine::Texture::create(w, h);
    return dlaunch::engine::ImageConversion::encode_to_png(*t);
}

void pictures() {
    seed("texture", "red",
         dlaunch::engine::ImageConversion::encode_to_png(*dlaunch::engine::Texture::plain_red()));
    seed("texture", "clear_3x2", png(3, 2));
    using dlaunch::engine::AssetKind;
    const std::string tip = "少侠请稍候";
    // One entry of each asset kind, so a single seed reaches the texture, text and bytes cases.
    seed("asset_archive", "three",
         dlaunch::engine::AssetArchive::write(
             {{"logo.png", AssetKind::texture, png(2, 2)},
              {"tip.txt", AssetKind::text, Bytes(tip.begin(), tip.end())},
              {"raw", AssetKind::bytes, Bytes{1, 2, 3}}}));
    seed("asset_archive", "padded", dlaunch::engine::AssetArchive::write({}, 16));
}

void scenes() {
    const auto b = dlaunch::LaunchScene::builtin_file("launch.scene.json");
    // An empty result counts as a missing scene. Throwing here ends the run with an error instead
    // of leaving an empty seed behind.
    if (b.empty()) throw std::runtime_error("the built-in launch scene is missing");
    seed("scene_file", "launch", Bytes(b.begin(), b.end()));
    seed("scene_file", "small",
         std::string(R"({"objects": [{"name": "canvas", "rect": {"size_delta": [720, 1280]},)"
                     R"( "children": [{"name": "label", "components": [{"type": "UiText",)"
                     R"( "text": "hello"}]}]}]})"));
}

void properties() {
    // Packs the awkward line forms into one seed: a byte order mark before a comment, a blank
    // line, a CRLF ending, a value that itself contains '=', a line starting with '!', an empty
    // key and an empty value.
    seed("properties", "lines",
         std::string("\xEF\xBB\xBF# a comment\nsd_api=http://127.0.0.1/\n\nlog=1\r\nname=a=b\n"
                     "!skipped\n=novalue\nkey=\n"));
    // Keys that resemble others without matching them: manifset_key swaps two letters, and CA_FILE
    // is in upper case.
    seed("properties", "near_misses",
         std::string("manifset_key=KEY\nfsp=30\nmanifest_url=http://a/\nCA_FILE=ca.pem\n"));
}

void answers() {
    nlohmann::json data = {{"rpath_new", "http://127.0.0.1:8080/android/"},
                           {"img_splash", "splash.png"},
                           {"img_logo", "logo.png"},
                           {"verify", "1"}};
    seed("remote_answer", "full", nlohmann::json{{"code", 0}, {"data", data}}.dump());
    // The last two seeds vary the shape of "data": an object with no members, then an array where
    // the full answer has an object. Both also leave out "code".
    seed("remote_answer", "empty_data", std::string(R"({"data":{}})"));
    seed("remote_answer", "not_object", std::string(R"({"data":[1,2]})"));
}

void envelopes() {
    const std::string sha(64, 'a');
    // Filler of fixed length: 64 bytes of 7, not the result of signing anything. The seeds in this
    // function therefore give the layout of signed files, not signatures that match a key.
    const Bytes signature(64, 7);
    seed("release_envelope", "first",
         dlaunch::ReleaseEnvelope::write(
             dlaunch::ReleaseEnvelope::lines_to_sign(1, 1893553445, sha), signature));
    // The upper end of the sequence range. It is taken from max_seq, so the seed moves along if
    // the limit changes.
    seed("release_envelope", "last",
         dlaunch::ReleaseEnvelope::write(
             dlaunch::ReleaseEnvelope::lines_to_sign(dlaunch::ReleaseEnvelope::max_seq,
                                                     253402300799, std::string(64, 'f')),
             signature));

    dlaunch::TrackEnvelope staged;
    staged.game = "mygame";
    staged.pf = "android";
    staged.target = "aarch64";
    staged.track = "production";
    staged.seq = 41;
    staged.expires = 1801440000;
    staged.release = {7, sha};
    staged.rollout = 2500;
    staged.base = dlaunch::TrackEnvelope::Pointer{6, std::string(64, 'b')};
    staged.extensions = {{"digests", sha}};
    // A further signature line that names its key: 43 letters and one '=' make 44 base64
    // characters, the length of a 32-byte key. It is appended after the text that write() returns,
    // so that file carries both signature forms.
    const std::string keyed =
        "sig " + std::string(43, 'A') + "= " + dlaunch::Eutil::base64_bytes(signature) + "\n";
    seed("track_envelope", "staged",
         dlaunch::TrackEnvelope::write(staged.lines_to_sign(), signature) + keyed);
    // The same track with its optional parts gone: no base, no extensions, full rollout.
    // lines_to_sign() has to be called after these changes, since it gives the text of the fields
    // as they stand.
    dlaunch::TrackEnvelope full = staged;
    full.rollout = dlaunch::TrackEnvelope::full_rollout;
    full.base.reset();
    full.extensions.clear();
    seed("track_envelope", "full", dlaunch::TrackEnvelope::write(full.lines_to_sign(), signature));

    dlaunch::TrustRoot root;
    root.version = 2;
    root.expires = 1830297600;
    root.root_threshold = 2;
    // Makes six distinct keys, each 32 bytes of its own number: 1 to 3 become root keys, 4 and 5
    // release keys, and 6 the halt key.
    for (uint8_t i = 1; i <= 6; ++i) {
        dlaunch::Bytes k(32, i);
        (i <= 3 ? root.root_keys : i <= 5 ? root.release_keys : root.halt_keys).push_back(k);
    }
    root.release_threshold = 2;
    // Signed under root keys 1 and 2, which makes up the root threshold of 2, and under a key of
    // nines that is in none of the root's lists.
    seed("trust_root", "rotated",
         dlaunch::TrustRoot::write(root.lines_to_sign(), {{root.root_keys[0], signature},
                                                          {root.root_keys[1], signature},
                                                          {dlaunch::Bytes(32, 9), signature}}));
    root.halt_keys.clear();
    // With one release key left, the threshold has to drop to 1 as well; two signatures could not
    // come from a single key.
    root.release_keys.resize(1);
    root.release_threshold = 1;
    seed("trust_root", "first",
         dlaunch::TrustRoot::write(root.lines_to_sign(), {{root.root_keys[2], signature}}));
}

void retry_afters() {
    seed("retry_after", "delta", "120");
    // This and the next two seeds give the same instant in the three date forms HTTP knows. The
    // asctime form pads a one-digit day with a second space, which must stay.
    seed("retry_after", "imf", "Sun, 06 Nov 1994 08:49:37 GMT");
    seed("retry_after", "rfc850", "Sunday, 06-Nov-94 08:49:37 GMT");
    seed("retry_after", "asctime", "Sun Nov  6 08:49:37 1994");
    // An address rather than a delay, with a user part, capitals in the host, a port and a query.
    seed("retry_after", "address", "https://user@Cdn.Example.com:8443/android/a.so_1?t=5");
}

void zips() {
    // libzip writes to a path here, so the archive is built in a temporary file and read back.
    // Nothing in this function creates g_out: it exists because earlier generators have already
    // written seeds, so zips() must not be moved to the front of main.
    const fs::path tmp = g_out / "package.zip.tmp";
    int code = 0;
    zip_t* za = zip_open(tmp.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
    if (!za) throw std::runtime_error("zip_open " + tmp.string() + ": " + std::to_string(code));
    // zip_source_buffer keeps a pointer to the data and libzip reads it as late as zip_close, so
    // the strings must outlive the archive. The final argument 0 leaves their memory with the
    // strings.
    static const std::string a = "a packaged text", b(2000, 'b');
    zip_source_t* sa = zip_source_buffer(za, a.data(), a.size(), 0);
    zip_source_t* sb = zip_source_buffer(za, b.data(), b.size(), 0);
    // fuzz_zip_package.cpp asks for these two member names literally; a name changed here has to
    // change there too.
    const zip_int64_t ia = sa ? zip_file_add(za, "assets/a.txt", sa, ZIP_FL_ENC_UTF_8) : -1;
    const zip_int64_t ib = sb ? zip_file_add(za, "assets/b.bin", sb, ZIP_FL_ENC_UTF_8) : -1;
    // a.txt is stored as it is while b.bin keeps the default compression, so both ways of reading
    // a member are covered. The tests stop at the first failure, and a failed zip_close leaves the
    // archive open, so za is still valid for zip_strerror.
    if (ia < 0 || ib < 0 || zip_set_file_compression(za, ia, ZIP_CM_STORE, 0) != 0 ||
        zip_close(za) != 0)
        throw std::runtime_error(std::string("zip: ") + zip_strerror(za));
    std::ifstream in(tmp, std::ios::binary);
    const Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    fs::remove(tmp);
    seed("zip_package", "two_members", bytes);
}

// Answers to a resumed request (status, from, Content-Range, ETag, Last-Modified, If-Range sent),
// each followed by a partial file the transport writes.
void resumes() {
    const std::string etag = "\"65a0-2000000\"", date = "Tue, 01 Dec 2026 10:00:00 GMT";
    const std::string kept = dlaunch::engine::http_resume::head(etag) + "first bytes";
    // Each entry is six lines in a fixed order. A header that is absent still takes its empty
    // line; without it the later values would move up into the wrong place.
    const struct {
        const char* name;
        std::string lines;
    } answers[] = {
        {"the_rest", "206\n600\nbytes 600-999/1000\n" + etag + "\n" + date + "\n" + etag + "\n"},
        {"open_ended", "206\n600\nbytes 600-799/*\n" + etag + "\n\n" + etag + "\n"},
        {"by_date", "206\n600\nbytes 600-999/1000\nW/\"weak\"\n" + date + "\n" + date + "\n"},
        {"the_whole", "200\n600\n\n\"other\"\n\n" + etag + "\n"},
        {"past_the_end", "416\n600\nbytes */500\n\n\n" + etag + "\n"},
        {"tail_for_whole", "206\n0\nbytes 500-999/1000\n" + etag + "\n\n\n"},
    };
    for (const auto& a : answers) seed("resume", a.name, a.lines + kept);
}

// The patch index as the publisher writes it, and patches as it makes them, each after the
// lengths of its result and base (fuzz_patch.cpp).
void patches() {
    const std::string a(32, 'a'), b(32, 'b'), c(32, 'c');
    seed("patch_index", "two_lines",
         dlaunch::PatchIndex::write(
             {{"Assembly-CSharp.so", a, b, c, 1234}, {"sample_game_metadata.so", b, c, a, 7}}));
    seed("patch_index", "empty", std::string());
    Bytes from(3000);
    for (size_t i = 0; i < from.size(); ++i) from[i] = static_cast<uint8_t>(i * 13 % 251);
    Bytes to = from;
    // Flips the lowest bit of one byte in the middle (173 becomes 172). With the 100 bytes copied
    // from the start of the base, the result is 3100 bytes long and differs by a small edit and a
    // repeat.
    to[1500] ^= 1;
    to.insert(to.end(), from.begin(), from.begin() + 100);
    // Puts the result's length in four bytes and the base's in two, lowest byte first, then the
    // base and the patch. For "edit" the header is 1C 0C 00 00 (3100) and B8 0B (3000). A base of
    // 65536 bytes or more would not fit.
    const auto input = [](const Bytes& base, const Bytes& result) {
        const Bytes patch = dlaunch::zpatch::make(base, result);
        const size_t n = result.size(), m = base.size();
        Bytes in = {static_cast<uint8_t>(n),       static_cast<uint8_t>(n >> 8),
                    static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 24),
                    static_cast<uint8_t>(m),       static_cast<uint8_t>(m >> 8)};
        in.insert(in.end(), base.begin(), base.end());
        in.insert(in.end(), patch.begin(), patch.end());
        return in;
    };
    seed("patch", "edit", input(from, to));
    seed("patch", "from_empty", input({}, to));
    seed("patch", "to_empty", input(from, {}));

    // The raw index and raw patches, the base as a module and as its container
    // (fuzz_raw_patch.cpp).
    const std::string encoder = dlaunch::gzip::resync_encoder();
    seed("raw_patch_index", "two_lines",
         dlaunch::RawPatchIndex::write({{{"Assembly-CSharp.so", a, b, c, 1234}, 56789, encoder},
                                        {{"sample_game_metadata.so", b, c, a, 7}, 0, "e.1"}}));
    seed("raw_patch_index", "empty", std::string());
    // The patch is made between the two containers in either case; as_container decides whether
    // the input carries the old container or the plain module as its base. The result's length is
    // that of the module, while the base's length is that of the form carried, which must fit in
    // two bytes.
    const auto raw_input = [](const Bytes& base, const Bytes& result, bool as_container) {
        const auto container = [](const Bytes& m) {
            return dlaunch::Eutil::encrypt(dlaunch::gzip::compress_resynchronising(m));
        };
        const Bytes old = container(base);
        const Bytes patch = dlaunch::raw_patch::make(old, container(result)).patch;
        const Bytes& b = as_container ? old : base;
        const size_t n = result.size(), m = b.size();
        Bytes in = {static_cast<uint8_t>(n),           static_cast<uint8_t>(n >> 8),
                    static_cast<uint8_t>(n >> 16),     static_cast<uint8_t>(n >> 24),
                    static_cast<uint8_t>(m),           static_cast<uint8_t>(m >> 8),
                    static_cast<uint8_t>(as_container)};
        in.insert(in.end(), b.begin(), b.end());
        in.insert(in.end(), patch.begin(), patch.end());
        return in;
    };
    seed("raw_patch", "edit", raw_input(from, to, false));
    seed("raw_patch", "edit_container", raw_input(from, to, true));
    seed("raw_patch", "from_empty", raw_input({}, to, false));
    seed("raw_patch", "to_empty", raw_input(from, {}, true));
}

// Digest files as the publisher writes them, after the byte that picks the fuzz target's
// manifest (fuzz_release_digests.cpp: none, the first entry, both).
void digests() {
    const std::string a(32, 'a'), b(32, 'B');
    const dlaunch::ReleaseDigests::Entry two[] = {{"sample_game_metadata.so", a, 1234},
                                                  {"Assembly-CSharp.so", b, 7}};
    const std::string sha[] = {std::string(64, '1'), std::string(64, 'f')};
    // Built by count, because a literal "\0" would convert to an empty string and the seed would
    // lose its one byte.
    seed("release_digests", "none", std::string(1, '\0'));
    seed("release_digests", "one", "\1" + dlaunch::ReleaseDigests::write(std::span(two, 1), sha));
    seed("release_digests", "two", "\2" + dlaunch::ReleaseDigests::write(two, sha));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: fuzz_corpus OUT\n";
        return 2;
    }
    g_out = argv[1];
    // The first failure ends the run with status 1, and the seeds written up to then stay in
    // place. A wrong argument count gives 2 instead.
    try {
        manifests();
        containers();
        byte_arrays();
        pictures();
        scenes();
        properties();
        answers();
        envelopes();
        zips();
        resumes();
        patches();
        retry_afters();
        digests();
    } catch (const std::exception& e) {
        std::cerr << "fuzz_corpus: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
