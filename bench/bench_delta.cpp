// Delta updates of a 20 MB module (the sample's real assembly and 20 MB of module-like data):
// what an update transfers as a patch beside the whole container, for a data edit (4 KiB of its
// tables rewritten) and a code edit (a second build of the assembly with a few functions more);
// what the resynchronising writer costs in size beside the plain one; and how fast a device
// applies a patch (unscramble, patch, scramble), beside the decode every file gets anyway.
// Then raw patches (between the decoded modules, the container rebuilt on the device): their
// sizes beside `zstd --patch-from -19 --long` on the raw modules and beside the stream patch,
// for a rebuild, a string edit, a function added, a code edit, a module of 4,000 functions,
// libdlaunch.so between two commits (when ./run bench could build them) and the data edit; and
// how fast a device rebuilds a container from one.
#include <libdeflate.h>
#include <zstd.h>

#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "paired_bench.h"
#include "util/codec_error.h"
#include "util/eutil.h"
#include "util/gzip.h"
#include "util/gzip_resync.h"
#include "util/raw_patch.h"
#include "util/zpatch.h"

namespace {

using dlaunch::Bytes;
using dlaunch::Eutil;
namespace gzip = dlaunch::gzip;
namespace zpatch = dlaunch::zpatch;
namespace raw_patch = dlaunch::raw_patch;

constexpr size_t kModule = 20u << 20;

Bytes read_all(const char* path) {
    std::ifstream f(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), {});
}

// Tables a game module carries: ids, offsets, type codes, names from a small vocabulary.
void append_tables(Bytes& out, size_t n, uint64_t seed) {
    static const char* names[] = {"sword", "shield", "potion", "npc_guard", "map_01", "skill_fire",
                                  "quest", "boss",   "coin",   "lv",        "exp",    "drop_rate"};
    uint64_t x = seed;
    auto next = [&x] {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        return x;
    };
    uint32_t id = 1000;
    while (n > 0) {
        char rec[48];
        const uint64_t r = next();
        id += 1 + static_cast<uint32_t>(r % 3);
        const int len = std::snprintf(
            rec, sizeof rec, "%u\t%s\t%u\t%u\n", id, names[(r >> 8) % std::size(names)],
            static_cast<unsigned>((r >> 16) % 500), static_cast<unsigned>((r >> 32) % 100000));
        const size_t take = std::min(n, static_cast<size_t>(len));
        out.insert(out.end(), rec, rec + take);
        n -= take;
    }
}

Bytes module_of(const Bytes& code) {
    Bytes m = code;
    append_tables(m, kModule - code.size(), 0x2545F4914F6CDD1Dull);
    return m;
}

struct Data {
    Bytes v1, data_edit, code_edit;
    Bytes c1, c_data, c_code;  // resynchronising containers
    Bytes plain1;              // the plain writer's container of v1
    Bytes patch_data, patch_code;
    Bytes code1, code2, patch_code_alone, c_code1, c_code2;
    Bytes raw_data, raw_code;  // raw patches

    Data() {
        code1 = read_all(SAMPLE_ASSEMBLY);
        code2 = read_all(SAMPLE_EDITED);
        v1 = module_of(code1);
        code_edit = module_of(code2);
        data_edit = v1;
        Bytes fresh;
        append_tables(fresh, 4096, 77);
        std::memcpy(data_edit.data() + kModule / 2, fresh.data(), fresh.size());
        auto encode = [](const Bytes& b) {
            return Eutil::encrypt(gzip::compress_resynchronising(b));
        };
        c1 = encode(v1);
        c_data = encode(data_edit);
        c_code = encode(code_edit);
        plain1 = Eutil::byte_encode(v1);
        patch_data = zpatch::make_between_containers(c1, c_data);
        patch_code = zpatch::make_between_containers(c1, c_code);
        c_code1 = encode(code1);
        c_code2 = encode(code2);
        patch_code_alone = zpatch::make_between_containers(c_code1, c_code2);
        raw_data = raw_patch::make(c1, c_data).patch;
        raw_code = raw_patch::make(c1, c_code).patch;
    }
};

const Data& data() {
    static const Data d;
    return d;
}

// A device's patch application against the decode it does of every file it loads.
void BM_patch_apply(benchmark::State& state) {
    const Data& d = data();
    dlaunch::bench::paired(
        state, d.c_data.size(),
        [&] {
            benchmark::DoNotOptimize(
                zpatch::rebuild_container(d.c1, d.patch_data, d.c_data.size()));
        },
        [&] { benchmark::DoNotOptimize(Eutil::byte_decode(d.c_data)); });
}
DLAUNCH_PAIRED_BENCH(BM_patch_apply);

// A device's rebuild of a container from a raw patch, against the decode it does of every file:
// for the data edit nearly every piece is copied, for the code edit the pieces after the code's
// growth are copied and those it touched re-encoded.
void BM_raw_rebuild_data(benchmark::State& state) {
    const Data& d = data();
    dlaunch::bench::paired(
        state, d.c_data.size(),
        [&] { benchmark::DoNotOptimize(raw_patch::rebuild(d.c1, d.raw_data, d.data_edit.size())); },
        [&] { benchmark::DoNotOptimize(Eutil::byte_decode(d.c_data)); });
}
DLAUNCH_PAIRED_BENCH(BM_raw_rebuild_data);

void BM_raw_rebuild_code(benchmark::State& state) {
    const Data& d = data();
    dlaunch::bench::paired(
        state, d.c_code.size(),
        [&] { benchmark::DoNotOptimize(raw_patch::rebuild(d.c1, d.raw_code, d.code_edit.size())); },
        [&] { benchmark::DoNotOptimize(Eutil::byte_decode(d.c_code)); });
}
DLAUNCH_PAIRED_BENCH(BM_raw_rebuild_code);

// The publisher's writer against the plain one (libdeflate at the container's level).
void BM_resync_write(benchmark::State& state) {
    const Data& d = data();
    dlaunch::bench::paired(
        state, d.v1.size(), [&] { benchmark::DoNotOptimize(gzip::compress_resynchronising(d.v1)); },
        [&] { benchmark::DoNotOptimize(gzip::compress(d.v1)); });
}
DLAUNCH_PAIRED_BENCH(BM_resync_write)->MinTime(0.05)->Repetitions(3);

// `zstd --patch-from -19 --long` between two raw modules, run as the command; nothing when the
// command is not there.
std::optional<size_t> zstd_command(const Bytes& from, const Bytes& to) {
    namespace fs = std::filesystem;
    const fs::path dir = fs::temp_directory_path() / ("bench_delta." + std::to_string(getpid()));
    fs::create_directories(dir);
    auto put = [&dir](const char* name, const Bytes& b) {
        std::ofstream(dir / name, std::ios::binary)
            .write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
    };
    put("from", from);
    put("to", to);
    const std::string cmd = "zstd -q -f -19 --long --single-thread --patch-from='" +
                            (dir / "from").string() + "' '" + (dir / "to").string() + "' -o '" +
                            (dir / "patch").string() + "' 2>/dev/null";
    std::optional<size_t> size;
    if (std::system(cmd.c_str()) == 0) size = fs::file_size(dir / "patch");
    fs::remove_all(dir);
    return size;
}

// A row of the raw patch table: the two raw modules, encoded as the publisher encodes them.
bool raw_row(const char* what, const Bytes& from, const Bytes& to) {
    auto encode = [](const Bytes& b) { return Eutil::encrypt(gzip::compress_resynchronising(b)); };
    const Bytes c_from = encode(from), c_to = encode(to);
    const std::optional<size_t> cli = zstd_command(from, to);
    const size_t anchor = cli ? *cli : zpatch::make(from, to).size();
    const size_t stream = zpatch::make_between_containers(c_from, c_to).size();
    std::string raw = "-";
    bool met = false;
    try {
        const size_t n = raw_patch::make(c_from, c_to).patch.size();
        raw = std::to_string(n);
        met = n <= 2 * anchor + 512;
    } catch (const dlaunch::CodecError& e) {
        raw = std::string("none: ") + e.what();
    }
    std::printf("%-46s %10zu%s %10zu %10s %10zu  %s\n", what, anchor, cli ? " " : "*", stream,
                raw.c_str(), c_to.size(), met ? "ok" : "MISSED");
    return met;
}

void print_raw_patches() {
    const Data& d = data();
    std::printf(
        "\nraw patches (bytes): beside zstd --patch-from -19 --long on the raw modules "
        "(* the library's equivalent: no zstd command) and the stream patch of today;"
        "\ngoal: at most 2x the zstd patch + 512 B\n");
    std::printf("%-46s %11s %10s %10s %10s  %s\n", "update", "zstd raw", "stream", "raw patch",
                "whole", "goal");
    raw_row("sample assembly rebuilt, no source change", d.code1, read_all(SAMPLE_REBUILT));
    raw_row("sample assembly, a string edited (same length)", d.code1,
            read_all(SAMPLE_STRING_SAME));
    raw_row("sample assembly, a string made longer", d.code1, read_all(SAMPLE_STRING_LONGER));
    raw_row("sample assembly, functions added", d.code1, d.code2);
    raw_row("sample game release 2 (a code edit, the demo's)", d.code1, read_all(SAMPLE_RELEASE2));
    raw_row("4,000 functions, 3 changed and 1 added", read_all(FUNCTIONS_1), read_all(FUNCTIONS_2));
    const std::string a = std::string(HISTORY_DIR) + "/libdlaunch-ea0ac597.so";
    const std::string b = std::string(HISTORY_DIR) + "/libdlaunch-6d458917.so";
    if (std::filesystem::exists(a) && std::filesystem::exists(b))
        raw_row("libdlaunch.so (Release) ea0ac597 to 6d458917", read_all(a.c_str()),
                read_all(b.c_str()));
    else
        std::printf("%-46s skipped: no %s (./run bench builds it from the git history)\n",
                    "libdlaunch.so ea0ac597 to 6d458917",
                    std::filesystem::exists(a) ? b.c_str() : a.c_str());
    raw_row("20 MB module, data edit (4 KiB of tables)", d.v1, d.data_edit);
    raw_row("20 MB module, code edit (assembly rebuilt)", d.v1, d.code_edit);
    // Raw patches need no other container: the device rebuilds exactly what the writer of today
    // writes.
    std::printf("container of the 20 MB module: %zu bytes, as today's writer makes it (+0.00%%)\n",
                d.c1.size());
}

void print_sizes() {
    const Data& d = data();
    auto share = [](size_t a, size_t b) {
        return 100.0 * static_cast<double>(a) / static_cast<double>(b);
    };
    std::printf("module %zu bytes: plain container %zu, resynchronising %zu (%+.2f%%)\n",
                d.v1.size(), d.plain1.size(), d.c1.size(),
                share(d.c1.size(), d.plain1.size()) - 100);
    std::printf("sample assembly alone: plain %zu, resynchronising %zu (%+.2f%%)\n",
                Eutil::byte_encode(d.code1).size(), d.c_code1.size(),
                share(d.c_code1.size(), Eutil::byte_encode(d.code1).size()) - 100);
    std::printf("%-44s %10s %10s %8s  %s\n", "update", "patch", "whole", "share", "goal");
    const double data_share = share(d.patch_data.size(), d.c_data.size());
    std::printf("%-44s %10zu %10zu %7.2f%%  < 10%% %s\n", "data edit (4 KiB of tables rewritten)",
                d.patch_data.size(), d.c_data.size(), data_share,
                data_share < 10 ? "ok" : "MISSED");
    std::printf("%-44s %10zu %10zu %7.2f%%  -\n", "code edit (assembly rebuilt, 3 functions more)",
                d.patch_code.size(), d.c_code.size(), share(d.patch_code.size(), d.c_code.size()));
    std::printf("%-44s %10zu %10zu %7.2f%%  -\n", "  the same code edit, the assembly alone",
                d.patch_code_alone.size(), d.c_code2.size(),
                share(d.patch_code_alone.size(), d.c_code2.size()));
    print_raw_patches();
}

}  // namespace

int main(int argc, char** argv) {
    static const dlaunch::bench::Row rows[] = {
        {"patch application", "BM_patch_apply", "byte_decode", 0, 200},
        {"raw rebuild, data edit", "BM_raw_rebuild_data", "byte_decode", 0, 0},
        {"raw rebuild, code edit", "BM_raw_rebuild_code", "byte_decode", 0, 0},
        {"resynchronising writer", "BM_resync_write", "plain gzip", 0},
    };
    return dlaunch::bench::run(argc, argv, rows, "delta", print_sizes);
}
