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
#include "publish/root.h"
#include "publish/signing.h"
#include "publish/tracks.h"
#include "publish/watch.h"
#include "util/track_envelope.h"

namespace {

// The fixed part of the help text; usage() adds the machine names. The defaults quoted here are
// written by hand, so a changed default needs a change here too: the 2 of --patch-depth, for
// example, is also in patch_depth().
constexpr const char* kUsage =
    "usage: dlaunch-publish --out DIR --version-api TEXT [--key FILE [--seq N] [--expires-in "
    "DAYS]]\n"
    "                       [--patch-depth N] [--target MACHINE | --no-check]\n"
    "                       [--aot FILE...] --hotfix FILE...\n"
    "       (with --key: [--game NAME] [--track NAME] [--rollout PERCENT]\n"
    "                    [--optional | --mandatory])\n"
    "       dlaunch-publish releases --out DIR\n"
    "       dlaunch-publish rollout --out DIR --key FILE [--track NAME] --to PERCENT [UPDATE]\n"
    "       dlaunch-publish halt --out DIR (--key FILE | --halt-key FILE) [--track NAME] [UPDATE]\n"
    "       dlaunch-publish promote --out DIR --key FILE --from TRACK --to TRACK\n"
    "                       [--rollout PERCENT] [--candidate] [UPDATE]\n"
    "       dlaunch-publish rollback --out DIR --to R --key FILE [--track NAME] [--expires-in "
    "DAYS]\n"
    "       dlaunch-publish resign --out DIR --key FILE [--expires-in DAYS] [UPDATE]\n"
    "       dlaunch-publish prune --out DIR --keep N\n"
    "       dlaunch-publish health --reports FILE --out DIR [--track NAME] [--since HOURS]\n"
    "                       [--json]\n"
    "       dlaunch-publish watch --reports FILE --out DIR (--key FILE | --halt-key FILE)\n"
    "                       [--track NAME]\n"
    "                       [--max-ratio X] [--min-rate X] [--min-starts N] [--every SECONDS]\n"
    "       dlaunch-publish show FILE\n"
    "       dlaunch-publish archive --out FILE [--scramble] NAME=FILE...\n"
    "       dlaunch-publish keygen --out FILE\n"
    "       dlaunch-publish root init --out DIR --root-keys FILE,FILE... --root-threshold N\n"
    "                       --release-keys FILE... --release-threshold N [--halt-keys FILE...]\n"
    "                       [--expires-in DAYS]\n"
    "       dlaunch-publish root rotate --out DIR --sign FILE... [--root-keys FILE,FILE...]\n"
    "                       [--root-threshold N] [--release-keys FILE...] [--release-threshold N]\n"
    "                       [--halt-keys FILE... | --no-halt-keys] [--expires-in DAYS]\n"
    "       dlaunch-publish root show FILE|DIR\n"
    "\n"
    "  --out DIR           the content folder (created when missing), e.g. ROOT/android\n"
    "  --version-api TEXT  the version text of this content\n"
    "  --key FILE          sign the release with this private key (from keygen); given again,\n"
    "                      each further key adds a signature (a root of trust may ask for k)\n"
    "  --seq N             the release's seq (default: one past the highest in DIR)\n"
    "  --expires-in DAYS   the release envelope expires DAYS from now (default 30)\n"
    "  --target MACHINE    the machine the launchers run on (default: this one; the list is\n"
    "                      below)\n"
    "  --patch-depth N     patches from the modules of the N newest releases, the live one\n"
    "                      counted (default 2: it and the one before; 0: none; a folder\n"
    "                      without releases: the live manifest's)\n"
    "  --no-check          publish the modules without checking that they load there\n"
    "  --optional          (UPDATE) the track envelope marks the release an optional update:\n"
    "                      devices with a good release run it and download this one while\n"
    "                      the game runs, for their next start\n"
    "  --mandatory         (UPDATE) devices download the release before they start (the\n"
    "                      default of a publish and a promote; rollout, halt and resign keep\n"
    "                      the envelope's line unless told)\n"
    "  --aot FILE...       supplementary metadata modules, loaded first, in this order\n"
    "  --hotfix FILE...    game assemblies, loaded in this order\n"
    "\n"
    "Each module must be an ELF shared object of the target's class and machine, and each\n"
    "assembly must export the module descriptor (DLAUNCH_ASSEMBLY); nothing is written when one\n"
    "is not.\n"
    "\n"
    "show prints the listing of a published manifest (_versionh): the version text, then each\n"
    "module as name=md5=length, then the SHA-256 of the file; of an envelope or a root file,\n"
    "its fields.\n"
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
    "A --halt-key (a halt key of the root of trust) signs only a halt: the track's envelope\n"
    "again at rollout 0 under the next seq, naming the SHA-256 of the envelope it narrows,\n"
    "which is kept as _tracks/NAME.narrows.sig first.\n"
    "\n"
    "root init writes _root/1.root, the root of trust builds start from, and prints its\n"
    "trust_root setting; root rotate writes the next version (a role given replaces that\n"
    "role's keys), signed by the --sign keys, refused without the root-threshold of the old\n"
    "root keys and of the new; key files hold a private key or keygen's public key line.\n"
    "\n"
    "keygen writes a new Ed25519 private key (PEM, mode 0600; an existing file is kept) and\n"
    "prints the public key as base64: the launcher's manifest_key setting.\n";

// Built when asked for, because the machine list and the name of this host come from the engine at
// run time.
std::string usage() {
    return std::string(kUsage) + "\nMachines for --target: " + dlaunch::engine::elf_target_names() +
           " (this one: " + dlaunch::engine::host_elf_target().name + ").\n";
}

namespace cl = dlaunch::command_line;
using Args = cl::Args;

// Library records that are not warnings or errors are for the launcher's log, not for this tool.
class QuietSink final : public dlaunch::engine::ConsoleSink {
  public:
    // Writes to stderr, so that stdout carries only what the subcommands print and can be read by
    // a script. The third argument is ignored.
    void write(dlaunch::engine::LogKind kind, std::string_view text, std::string_view) override {
        if (kind == dlaunch::engine::LogKind::info) return;
        std::cerr << "dlaunch-publish: " << text << '\n';
    }
};

// Prints the public key last, so that line appears only once the private key has been written. A
// failed write leaves as an exception and nothing reaches stdout.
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
    // Made only after the command line has been accepted, so a bad flag or a missing --out costs
    // no key.
    dlaunch::publish::Pkey key = dlaunch::publish::generate_key();
    // This string holds the private key as plain text. Freeing a std::string does not clear its
    // memory, so it is wiped on both ways out: in the catch block before rethrowing, and after a
    // good write.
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

// Collects the NAME=FILE pairs in the order given, mixed freely with the flags, and leaves reading
// and packing the files to write_archive, whose returned text is printed.
int archive(Args& args) {
    dlaunch::publish::ArchiveOptions o;
    std::optional<std::string> out;
    while (!args.done()) {
        const std::string arg = args.next();
        if (arg == "--out") {
            args.value_once(arg, out);
        } else if (arg == "--scramble") {
            // A plain switch: giving it twice changes nothing, unlike --out, which goes through
            // value_once.
            o.scramble = true;
        } else if (arg.starts_with("--")) {
            // Tested before the NAME=FILE split, so an asset name cannot start with two dashes.
            cl::unknown(arg, "archive: ");
        } else {
            // The first '=' splits, so a file name may hold further ones: 'icon=a=b.png' gives the
            // name 'icon' and the file 'a=b.png'. An empty side is refused, as in '=b.png' or
            // 'icon='.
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

// 2^53 - 1, the highest value accepted for --seq, for the release that rollback goes back to, and
// for --min-starts of watch.
constexpr int64_t kMaxSeq = 9007199254740991;

namespace p = dlaunch::publish;

// Nothing given stays nothing, so the default lifetime is not decided here but by the code that
// receives the empty value. A given value must be from 1 to 3650.
std::optional<int32_t> days(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    return static_cast<int32_t>(cl::whole_number("--expires-in", *text, 1, 3650));
}

// Turns the empty result of p::basis_points into a UsageError naming the flag, so callers get
// either a valid share or exit code 2.
uint32_t percent(const std::string& flag, const std::string& text) {
    const std::optional<uint32_t> bp = p::basis_points(text);
    if (!bp)
        throw cl::UsageError(flag + " needs a percentage from 0 to 100 with up to two decimals, " +
                             "not '" + text + "'");
    return *bp;
}

// Returns the name unchanged or throws, so it serves both as a filter in an expression and as a
// bare check whose result is dropped, as releases() does for promote.
std::string track_name(const std::string& flag, const std::string& name) {
    if (!dlaunch::TrackEnvelope::valid_track(name))
        throw cl::UsageError(flag +
                             " needs a track name (1 to 32 of a-z 0-9 _ -, starting with a " +
                             "letter or digit), not '" + name + "'");
    return name;
}

// An absent flag means 2. An explicit 0 is kept as 0, which the help text gives as no patches.
int32_t patch_depth(const std::optional<std::string>& text) {
    return text ? static_cast<int32_t>(cl::whole_number("--patch-depth", *text, 0, 100)) : 2;
}

// Keeps the order of the files. That matters to the callers: the first key becomes the main signer
// and co_signers takes the rest.
std::vector<p::Pkey> load_keys(const std::vector<std::string>& files) {
    std::vector<p::Pkey> keys;
    for (const std::string& f : files) keys.push_back(p::load_private_key(f));
    return keys;
}

// The keys after the first, which add keyed signature lines.
std::vector<EVP_PKEY*> co_signers(const std::vector<p::Pkey>& keys) {
    // These are borrowed pointers: the vector of keys passed in must outlive whatever uses the
    // result. With one key or none the loop does not run and the list is empty.
    std::vector<EVP_PKEY*> out;
    for (size_t i = 1; i < keys.size(); ++i) out.push_back(keys[i].get());
    return out;
}

// --optional or --mandatory: the envelope's "update" line; once, and not both.
void update_flag(const std::string& flag, std::optional<std::string>& update) {
    // Any earlier value is refused, so giving the same flag twice fails just as giving both does.
    if (update) throw cl::UsageError(flag + ": --optional or --mandatory is given once");
    // Drops the two dashes: '--optional' is stored as 'optional'.
    update = flag.substr(2);
}

// The subcommands on a content folder's releases and tracks.
int releases(const std::string& command, Args& args) {
    // Values are kept as text while parsing and converted afterwards, so the order of flags does
    // not matter. An empty optional means the flag was not given.
    std::optional<std::string> out, to, from, keep, expires, track, rollout, depth, halt_key;
    std::vector<std::string> keys;
    bool candidate = false;
    // True for rollback, rollout, halt, promote and resign, the commands that need a key. The two
    // others return before any key is looked at.
    const bool signs = command != "releases" && command != "prune";
    // The two commands whose calls below take a patch depth; only they accept --patch-depth.
    const bool moves = command == "rollback" || command == "promote";
    std::optional<std::string> update;
    while (!args.done()) {
        const std::string flag = args.next();
        // Each flag is tied to the commands that use it, and for the others it falls through to
        // cl::unknown at the end. So 'prune --key F' and 'rollback --optional' are refused instead
        // of being silently ignored. A new command must be added to these conditions as well as to
        // the list in main.
        if (flag == "--out")
            args.value_once(flag, out);
        else if ((flag == "--optional" || flag == "--mandatory") && signs && command != "rollback")
            update_flag(flag, update);
        else if (flag == "--key" && signs)
            keys.push_back(args.value(flag));
        else if (flag == "--halt-key" && command == "halt")
            args.value_once(flag, halt_key);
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
    // Put in front of the messages so that the user sees which subcommand refused.
    const std::string context = command + ": ";
    const std::string& folder = cl::required(out, "--out", context);
    // Ends in a slash from here on: 'out/android' becomes 'out/android/', and 'out/android/' stays
    // as it is. Messages use `folder`, the text the user typed.
    const std::string dir = folder.ends_with('/') ? folder : folder + "/";
    if (command == "releases") {
        // An empty list is not a failure: stdout stays empty, the hint goes to stderr and the exit
        // code is 0.
        const std::string listed = p::list_releases(dir);
        std::cout << listed;
        if (listed.empty())
            std::cerr << "dlaunch-publish: '" << folder
                      << "' holds no releases (a publish with --key makes one)\n";
        return 0;
    }
    if (command == "prune") {
        // Has no default: prune deletes, so the number to keep must be spelled out. 0 is allowed.
        const std::string& n = cl::required(keep, "--keep", context);
        std::cout << p::prune(dir, static_cast<int32_t>(cl::whole_number("--keep", n, 0, 1000000)));
        return 0;
    }
    // Only halt can have set halt_key. After this check and the next, exactly one source of keys
    // is left, which is what makes k[0] below valid.
    if (halt_key && !keys.empty()) cl::exclusive("--key", "--halt-key");
    if (keys.empty() && !halt_key) throw cl::UsageError(context + "--key is required");
    // Leaves rollback, rollout and promote, the commands that dereference `to` further down. The
    // same goes for `from` and promote on the next line.
    if (command != "resign" && command != "halt") cl::required(to, "--to", context);
    if (command == "promote") cl::required(from, "--from", context);
    // promote and resign do not accept --track, and neither uses this value: promote names its
    // tracks with --from and --to.
    const std::string on = track ? track_name("--track", *track) : std::string(p::kProduction);
    const std::optional<int32_t> d = days(expires);
    // Parsed before the key is read: a bad command line is 2 whatever the key.
    const uint64_t release = command == "rollback" ? cl::whole_number("--to", *to, 1, kMaxSeq) : 0;
    // For rollout the share is the value of --to, and for promote that of --rollout, or full when
    // it is absent. The other commands do not use it; halt passes its own 0.
    const uint32_t share = command == "rollout" ? percent("--to", *to)
                           : rollout            ? percent("--rollout", *rollout)
                                                : dlaunch::TrackEnvelope::full_rollout;
    // Called only for the check; the names themselves are passed on from the options. For promote
    // --to is a track, while for rollback it is a release number and for rollout a percentage.
    if (command == "promote") {
        track_name("--from", *from);
        track_name("--to", *to);
    }
    // A halt key is loaded the same way, as a list of one. `k` owns the keys, and the signer below
    // only points into it, so it has to live until the command has returned.
    const std::vector<p::Pkey> k = load_keys(halt_key ? std::vector{*halt_key} : keys);
    // halt_key.has_value() tells the publishing code that this is a halt key and not a release
    // key. An absent `d` or `update` is passed on as absent.
    const p::Signer signer{k[0].get(),           {},    {}, d, std::nullopt, co_signers(k),
                           halt_key.has_value(), update};
    // halt is a rollout to share 0. The last branch can only be resign, since releases and prune
    // have already returned; it takes its settings one by one instead of as a Signer. Each call
    // returns its text when its work is done, so a command that throws prints nothing here.
    if (command == "rollback")
        std::cout << p::rollback(dir, on, release, signer, patch_depth(depth));
    else if (command == "rollout")
        std::cout << p::rollout(dir, on, share, signer);
    else if (command == "halt")
        std::cout << p::rollout(dir, on, 0, signer);
    else if (command == "promote")
        std::cout << p::promote(dir, *from, *to, candidate, share, signer, patch_depth(depth));
    else
        std::cout << p::resign(dir, k[0].get(), d, signer.co_signers, update);
    return 0;
}

// "A,B,C" as its parts.
std::vector<std::string> comma_list(const std::string& flag, const std::string& text) {
    // For 'a.pem,b.pem' the first pass finds the comma at 5, stores 'a.pem' and moves to 6; the
    // second finds none, stores 'b.pem' and returns. There is at least one part in the result.
    std::vector<std::string> out;
    for (size_t at = 0;;) {
        const size_t comma = text.find(',', at);
        // Without a further comma the count is npos, which takes the rest of the text.
        out.push_back(text.substr(at, comma == std::string::npos ? comma : comma - at));
        // Checked for each part, so an empty text, a leading or trailing comma and a doubled one
        // are all refused instead of yielding a file with no name.
        if (out.back().empty())
            throw cl::UsageError(flag + " needs FILE,FILE..., not '" + text + "'");
        if (comma == std::string::npos) return out;
        at = comma + 1;
    }
}

// The second word picks the action. show is handled at once, as it takes one path and no flags;
// init and rotate share the parser below and part again once the roles are filled in.
int root(Args& args) {
    if (args.done() || args.next_is_flag()) throw cl::UsageError("root: init, rotate or show?");
    const std::string command = args.next();
    if (command == "show") {
        if (args.done() || args.next_is_flag()) throw cl::UsageError("root show: which file?");
        const std::string file = args.next();
        if (!args.done()) throw cl::UsageError("root show: one file or folder, not more");
        std::cout << p::root::show(file);
        return 0;
    }
    // Checked before the flags are parsed, so a misspelled action is reported as such and not as
    // an unknown flag. Past this point the command is init or rotate.
    if (command != "init" && command != "rotate")
        throw cl::UsageError("root: unknown command '" + command + "' (init, rotate or show)");
    const std::string context = "root " + command + ": ";
    std::optional<std::string> out, root_keys, root_t, release_t, expires;
    // These lists take several files after one flag, while --root-keys takes a single value with
    // commas.
    std::vector<std::string> release_keys, halt_keys, sign;
    bool no_halt = false;
    while (!args.done()) {
        const std::string flag = args.next();
        // --sign and --no-halt-keys are accepted for rotate only: init has no earlier root to be
        // signed for or to drop halt keys from.
        if (flag == "--out")
            args.value_once(flag, out);
        else if (flag == "--root-keys")
            args.value_once(flag, root_keys);
        else if (flag == "--root-threshold")
            args.value_once(flag, root_t);
        else if (flag == "--release-keys")
            args.values(flag, release_keys, "file");
        else if (flag == "--release-threshold")
            args.value_once(flag, release_t);
        else if (flag == "--halt-keys")
            args.values(flag, halt_keys, "file");
        else if (flag == "--sign" && command == "rotate")
            args.values(flag, sign, "file");
        else if (flag == "--no-halt-keys" && command == "rotate")
            no_halt = true;
        else if (flag == "--expires-in")
            args.value_once(flag, expires);
        else
            cl::unknown(flag, context);
    }
    const std::string& folder = cl::required(out, "--out", context);
    const std::string dir = folder.ends_with('/') ? folder : folder + "/";
    // Only the roles named on the command line are assigned. rotate relies on that, since a role
    // given there replaces that role's keys; init checks below that the required ones were given.
    p::root::Roles roles;
    if (root_keys) roles.root_keys = comma_list("--root-keys", *root_keys);
    if (!release_keys.empty()) roles.release_keys = release_keys;
    if (!halt_keys.empty() && no_halt) cl::exclusive("--halt-keys", "--no-halt-keys");
    // With --no-halt-keys the list assigned here is empty; with neither flag the field is left
    // untouched.
    if (!halt_keys.empty() || no_halt) roles.halt_keys = halt_keys;
    // Limited to 16 before the cast, so the value fits. The release threshold is held to the same
    // range.
    if (root_t)
        roles.root_threshold =
            static_cast<uint32_t>(cl::whole_number("--root-threshold", *root_t, 1, 16));
    if (release_t)
        roles.release_threshold =
            static_cast<uint32_t>(cl::whole_number("--release-threshold", *release_t, 1, 16));
    // Unlike release envelopes, whose default is left to the publishing code, the lifetime of a
    // root is settled here: 365 days unless told. This local hides the function days() for the
    // rest of the method.
    const int32_t days =
        expires ? static_cast<int32_t>(cl::whole_number("--expires-in", *expires, 1, 3650)) : 365;
    // A first root has nothing to inherit from, so the root and release keys and both thresholds
    // must be given. Halt keys stay optional.
    if (command == "init") {
        cl::required(root_keys, "--root-keys", context);
        cl::required(root_t, "--root-threshold", context);
        cl::required(release_t, "--release-threshold", context);
        if (release_keys.empty()) throw cl::UsageError(context + "--release-keys is required");
        std::cout << p::root::init(dir, roles, days);
        return 0;
    }
    // The one thing rotate insists on besides --out; keys and thresholds may all be left out.
    if (sign.empty()) throw cl::UsageError(context + "--sign is required");
    std::cout << p::root::rotate(dir, roles, sign, days);
    return 0;
}

// Only reads the command line and prints what p::health::report returns. It takes no key, as
// nothing is signed.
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
    // Stays empty without --since, and it is then up to the report to choose its span. The upper
    // limit of 87600 hours is 3650 days.
    std::optional<int64_t> hours;
    if (since)
        hours = cl::whole_number("--since", *since, 1, 87600,
                                 "a whole number of hours from 1 to 87600");
    const std::string dir = folder.ends_with('/') ? folder : folder + "/";
    std::cout << p::health::report(file, dir, on, hours, json);
    return 0;
}

// Checks all options first and loads the key last, then hands control to p::watch::run, which
// decides the exit code. main has blocked SIGINT and SIGTERM before calling this.
int watch(Args& args) {
    std::optional<std::string> reports, out, key, halt_key, track, ratio, rate, starts, every;
    while (!args.done()) {
        const std::string flag = args.next();
        if (flag == "--reports")
            args.value_once(flag, reports);
        else if (flag == "--out")
            args.value_once(flag, out);
        else if (flag == "--key")
            args.value_once(flag, key);
        else if (flag == "--halt-key")
            args.value_once(flag, halt_key);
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
    // Starts with the defaults of Options; a limit or interval is overwritten only when its flag
    // was given.
    p::watch::Options o;
    o.reports = cl::required(reports, "--reports", "watch: ");
    const std::string& folder = cl::required(out, "--out", "watch: ");
    o.dir = folder.ends_with('/') ? folder : folder + "/";
    if (key && halt_key) cl::exclusive("--key", "--halt-key");
    // Without a halt key, --key becomes required. value_once took it, so watch signs with a single
    // key, where the commands in releases() may take several.
    const std::string& key_file = halt_key ? *halt_key : cl::required(key, "--key", "watch: ");
    o.track = track ? track_name("--track", *track) : std::string(p::kProduction);
    if (ratio) o.limits.max_ratio = cl::number_above_zero("--max-ratio", *ratio, "a ratio above 0");
    if (rate) {
        // The helper is asked for a number above 0; the upper bound is checked here, so 0.01
        // passes and 1 is refused.
        o.limits.min_rate =
            cl::number_above_zero("--min-rate", *rate, "a rate above 0 and below 1");
        if (o.limits.min_rate >= 1)
            throw cl::UsageError("--min-rate needs a rate above 0 and below 1, not '" + *rate +
                                 "'");
    }
    if (starts)
        o.limits.min_starts =
            static_cast<uint64_t>(cl::whole_number("--min-starts", *starts, 1, kMaxSeq));
    // From one second to one day.
    if (every) o.every_s = cl::whole_number("--every", *every, 1, 86400);
    // Read once, before the first check, so a bad key file fails at the start and not when a halt
    // is due. The signer holds a bare pointer to it, so it must live as long as the run.
    const p::Pkey k = p::load_private_key(key_file);
    // The last field marks a halt key, as in releases(). Expiry is left unset, and the list of
    // co-signers is empty.
    const p::Signer signer{k.get(), {}, {}, std::nullopt, std::nullopt, {}, halt_key.has_value()};
    return p::watch::run(o, signer);
}

// Finds out what kind of file it got by asking one test after another: root file, track envelope,
// release envelope. What none of them claims is read as a manifest.
int show(Args& args) {
    if (args.done() || args.next_is_flag()) throw cl::UsageError("show: which file?");
    const std::string file = args.next();
    if (!args.done()) throw cl::UsageError("show: one file, not more");
    if (p::root::is_root(file)) {
        std::cout << p::root::show(file);
        return 0;
    }
    if (dlaunch::publish::is_track_envelope(file)) {
        std::cout << dlaunch::publish::track_fields(file);
        return 0;
    }
    if (dlaunch::publish::is_envelope(file)) {
        std::cout << dlaunch::publish::envelope_fields(file);
        return 0;
    }
    // Passed to manifest_listing along with the file. When it comes back set, the listing is still
    // printed and the exit code stays 0; only a warning naming the entry goes to stderr.
    std::optional<std::string> refused;
    const std::string listing = dlaunch::publish::manifest_listing(file, refused);
    std::cout << listing << '\n';
    if (refused)
        std::cerr << "dlaunch-publish: warning: launchers refuse this manifest, for its entry "
                  << *refused << '\n';
    return 0;
}

// Checks the options against each other, then settles the machine against the folder, and only
// then calls the library's publish. Whatever throws before that call leaves the folder unwritten.
int publish(Args& args) {
    dlaunch::publish::Options o;
    std::optional<std::string> out, version, key, seq, expires, target, depth, game, track, rollout;
    bool no_check = false;
    std::optional<std::string> update;
    while (!args.done()) {
        const std::string flag = args.next();
        // The first --key fills `key` and each later one is added to o.co_keys: '--key a --key b
        // --key c' gives key a and co_keys b, c. The test with !key must stay ahead of the plain
        // one, or no key would ever become the main one.
        if (flag == "--out")
            args.value_once(flag, out);
        else if (flag == "--optional" || flag == "--mandatory")
            update_flag(flag, update);
        else if (flag == "--version-api")
            args.value_once(flag, version);
        else if (flag == "--key" && !key)
            args.value_once(flag, key);
        else if (flag == "--key")
            o.co_keys.push_back(args.value(flag));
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
    // Checked by hand because it is a list; --aot may stay empty.
    if (o.hotfix.empty()) throw cl::UsageError("--hotfix is required: the game's assemblies");
    if (target && no_check) cl::exclusive("--target", "--no-check");
    // An unknown name is caught here as a usage error, with the list of valid ones. The lookup
    // further down also covers names that come from the folder.
    if (target && !dlaunch::engine::find_elf_target(*target))
        throw cl::UsageError("--target: unknown machine '" + *target + "' (one of " +
                             dlaunch::engine::elf_target_names() + ")");
    // All of these describe the signed envelopes, so without a key they would have no effect.
    // --patch-depth is not among them, as patches are made for unsigned folders too.
    if ((seq || expires || game || track || rollout) && !key)
        throw cl::UsageError("--seq, --expires-in, --game, --track and --rollout need --key");
    if (update && !key) throw cl::UsageError("--" + *update + " needs --key: it is a track's");
    o.update = update.value_or("");
    if (game && !dlaunch::TrackEnvelope::valid_game(*game))
        throw cl::UsageError("--game needs 1 to 64 of a-z 0-9 . _ -, not '" + *game + "'");
    if (track) o.track = track_name("--track", *track);
    if (rollout) o.rollout = percent("--rollout", *rollout);
    o.game = game;
    o.key = key;
    // Left unset when absent, which lets the publishing code pick the next number.
    if (seq) o.seq = cl::whole_number("--seq", *seq, 1, kMaxSeq);
    o.expires_in_days = days(expires);
    o.patch_depth = patch_depth(depth);
    // The machine of the folder's envelopes, kept from its first; its modules are checked for it.
    const std::string dir = o.out.ends_with('/') ? o.out : o.out + "/";
    // Asked only when signing, since the machine is recorded in envelopes; an unsigned publish
    // goes by --target or this host.
    const std::optional<std::string> stored = key ? p::stored_target(dir) : std::nullopt;
    // A runtime_error and not a UsageError: the command line is well formed, but it does not fit
    // this folder, so the exit code is 1.
    if (target && stored && *target != *stored)
        throw std::runtime_error("Refused to publish '" + dir + "': its track envelopes name the " +
                                 "machine " + *stored + ", not " + *target);
    // In order of preference: --target, the machine the folder already names, then this host. When
    // the first two are both present they are equal, because of the check above.
    o.target_name = target ? *target : stored ? *stored : dlaunch::engine::host_elf_target().name;
    // Looked up again because a stored name may be one that this build does not know.
    o.target = dlaunch::engine::find_elf_target(o.target_name);
    if (!o.target)
        throw std::runtime_error("Refused to publish '" + dir + "': its machine " + o.target_name +
                                 " is unknown to this publisher");
    // Must come after the null check above, which would otherwise refuse every --no-check. Only
    // the pointer is cleared; target_name keeps the machine's name.
    if (no_check) o.target = nullptr;
    const dlaunch::publish::Published done = dlaunch::publish::publish(o);
    // Comes after the publish, so a run that failed does not also warn about the missing
    // signature.
    if (!key)
        std::cerr << "dlaunch-publish: warning: the manifest is not signed (no --key); launchers "
                     "with a manifest_key refuse it\n";
    std::cout << done.listing << '\n' << done.patches << done.pointed;
    return 0;
}

}  // namespace

// Picks the subcommand by the first argument and turns exceptions into exit codes. Each branch
// calls args.next() first to drop the subcommand's name, so the handler sees only its own
// arguments.
int main(int argc, char** argv) {
    // Set before anything else runs, so no library message gets past the filter.
    dlaunch::engine::Console::set_sink(std::make_shared<QuietSink>());
    Args args(std::vector<std::string>(argv + 1, argv + argc), Args::Values::not_flags);
    try {
        // Comes before every use of argv[1], which is a null pointer when there are no arguments.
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
            // A blocked signal stays pending instead of ending the process. The mask is set before
            // watch() starts, as threads created later inherit it. The other subcommands keep the
            // default handling, so Ctrl-C still stops them at once.
            sigprocmask(SIG_BLOCK, &stops, nullptr);
            args.next();
            return watch(args);
        }
        if (std::string_view(argv[1]) == "root") {
            args.next();
            return root(args);
        }
        if (std::string_view(argv[1]) == "archive") {
            args.next();
            return archive(args);
        }
        // These share one parser, which needs to know the name it was called by to decide which
        // flags are allowed, so `c` is passed along.
        for (const char* c :
             {"releases", "rollback", "resign", "prune", "rollout", "halt", "promote"})
            if (std::string_view(argv[1]) == c) {
                args.next();
                return releases(c, args);
            }
        // Publishing has no name of its own: nothing has been taken from args, and the first
        // argument is already a flag. A misspelled subcommand ends up here too and is refused as
        // an unknown argument.
        return publish(args);
    } catch (const cl::UsageError& e) {
        // Usage errors are thrown from any depth of the subcommands and all end here, so a handler
        // never returns 2 by itself.
        std::cerr << cl::fault_lines("dlaunch-publish", e.what());
        return 2;
    } catch (const std::exception& e) {
        std::cerr << "dlaunch-publish: " << e.what() << '\n';
        return 1;
    }
}
