// dlaunch-publish: turns built game modules into a content folder, shows a published manifest,
// packs an asset archive, or makes a signing key.
// Exit codes: 0 done, 1 failure (message on stderr), 2 bad command line.
#include <iostream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/crypto.h>

#include "engine/console.h"
#include "engine/elf_image.h"
#include "publish/archive.h"
#include "publish/publish.h"
#include "publish/releases.h"
#include "publish/signing.h"

namespace {

constexpr const char* kUsage =
    "usage: dlaunch-publish --out DIR --version-api TEXT [--key FILE [--seq N] [--expires-in "
    "DAYS]]\n"
    "                       [--patch-depth N] [--target MACHINE | --no-check]\n"
    "                       [--aot FILE...] --hotfix FILE...\n"
    "       dlaunch-publish releases --out DIR\n"
    "       dlaunch-publish rollback --out DIR --to SEQ --key FILE [--expires-in DAYS]\n"
    "       dlaunch-publish resign --out DIR --key FILE [--expires-in DAYS]\n"
    "       dlaunch-publish prune --out DIR --keep N\n"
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
    "  --patch-depth N     patches from the modules of the N newest releases (default 2;\n"
    "                      0: none)\n"
    "  --no-check          publish the modules without checking that they load there\n"
    "  --aot FILE...       supplementary metadata modules, loaded first, in this order\n"
    "  --hotfix FILE...    game assemblies, loaded in this order\n"
    "\n"
    "Each module must be an ELF shared object of the target's class and machine, and each\n"
    "assembly must export the module descriptor (DLAUNCH_ASSEMBLY); nothing is written when one\n"
    "is not.\n"
    "\n"
    "show prints the listing of a published manifest (_versionh): the version text, then each\n"
    "module as name=md5=length.\n"
    "\n"
    "archive packs each FILE as the asset NAME (.png/.jpg/.jpeg a texture, .txt a text, any\n"
    "other file bytes) and prints name=kind=bytes per asset; --scramble XORs the first 64 bytes\n"
    "with the build's key, as the game's E_api.ab_mm_load expects.\n"
    "\n"
    "A signed publish is a release: _versionh.sig is its envelope (seq, expiry, SHA-256 of\n"
    "_versionh, signature) and _releases/SEQ/ keeps a copy. releases lists them; rollback\n"
    "makes release SEQ live again under the next seq; resign renews the live release's\n"
    "expiry under the next seq; prune deletes module files, their patches and history that\n"
    "neither the live release nor the N newest need; show prints a _versionh listing or an\n"
    "envelope's fields.\n"
    "\n"
    "A module whose name the recent releases list under another digest gets a patch from each\n"
    "such file, NAME_FROM_TO.zpatch, listed in _patches, unless it is over 60% of the whole\n"
    "file; a line per patch says what it saves.\n"
    "\n"
    "keygen writes a new Ed25519 private key (PEM, mode 0600; an existing file is kept) and\n"
    "prints the public key as base64: the launcher's manifest_key setting.\n";

std::string usage() {
    return std::string(kUsage) + "\nMachines for --target: " + dlaunch::engine::elf_target_names() +
           " (this one: " + dlaunch::engine::host_elf_target().name + ").\n";
}

struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Library records that are not warnings or errors are for the launcher's log, not for this tool.
class QuietSink final : public dlaunch::engine::ConsoleSink {
  public:
    void write(dlaunch::engine::LogKind kind, std::string_view text, std::string_view) override {
        if (kind == dlaunch::engine::LogKind::info) return;
        std::cerr << "dlaunch-publish: " << text << '\n';
    }
};

class Args {
  public:
    Args(int argc, char** argv) : args_(argv + 1, argv + argc) {}

    bool done() const { return at_ >= args_.size(); }
    const std::string& next() { return args_[at_++]; }
    bool next_is_flag() const { return !done() && args_[at_].starts_with("--"); }

    // The single value after `flag`, which must not have been given before.
    void value(const std::string& flag, std::optional<std::string>& into) {
        if (into) throw UsageError(flag + " is given twice");
        if (done() || next_is_flag()) throw UsageError(flag + " needs a value");
        into = next();
    }
    // Every value up to the next flag; at least one.
    void values(const std::string& flag, std::vector<std::string>& into) {
        const size_t before = into.size();
        while (!done() && !next_is_flag()) into.push_back(next());
        if (into.size() == before) throw UsageError(flag + " needs at least one file");
    }

  private:
    std::vector<std::string> args_;
    size_t at_ = 0;
};

int keygen(Args& args) {
    std::optional<std::string> out;
    while (!args.done()) {
        const std::string flag = args.next();
        if (flag == "--out")
            args.value(flag, out);
        else
            throw UsageError("keygen: unknown argument '" + flag + "'");
    }
    if (!out) throw UsageError("keygen: --out is required");
    dlaunch::publish::Pkey key = dlaunch::publish::generate_key();
    std::string pem = dlaunch::publish::private_key_pem(key.get());
    try {
        dlaunch::publish::write_private_file(*out, pem);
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
            args.value(arg, out);
        } else if (arg == "--scramble") {
            o.scramble = true;
        } else if (arg.starts_with("--")) {
            throw UsageError("archive: unknown argument '" + arg + "'");
        } else {
            const size_t eq = arg.find('=');
            if (eq == std::string::npos || eq == 0 || eq + 1 == arg.size())
                throw UsageError("archive: '" + arg + "' is not NAME=FILE");
            o.entries.push_back({arg.substr(0, eq), arg.substr(eq + 1)});
        }
    }
    if (!out) throw UsageError("archive: --out is required");
    if (o.entries.empty()) throw UsageError("archive: nothing to pack (NAME=FILE...)");
    o.out = *out;
    std::cout << dlaunch::publish::write_archive(o);
    return 0;
}

// A whole decimal number in [low, high] for `flag`.
uint64_t number(const std::string& flag, const std::string& text, uint64_t low, uint64_t high) {
    uint64_t n = 0;
    bool ok = !text.empty() && text.size() <= 16;
    for (const char c : text) {
        ok = ok && c >= '0' && c <= '9';
        if (ok) n = n * 10 + static_cast<uint64_t>(c - '0');
    }
    if (!ok || n < low || n > high)
        throw UsageError(flag + " needs a whole number from " + std::to_string(low) + " to " +
                         std::to_string(high) + ", not '" + text + "'");
    return n;
}

constexpr uint64_t kMaxSeq = 9007199254740991;

int32_t days(const std::optional<std::string>& text) {
    return text ? static_cast<int32_t>(number("--expires-in", *text, 1, 3650)) : 30;
}

// The subcommands on a content folder's releases.
int releases(const std::string& command, Args& args) {
    std::optional<std::string> out, key, to, keep, expires;
    while (!args.done()) {
        const std::string flag = args.next();
        if (flag == "--out")
            args.value(flag, out);
        else if (flag == "--key" && (command == "rollback" || command == "resign"))
            args.value(flag, key);
        else if (flag == "--expires-in" && (command == "rollback" || command == "resign"))
            args.value(flag, expires);
        else if (flag == "--to" && command == "rollback")
            args.value(flag, to);
        else if (flag == "--keep" && command == "prune")
            args.value(flag, keep);
        else
            throw UsageError(command + ": unknown argument '" + flag + "'");
    }
    if (!out) throw UsageError(command + ": --out is required");
    const std::string dir = out->ends_with('/') ? *out : *out + "/";
    namespace p = dlaunch::publish;
    if (command == "releases") {
        std::cout << p::list_releases(dir);
        return 0;
    }
    if (command == "prune") {
        if (!keep) throw UsageError("prune: --keep is required");
        std::cout << p::prune(dir, static_cast<int32_t>(number("--keep", *keep, 1, 1000000)));
        return 0;
    }
    if (!key) throw UsageError(command + ": --key is required");
    if (command == "rollback" && !to) throw UsageError("rollback: --to is required");
    const p::Pkey k = p::load_private_key(*key);
    const uint64_t seq = command == "rollback" ? p::rollback(dir, number("--to", *to, 1, kMaxSeq),
                                                             k.get(), days(expires))
                                               : p::resign(dir, k.get(), days(expires));
    std::cout << "release " << seq << " is live\n";
    return 0;
}

int show(Args& args) {
    if (args.done() || args.next_is_flag()) throw UsageError("show: which file?");
    const std::string file = args.next();
    if (!args.done()) throw UsageError("show: one file, not more");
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
    std::optional<std::string> out, version, key, seq, expires, target, depth;
    bool no_check = false;
    while (!args.done()) {
        const std::string flag = args.next();
        if (flag == "--out")
            args.value(flag, out);
        else if (flag == "--version-api")
            args.value(flag, version);
        else if (flag == "--key")
            args.value(flag, key);
        else if (flag == "--seq")
            args.value(flag, seq);
        else if (flag == "--expires-in")
            args.value(flag, expires);
        else if (flag == "--target")
            args.value(flag, target);
        else if (flag == "--patch-depth")
            args.value(flag, depth);
        else if (flag == "--no-check")
            no_check = true;
        else if (flag == "--aot")
            args.values(flag, o.aot);
        else if (flag == "--hotfix")
            args.values(flag, o.hotfix);
        else
            throw UsageError("unknown argument '" + flag + "'");
    }
    if (!out) throw UsageError("--out is required");
    if (!version) throw UsageError("--version-api is required");
    if (o.hotfix.empty()) throw UsageError("--hotfix is required: the game's assemblies");
    if (target && no_check) throw UsageError("--target and --no-check exclude each other");
    if (target) {
        o.target = dlaunch::engine::find_elf_target(*target);
        if (!o.target)
            throw UsageError("--target: unknown machine '" + *target + "' (one of " +
                             dlaunch::engine::elf_target_names() + ")");
    }
    if (no_check) o.target = nullptr;
    o.out = *out;
    o.version_api = *version;
    o.key = key;
    if ((seq || expires) && !key) throw UsageError("--seq and --expires-in need --key");
    if (seq) o.seq = number("--seq", *seq, 1, kMaxSeq);
    o.expires_in_days = days(expires);
    if (depth) o.patch_depth = static_cast<int32_t>(number("--patch-depth", *depth, 0, 100));
    const dlaunch::publish::Published done = dlaunch::publish::publish(o);
    if (!key)
        std::cerr << "dlaunch-publish: warning: the manifest is not signed (no --key); launchers "
                     "with a manifest_key refuse it\n";
    std::cout << done.listing << '\n' << done.patches;
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    dlaunch::engine::Console::set_sink(std::make_shared<QuietSink>());
    Args args(argc, argv);
    try {
        if (args.done()) throw UsageError("nothing to do");
        if (std::string_view(argv[1]) == "--help" || std::string_view(argv[1]) == "-h") {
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
        if (std::string_view(argv[1]) == "archive") {
            args.next();
            return archive(args);
        }
        for (const char* c : {"releases", "rollback", "resign", "prune"})
            if (std::string_view(argv[1]) == c) {
                args.next();
                return releases(c, args);
            }
        return publish(args);
    } catch (const UsageError& e) {
        std::cerr << "dlaunch-publish: " << e.what() << "\n\n" << usage();
        return 2;
    } catch (const std::exception& e) {
        std::cerr << "dlaunch-publish: " << e.what() << '\n';
        return 1;
    }
}
