#include "boot/eversion_hybrid.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>

#include "engine/chars.h"
#include "io/ufile.h"
#include "util/byte_array.h"
#include "util/eutil.h"
#include "util/text_form.h"

namespace dlaunch {

std::string Eversion_hybrid::fileName = "_versionh";

namespace {

using List = std::vector<std::shared_ptr<Ufile_item>>;

// A manifest lists a game's modules: far fewer than this, which keeps reading one within a few
// tens of megabytes whatever its counts claim.
constexpr int32_t kMaxEntries = 100000;
// The smallest entry the entry check lets through: a one-byte name and a 32-digit md5, each
// after its count, and the length.
constexpr int64_t kMinEntryBytes = 4 + 1 + 4 + 32 + 4;

// The name in quotes, with control characters, quotes and backslashes escaped, so the reason
// stays one readable line whatever the name holds.
std::string quoted(const std::string& name) {
    std::string s = "\"";
    for (const char ch : name) {
        if (chars::is_control(ch)) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02X", static_cast<unsigned char>(ch));
            s += hex;
        } else {
            if (ch == '"' || ch == '\\') s += '\\';
            s += ch;
        }
    }
    return s + "\"";
}

// Why entry `i` of a list must not be used, as 'hotfix[1] "a/b": name holds "/"'.
std::optional<std::string> refusal(const Ufile_item& item, const char* list_name, size_t i) {
    auto why = hostile_entry(item);
    if (!why) return std::nullopt;
    return std::string(list_name) + "[" + std::to_string(i) + "] " + quoted(item.name) + ": " +
           *why;
}

// Reads one list. It is refused at once when its count passes what is left of the manifest's
// limit (`room`) or what the bytes left could hold, and at the first entry the entry check
// refuses: memory follows the entries actually read, never the count.
void read_list(ByteArray& ba, List& list, const char* list_name, int32_t& room) {
    const int32_t n = ba.readInt();
    if (n <= 0) return;
    const std::string what =
        "Eversion_hybrid: " + std::string(list_name) + " count " + std::to_string(n);
    if (n > room)
        throw std::invalid_argument(what + " passes the " + std::to_string(kMaxEntries) +
                                    " entries a manifest may list");
    const int64_t need = n * kMinEntryBytes;
    if (need > ba.available())
        throw std::invalid_argument(what + " needs at least " + std::to_string(need) +
                                    " bytes, and " + std::to_string(std::max(ba.available(), 0)) +
                                    " are left");
    room -= n;
    for (int32_t i = 0; i < n; ++i) {
        std::string name = ba.readUTF();
        std::string md5 = ba.readUTF();
        const int32_t length = ba.readInt();
        auto item = std::make_shared<Ufile_item>(std::move(name), std::move(md5), length);
        if (auto why = refusal(*item, list_name, list.size()))
            throw std::invalid_argument("hostile manifest entry " + *why);
        list.push_back(std::move(item));
    }
}

const Ufile_item& entry_at(const List& list, size_t i, const char* list_name) {
    if (!list[i])
        throw std::invalid_argument("Eversion_hybrid: " + std::string(list_name) + "[" +
                                    std::to_string(i) + "] holds no entry");
    return *list[i];
}

void write_list(ByteArray& ba, const List& list, const char* list_name) {
    ba.writeInt(static_cast<int32_t>(list.size()));
    for (size_t i = 0; i < list.size(); ++i) {
        const Ufile_item& item = entry_at(list, i, list_name);
        ba.writeUTF(std::string_view(item.name));
        ba.writeUTF(std::string_view(item.md5));
        ba.writeInt(item.length);
    }
}

void list_text(std::string& out, const List& list, const char* list_name) {
    for (size_t i = 0; i < list.size(); ++i) {
        const Ufile_item& item = entry_at(list, i, list_name);
        out += '\n';
        out += item.name;
        out += '=';
        out += item.md5;
        out += '=';
        text_form::append(out, item.length);
    }
}

std::optional<std::string> first_hostile(const List& list, const char* list_name) {
    for (size_t i = 0; i < list.size(); ++i) {
        if (!list[i]) return std::string(list_name) + "[" + std::to_string(i) + "]: no entry";
        if (auto why = refusal(*list[i], list_name, i)) return why;
    }
    return std::nullopt;
}

}  // namespace

Eversion_hybrid::Eversion_hybrid() {
    doc = "aot版本数据文件";
}

void Eversion_hybrid::read(ByteArray& ba) {
    ba.pos = 0;
    version_api = ba.readUTF();
    int32_t room = kMaxEntries;
    read_list(ba, aot, "aot", room);
    read_list(ba, hotfix, "hotfix", room);
}

void Eversion_hybrid::write(ByteArray& ba) {
    ba.writeUTF(std::string_view(version_api));
    write_list(ba, aot, "aot");
    write_list(ba, hotfix, "hotfix");
}

std::string Eversion_hybrid::write_info_file(const std::optional<std::string>& file) {
    std::string s = version_api;
    s += "\naot:";
    list_text(s, aot, "aot");
    s += "\nhotfix:";
    list_text(s, hotfix, "hotfix");
    if (!file || file->empty())
        Eutil::log(s);
    else
        Ufile::WriteAllText(*file, s);
    return s;
}

void Eversion_hybrid::add_aot(const std::string& n, const std::string& md5, int32_t l) {
    add_file(aot, n, md5, l);
}

void Eversion_hybrid::add_hotfix(const std::string& n, const std::string& md5, int32_t l) {
    add_file(hotfix, n, md5, l);
}

void Eversion_hybrid::clear() {
    Eutil::log("Eversion_hybrid，我被清理了");
    aot.clear();
    hotfix.clear();
}

std::optional<std::string> Eversion_hybrid::first_hostile_entry() const {
    if (auto why = first_hostile(aot, "aot")) return why;
    return first_hostile(hotfix, "hotfix");
}

}  // namespace dlaunch
