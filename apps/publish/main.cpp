// dlaunch-publish: turns built game modules into a content folder, shows a published manifest,
// packs an asset archive, or makes a signing key.
// Exit codes: 0 done, 1 failure (message on stderr), 2 bad command line.
#include <signal.h>

#include <iostream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/crypto.h>

#include "common/command_line.h"
#include "engine/console.h"
#include "engine/elf_image.h"
#include "publish/archive.h"
#include "publish/health.h"
#include "publish/publish.h"
#include "publish/releases.h"
#include "publish/signing.h"
#include "publish/tracks.h"
#include "publish/watch.h"
#include "util/track_envelope.h"

namespace {

constexpr const char* kUsage =
    "usage: dlaunch-publish --out DIR --version-api TEXT [--key FILE [--seq N] [--expires-in "
    "DAYS]]\n"
    "                       [--patch-depth N] [--target MACHINE | --no-check]\n"
    "                       [--aot FILE...] --hotfix FILE...\n"
    "       (with --key: [--game NAME] [--track NAME] [--rollout PERCENT])\n"
    "       dlaunch-publish releases --out DIR\n"
    "       dlaunch-publish rollout --out DIR --key FILE [--track NAME] --to PERCENT\n"
    "       dlaunch-publish halt --out DIR --key FILE [--track NAME]\n"
    "       dlaunch-publish promote --out DIR --key FILE --from TRACK --to TRACK\n"
    "                       [--rollout PERCENT] [--candidate]\n"
    "       dlaunch-publish rollback --out DIR --to R --key FILE [--track NAME] [--expires-in "
    "DAYS]\n"
    "       dlaunch-publish resign --out DIR --key FILE [--expires-in DAYS]\n"
    "       dlaunch-publish prune --out DIR --keep N\n"
    "       dlaunch-publish health --reports FILE --out DIR [--track NAME] [--since HOURS]\n"
    "                       [--json]\n"
    "       dlaunch-publish watch --reports FILE --out DIR --key FILE [--track NAME]\n"
    "                       [--max-ratio X] [--min-rate X] [--min-starts N] [--every SECONDS]\n"
    "       dlaunch-publish show FILE\n"
    "       dlaunch-publish archive --out FILE [--scramble] NAME=FILE...\n"
    "       dlaunch-publish keygen --out FILE\n"
    "\n"
    "  --out DIR           the content folder (created when missing), e.g. ROOT/android\n"
    "  --version-api TEXT  the version text of this content\n"
    "  --key FILE          sign the release with this private key (from keygen)\n"
    "  --seq N             the release's seq (default: one past the highest in DIR)\n"
    "  --expires-in DAYS   the release envelope expires DAYS from now (default 30)\n"
    "  --target MACHINE    the machine the launchers run on (default: this one; the list is\n"
    "                      below)\n"
    "  --patch-depth N     patches from the modules of the N newest releases, the live one\n"
    "                      counted (default 2: it and the one before; 0: none; a folder\n"
    "                      without releases: the live manifest's)\n"
    "  --no-check          publish the modules without checking that they load there\n"
    "  --aot FILE...       supplementary metadata modules, loaded first, in this order\n"
    "  --hotfix FILE...    game assemblies, loaded in this order\n"
    "\n"
    "Each module must be an ELF shared object of the target's class and machine, and each\n"
    "assembly must export the module descriptor (DLAUNCH_ASSEMBLY); nothing is written when one\n"
    "is not.\n"
    "\n"
    "show prints the listing of a published manifest (_versionh): the version text, then each\n"
    "module as name=md5=length, then the SHA-256 of the file.\n"
    "\n"
    "archive packs each FILE as the asset NAME (.png/.jpg/.jpeg a texture, .txt a text, any\n"
    "other file bytes) and prints name=kind=bytes per asset; --scramble XORs the first 64 bytes\n"
    "with the build's key, as the game's E_api.ab_mm_load expects.\n"
    "\n"
    "A signed publish is a release: _versionh.sig is its envelope (seq, expiry, SHA-256 of\n"
    "_versionh, signature) and _releases/SEQ/ keeps a copy. releases lists them; rollback\n"
    "makes release SEQ live again under the next seq; resign renews the live release's\n"
    "expiry under the next seq; prune keeps the live release and the N newest others (0: none)\n"
    "and deletes the module files, patches and history that no kept release needs; show\n"
    "prints a _versionh listing or an envelope's fields.\n"
    "\n"
    "A module whose name the recent releases list under another digest gets a patch from each\n"
    "such file, NAME_FROM_TO.zpatch, listed in _patches, and a raw patch of the decoded\n"
    "modules, NAME_FROM_TO.rpatch, listed in _patches2, where a device's rebuild gives the\n"
    "container byte for byte, each unless it is over 60% of the whole file; a line per patch\n"
    "says what it saves. _patches and _patches2 are written with each publish, empty when\n"
    "there is no patch.\n"
    "\n"
    "health prints the start reports' figures (dlaunch-serve --reports FILE) per release of the\n"
    "track's pointer and per earlier release seen, and per build: installs, starts, how they\n"
    "ended, the failed-start rate with its 95% interval, the unknown-end rate and the median\n"
    "boot time; --since counts back HOURS from now on the collector's receive time.\n"
    "\n"
    "watch halts the track's staged rollout by itself (and never widens it): every SECONDS\n"
    "(default 60) it counts the candidate's and the base's starts since the candidate became\n"
    "the candidate, and halts when the candidate has at least N starts (default 200) and the\n"
    "low end of its failed-start rate's 95% interval is above both X of --min-rate (default\n"
    "0.01) and X of --max-ratio (default 2) times the base's rate. Unknown ends never count as\n"
    "failed. A line per check on stdout; exit 0 after its halt, 130 on SIGINT, 143 on SIGTERM.\n"
    "\n"
    "keygen writes a new Ed25519 private key (PEM, mode 0600; an existing file is kept) and\n"
    "prints the public key as base64: the launcher's manifest_key setting.\n";

std::string usage() {
    return std::string(kUsage) + "\nMachines for --target: " + dlaunch::engine::elf_target_names() +
           " (this one: " + dlaunch::engine::host_elf_target().name + ").\n";
}

namespace cl = dlaunch::command_line;
using Args = cl::Args;

// Library records that are not warnings or errors are for the launcher's log, not for this tool.
class QuietSink final : public dlaunch::engine::ConsoleSink {
  public:
    void write(dlaunch::engine::LogKind kind, std::string_view text, std::string_view) override {
        if (kind == dlaunch::engine::LogKind::info) return;
        std::cerr << "dlaunch-publish: " << text << '\n';
    }
};

int keygen(Args& args) {
    std::optional<std::string> out;
    while (!args.done()) {
        const std::string flag = args.next();
        if (flag == "--out")
            args.value_once(flag, out);
        else
            cl::unknown(flag, "keygen: ");
    }
    const std::string& file = cl::required(out, "--out", "keygen: ");
    dlaunch::publish::Pkey key = dlaunch::publish::generate_key();
    std::string pem = dlaunch::publish::private_key_pem(key.get());
    try {
        dlaunch::publish::write_private_file(file, pem);
    } catch (...) {
        OPENSSL_cleanse(pem.data(), pem.size());
        throw;
    }
    OPENSSL_cleanse(pem.data(), pem.size());
    std::cout << dlaunch::publish::public_key_base64(key.get()) << '\n';
    return 0;
}

int archive(Args& args) {
    dlaunch::publish::ArchiveOptions o;
    std::optional<std::string> out;
    while (!args.done()) {
        const std::string arg = args.next();
        if (arg == "--out") {
            args.value_once(arg, out);
        } else if (arg == "--scramble") {
            o.scramble = true;
        } else if (arg.starts_with("--")) {
            cl::unknown(arg, "archive: ");
        } else {
            const size_t eq = arg.find('=');
            if (eq == std::string::npos || eq == 0 || eq + 1 == arg.size())
                throw cl::UsageError("archive: '" + arg + "' is not NAME=FILE");
            o.entries.push_back({arg.substr(0, eq), arg.substr(eq + 1)});
        }
    }
    o.out = cl::required(out, "--out", "archive: ");
    if (o.entries.empty()) throw cl::UsageError("archive: nothing to pack (NAME=FILE...)");
    std::cout << dlaunch::publish::write_archive(o);
    return 0;
}

constexpr int64_t kMaxSeq = 9007199254740991;

namespace p = dlaunch::publish;

std::optional<int32_t> days(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    return static_cast<int32_t>(cl::whole_number("--expires-in", *text, 1, 3650));
}

uint32_t percent(const std::string& flag, const std::string& text) {
    const std::optional<uint32_t> bp = p::basis_points(text);
    if (!bp)
        throw cl::UsageError(flag + " needs a percentage from 0 to 100 with up to two decimals, " +
                             "not '" + text + "'");
    return *bp;
}

std::string track_name(const std::string& flag, const std::string& name) {
    if (!dlaunch::TrackEnvelope::valid_track(name))
        throw cl::UsageError(flag +
                             " needs a track name (1 to 32 of a-z 0-9 _ -, starting with a " +
                             "letter or digit), not '" + name + "'");
    return name;
}

int32_t patch_depth(const std::optional<std::string>& text) {
    return text ? static_cast<int32_t>(cl::whole_number("--patch-depth", *text, 0, 100)) : 2;
}

// The subcommands on a content folder's releases and tracks.
int releases(const std::string& command, Args& args) {
    std::optional<std::string> out, key, to, from, keep, expires, track, rollout, depth;
    bool candidate = false;
    const bool signs = command != "releases" && command != "prune";
    const bool moves = command == "rollback" || command == "promote";
    while (!args.done()) {
        const std::string flag = args.next();
        if (flag == "--out")
            args.value_once(flag, out);
        else if (flag == "--key" && signs)
            args.value_once(flag, key);
        else if (flag == "--expires-in" && signs)
            args.value_once(flag, expires);
        else if (flag == "--to" &&
                 (command == "rollback" || command == "rollout" || command == "promote"))
            args.value_once(flag, to);
        else if (flag == "--from" && command == "promote")
            args.value_once(flag, from);
        else if (flag == "--track" &&
                 (command == "rollback" || command == "rollout" || command == "halt"))
            args.value_once(flag, track);
        else if (flag == "--rollout" && command == "promote")
            args.value_once(flag, rollout);
        else if (flag == "--candidate" && command == "promote")
            candidate = true;
        else if (flag == "--patch-depth" && moves)
            args.value_once(flag, depth);
        else if (flag == "--keep" && command == "prune")
            args.value_once(flag, keep);
        else
            cl::unknown(flag, command + ": ");
    }
    const std::string context = command + ": ";
    const std::string& folder = cl::required(out, "--out", context);
    const std::string dir = folder.ends_with('/') ? folder : folder + "/";
    if (command == "releases") {
        const std::string listed = p::list_releases(dir);
        std::cout << listed;
        if (listed.empty())
            std::cerr << "dlaunch-publish: '" << folder
                      << "' holds no releases (a publish with --key makes one)\n";
        return 0;
    }
    if (command == "prune") {
        const std::string& n = cl::required(keep, "--keep", context);
        std::cout << p::prune(dir, static_cast<int32_t>(cl::whole_number("--keep", n, 0, 1000000)));
        return 0;
    }
    const std::string& key_file = cl::required(key, "--key", context);
    if (command != "resign" && command != "halt") cl::required(to, "--to", context);
    if (command == "promote") cl::required(from, "--from", context);
    const std::string on = track ? track_name("--track", *track) : std::string(p::kProduction);
    const std::optional<int32_t> d = days(expires);
    // Parsed before the key is read: a bad command line is 2 whatever the key.
    const uint64_t release = command == "rollback" ? cl::whole_number("--to", *to, 1, kMaxSeq) : 0;
    const uint32_t share = command == "rollout" ? percent("--to", *to)
                           : rollout            ? percent("--rollout", *rollout)
                                                : dlaunch::TrackEnvelope::full_rollout;
    if (command == "promote") {
        track_name("--from", *from);
        track_name("--to", *to);
    }
    const p::Pkey k = p::load_private_key(key_file);
    const p::Signer signer{k.get(), {}, {}, d, std::nullopt};
    if (command == "rollback")
        std::cout << p::rollback(dir, on, release, signer, patch_depth(depth));
    else if (command == "rollout")
        std::cout << p::rollout(dir, on, share, signer);
    else if (command == "halt")
        std::cout << p::rollout(dir, on, 0, signer);
    else if (command == "promote")
        std::cout << p::promote(dir, *from, *to, candidate, share, signer, patch_depth(depth));
    else
        std::cout << p::resign(dir, k.get(), d);
    return 0;
}

int health(Args& args) {
    std::optional<std::string> reports, out, track, since;
    bool json = false;
    while (!args.done()) {
        const std::string flag = args.next();
        if (flag == "--reports")
            args.value_once(flag, reports);
        else if (flag == "--out")
            args.value_once(flag, out);
        else if (flag == "--track")
            args.value_once(flag, track);
        else if (flag == "--since")
            args.value_once(flag, since);
        else if (flag == "--json")
            json = true;
        else
            cl::unknown(flag, "health: ");
    }
    const std::string& file = cl::required(reports, "--reports", "health: ");
    const std::string& folder = cl::required(out, "--out", "health: ");
    const std::string on = track ? track_name("--track", *track) : std::string(p::kProduction);
    std::optional<int64_t> hours;
    if (since)
        hours = cl::whole_number("--since", *since, 1, 87600,
                                 "a whole number of hours from 1 to 87600");
    const std::string dir = folder.ends_with('/') ? folder : folder + "/";
    std::cout << p::health::report(file, dir, on, hours, json);
    return 0;
}

int watch(Args& args) {
    std::optional<std::string> reports, out, key, track, ratio, rate, starts, every;
    while (!args.done()) {
        const std::string flag = args.next();
        if (flag == "--reports")
            args.value_once(flag, reports);
        else if (flag == "--out")
            args.value_once(flag, out);
        else if (flag == "--key")
            args.value_once(flag, key);
        else if (flag == "--track")
            args.value_once(flag, track);
        else if (flag == "--max-ratio")
            args.value_once(flag, ratio);
        else if (flag == "--min-rate")
            args.value_once(flag, rate);
        else if (flag == "--min-starts")
            args.value_once(flag, starts);
        else if (flag == "--every")
            args.value_once(flag, every);
        else
            cl::unknown(flag, "watch: ");
    }
    p::watch::Options o;
    o.reports = cl::required(reports, "--reports", "watch: ");
    const std::string& folder = cl::required(out, "--out", "watch: ");
    o.dir = folder.ends_with('/') ? folder : folder + "/";
    const std::string& key_file = cl::required(key, "--key", "watch: ");
    o.track = track ? track_name("--track", *track) : std::string(p::kProduction);
    if (ratio) o.limits.max_ratio = cl::number_above_zero("--max-ratio", *ratio, "a ratio above 0");
    if (rate) {
        o.limits.min_rate =
            cl::number_above_zero("--min-rate", *rate, "a rate above 0 and below 1");
        if (o.limits.min_rate >= 1)
            throw cl::UsageError("--min-rate needs a rate above 0 and below 1, not '" + *rate +
                                 "'");
    }
    if (starts)
        o.limits.min_starts =
            static_cast<uint64_t>(cl::whole_number("--min-starts", *starts, 1, kMaxSeq));
    if (every) o.every_s = cl::whole_number("--every", *every, 1, 86400);
    const p::Pkey k = p::load_private_key(key_file);
    return p::watch::run(o, {k.get(), {}, {}, std::nullopt, std::nullopt});
}

int show(Args& args) {
    if (args.done() || args.next_is_flag()) throw cl::UsageError("show: which file?");
    const std::string file = args.next();
    if (!args.done()) throw cl::UsageError("show: one file, not more");
    if (dlaunch::publish::is_track_envelope(file)) {
        std::cout << dlaunch::publish::track_fields(file);
        return 0;
    }
    if (dlaunch::publish::is_envelope(file)) {
        std::cout << dlaunch::publish::envelope_fields(file);
        return 0;
    }
    std::optional<std::string> refused;
    const std::string listing = dlaunch::publish::manifest_listing(file, refused);
    std::cout << listing << '\n';
    if (refused)
        std::cerr << "dlaunch-publish: warning: launchers refuse this manifest, for its entry "
                  << *refused << '\n';
    return 0;
}

int publish(Args& args) {
    dlaunch::publish::Options o;
    std::optional<std::string> out, version, key, seq, expires, target, depth, game, track, rollout;
    bool no_check = false;
    while (!args.done()) {
        const std::string flag = args.next();
        if (flag == "--out")
            args.value_once(flag, out);
        else if (flag == "--version-api")
            args.value_once(flag, version);
        else if (flag == "--key")
            args.value_once(flag, key);
        else if (flag == "--seq")
            args.value_once(flag, seq);
        else if (flag == "--expires-in")
            args.value_once(flag, expires);
        else if (flag == "--target")
            args.value_once(flag, target);
        else if (flag == "--patch-depth")
            args.value_once(flag, depth);
        else if (flag == "--game")
            args.value_once(flag, game);
        else if (flag == "--track")
            args.value_once(flag, track);
        else if (flag == "--rollout")
            args.value_once(flag, rollout);
        else if (flag == "--no-check")
            no_check = true;
        else if (flag == "--aot")
            args.values(flag, o.aot, "file");
        else if (flag == "--hotfix")
            args.values(flag, o.hotfix, "file");
        else
            cl::unknown(flag);
    }
    o.out = cl::required(out, "--out");
    o.version_api = cl::required(version, "--version-api");
    if (o.hotfix.empty()) throw cl::UsageError("--hotfix is required: the game's assemblies");
    if (target && no_check) cl::exclusive("--target", "--no-check");
    if (target && !dlaunch::engine::find_elf_target(*target))
        throw cl::UsageError("--target: unknown machine '" + *target + "' (one of " +
                             dlaunch::engine::elf_target_names() + ")");
    if ((seq || expires || game || track || rollout) && !key)
        throw cl::UsageError("--seq, --expires-in, --game, --track and --rollout need --key");
    if (game && !dlaunch::TrackEnvelope::valid_game(*game))
        throw cl::UsageError("--game needs 1 to 64 of a-z 0-9 . _ -, not '" + *game + "'");
    if (track) o.track = track_name("--track", *track);
    if (rollout) o.rollout = percent("--rollout", *rollout);
    o.game = game;
    o.key = key;
    if (seq) o.seq = cl::whole_number("--seq", *seq, 1, kMaxSeq);
    o.expires_in_days = days(expires);
    o.patch_depth = patch_depth(depth);
    // The machine of the folder's envelopes, kept from its first; its modules are checked for it.
    const std::string dir = o.out.ends_with('/') ? o.out : o.out + "/";
    const std::optional<std::string> stored = key ? p::stored_target(dir) : std::nullopt;
    if (target && stored && *target != *stored)
        throw std::runtime_error("Refused to publish '" + dir + "': its track envelopes name the " +
                                 "machine " + *stored + ", not " + *target);
    o.target_name = target ? *target : stored ? *stored : dlaunch::engine::host_elf_target().name;
    o.target = dlaunch::engine::find_elf_target(o.target_name);
    if (!o.target)
        throw std::runtime_error("Refused to publish '" + dir + "': its machine " + o.target_name +
                                 " is unknown to this publisher");
    if (no_check) o.target = nullptr;
    const dlaunch::publish::Published done = dlaunch::publish::publish(o);
    if (!key)
        std::cerr << "dlaunch-publish: warning: the manifest is not signed (no --key); launchers "
                     "with a manifest_key refuse it\n";
    std::cout << done.listing << '\n' << done.patches << done.pointed;
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    dlaunch::engine::Console::set_sink(std::make_shared<QuietSink>());
    Args args(std::vector<std::string>(argv + 1, argv + argc), Args::Values::not_flags);
    try {
        if (args.done()) throw cl::UsageError("nothing to do");
        if (cl::is_help(argv[1])) {
            std::cout << usage();
            return 0;
        }
        if (std::string_view(argv[1]) == "keygen") {
            args.next();
            return keygen(args);
        }
        if (std::string_view(argv[1]) == "show") {
            args.next();
            return show(args);
        }
        if (std::string_view(argv[1]) == "health") {
            args.next();
            return health(args);
        }
        if (std::string_view(argv[1]) == "watch") {
            // Taken between checks, never in the middle of a halt.
            sigset_t stops;
            sigemptyset(&stops);
            sigaddset(&stops, SIGINT);
            sigaddset(&stops, SIGTERM);
            sigprocmask(SIG_BLOCK, &stops, nullptr);
            args.next();
            return watch(args);
        }
        if (std::string_view(argv[1]) == "archive") {
            args.next();
            return archive(args);
        }
        for (const char* c :
             {"releases", "rollback", "resign", "prune", "rollout", "halt", "promote"})
            if (std::string_view(argv[1]) == c) {
                args.next();
                return releases(c, args);
            }
        return publish(args);
    } catch (const cl::UsageError& e) {
        std::cerr << cl::fault_lines("dlaunch-publish", e.what());
        return 2;
    } catch (const std::exception& e) {
        std::cerr << "dlaunch-publish: " << e.what() << '\n';
        return 1;
    }
}
