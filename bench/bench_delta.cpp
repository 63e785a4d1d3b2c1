// Delta updates of a 20 MB module (the sample's real assembly and 20 MB of module-like data):
// what an update transfers as a patch beside the whole container, for a data edit (4 KiB of its
// tables rewritten) and a code edit (a second build of the assembly with a few functions more);
// what the resynchronising writer costs in size beside the plain one; and how fast a device
// applies a patch (unscramble, patch, scramble), beside the decode every file gets anyway.
#include <libdeflate.h>
#include <zstd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "paired_bench.h"
#include "util/eutil.h"
#include "util/gzip.h"
#include "util/gzip_resync.h"
#include "util/zpatch.h"

namespace {

using dlaunch::Bytes;
using dlaunch::Eutil;
namespace gzip = dlaunch::gzip;
namespace zpatch = dlaunch::zpatch;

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

// The publisher's writer against the plain one (libdeflate at the container's level).
void BM_resync_write(benchmark::State& state) {
    const Data& d = data();
    dlaunch::bench::paired(
        state, d.v1.size(), [&] { benchmark::DoNotOptimize(gzip::compress_resynchronising(d.v1)); },
        [&] { benchmark::DoNotOptimize(gzip::compress(d.v1)); });
}
DLAUNCH_PAIRED_BENCH(BM_resync_write)->MinTime(0.05)->Repetitions(3);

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
}

}  // namespace

int main(int argc, char** argv) {
    static const dlaunch::bench::Row rows[] = {
        {"patch application", "BM_patch_apply", "byte_decode", 0, 200},
        {"resynchronising writer", "BM_resync_write", "plain gzip", 0},
    };
    return dlaunch::bench::run(argc, argv, rows, "delta", print_sizes);
}
