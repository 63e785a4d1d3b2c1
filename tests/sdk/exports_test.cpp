// What the installed libraries export (the Sdk.* fixture installs them), against the lists
// tests/sdk/exports_<library>.txt: every symbol of our own namespace in the dynamic symbol table
// (nm -D --defined-only) must belong to a listed entity, and every listed entity must still be
// exported. An entity is a qualified name: a
// class (its members, vtable and typeinfo) or a function (its overloads). So a DLAUNCH_EXPORT
// added by accident fails here with the symbol's name, and so does an export that a game module
// or the host relies on and that went away.
#include <gtest/gtest.h>

#include <cxxabi.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace {

struct Symbol {
    char type;         // nm's letter: T, D, B, R strong; W, V, u weak or unique
    std::string name;  // mangled
};

std::vector<Symbol> dynamic_symbols(const std::string& library) {
    const std::string command = std::string(DLAUNCH_NM) + " -D --defined-only '" + library + "'";
    std::vector<Symbol> out;
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
    if (!pipe) return out;
    char line[8192];
    while (std::fgets(line, sizeof line, pipe.get())) {
        // "ADDRESS TYPE NAME"
        std::string_view l(line);
        while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.remove_suffix(1);
        const size_t a = l.find(' ');
        if (a == std::string_view::npos || a + 3 > l.size()) continue;
        out.push_back({l[a + 1], std::string(l.substr(a + 3))});
    }
    return out;
}

std::string demangled(const std::string& name) {
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> d(
        abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status), std::free);
    return status == 0 && d ? std::string(d.get()) : name;
}

// The qualified name of the entity a mangled symbol belongs to ("dlaunch::engine::Console" for
// Console::info, its vtable and its typeinfo); empty for what is not a name of a namespace or
// class (the typeinfo of a function type, of a pointer). C names are themselves.
std::string entity_of(std::string_view m) {
    if (!m.starts_with("_Z")) return std::string(m);
    m.remove_prefix(2);
    // Special names: vtable, VTT, typeinfo and its name, guard variables, thunks, TLS helpers.
    if (m.starts_with("TV") || m.starts_with("TT") || m.starts_with("TI") || m.starts_with("TS") ||
        m.starts_with("TW") || m.starts_with("TH") || m.starts_with("GV") || m.starts_with("GR")) {
        m.remove_prefix(2);
    } else if (m.starts_with("TC")) {
        m.remove_prefix(2);
    } else if (m.starts_with("Th") || m.starts_with("Tv") || m.starts_with("Tc")) {
        // h<offset>_ / v<offset>_<offset>_ before the encoding
        m.remove_prefix(2);
        const size_t u = m.find('_');
        if (u == std::string_view::npos) return {};
        m.remove_prefix(u + 1);
        if (!m.empty() && !std::isdigit(static_cast<unsigned char>(m[0])) && m[0] != 'N' &&
            m[0] != 'Z') {
            const size_t u2 = m.find('_');
            if (u2 != std::string_view::npos) m.remove_prefix(u2 + 1);
        }
    }
    if (m.starts_with("Z")) m.remove_prefix(1);  // a local entity: named by its function
    std::vector<std::string> parts;
    auto source_name = [&]() -> bool {
        size_t n = 0, i = 0;
        while (i < m.size() && std::isdigit(static_cast<unsigned char>(m[i])))
            n = n * 10 + static_cast<size_t>(m[i++] - '0');
        if (i == 0 || i + n > m.size()) return false;
        parts.emplace_back(m.substr(i, n));
        m.remove_prefix(i + n);
        while (m.starts_with("B")) {  // ABI tags
            m.remove_prefix(1);
            size_t t = 0, j = 0;
            while (j < m.size() && std::isdigit(static_cast<unsigned char>(m[j])))
                t = t * 10 + static_cast<size_t>(m[j++] - '0');
            m.remove_prefix(std::min(m.size(), j + t));
        }
        return true;
    };
    if (m.starts_with("N")) {
        m.remove_prefix(1);
        while (!m.empty() &&
               (m[0] == 'r' || m[0] == 'V' || m[0] == 'K' || m[0] == 'R' || m[0] == 'O'))
            m.remove_prefix(1);
        if (m.starts_with("St")) {
            parts.emplace_back("std");
            m.remove_prefix(2);
        } else if (m.starts_with("S")) {
            return {};  // another abbreviation of std
        }
        while (!m.empty() && std::isdigit(static_cast<unsigned char>(m[0])))
            if (!source_name()) break;
    } else if (m.starts_with("St")) {
        parts.emplace_back("std");
        m.remove_prefix(2);
        source_name();
    } else if (!m.empty() && std::isdigit(static_cast<unsigned char>(m[0]))) {
        source_name();
    }
    std::string out;
    for (const std::string& p : parts) out += (out.empty() ? "" : "::") + p;
    return out;
}

// What the linker defines in every shared object and what sanitizers add.
bool ignored(const std::string& name) {
    static const std::set<std::string> linker = {"_init", "_fini", "__bss_start", "_edata", "_end"};
    return linker.count(name) || name.starts_with("__asan") || name.starts_with("__odr_asan") ||
           name.starts_with("__ubsan") || name.starts_with("__tsan") ||
           name.starts_with("__sancov");
}

std::set<std::string> listed(const std::string& file) {
    std::set<std::string> out;
    std::ifstream in(file);
    EXPECT_TRUE(in) << "cannot read " << file;
    std::string line;
    while (std::getline(in, line)) {
        while (!line.empty() && (line.back() == ' ' || line.back() == '\r')) line.pop_back();
        if (line.empty() || line[0] == '#') continue;
        EXPECT_TRUE(out.insert(line).second) << file << " lists " << line << " twice";
    }
    return out;
}

// The listed entity that covers `entity` (itself or an enclosing class or namespace), or null.
const std::string* covering(const std::set<std::string>& list, const std::string& entity) {
    for (std::string e = entity;;) {
        if (auto it = list.find(e); it != list.end()) return &*it;
        const size_t at = e.rfind("::");
        if (at == std::string::npos) return nullptr;
        e.resize(at);
    }
}

// `other_list` is the list of the other library: this one may hold weak copies of its types (the
// typeinfo of an engine component that libdlaunch uses), never a definition of its own of them.
void check_exports(const std::string& library, const std::string& list_file,
                   const std::string& other_list) {
    const std::vector<Symbol> symbols = dynamic_symbols(library);
    ASSERT_FALSE(symbols.empty()) << DLAUNCH_NM << " listed nothing for " << library;
    const std::set<std::string> list = listed(list_file);
    const std::set<std::string> other = listed(other_list);
    std::set<std::string> used;
    size_t vague = 0;
    for (const Symbol& s : symbols) {
        if (ignored(s.name)) continue;
        const std::string entity = entity_of(s.name);
        const bool ours =
            entity == "dlaunch" || entity.starts_with("dlaunch::") || !s.name.starts_with("_Z");
        const bool weak = s.type == 'W' || s.type == 'V' || s.type == 'u';
        if (weak && (!ours || covering(other, entity))) {
            // A copy that every user emits for itself of a template or type of another namespace
            // (std::vector<std::string>::..., the typeinfo of void()) or of the other library:
            // not an interface of this one.
            ++vague;
            continue;
        }
        if (const std::string* e = covering(list, entity)) {
            used.insert(*e);
            continue;
        }
        ADD_FAILURE() << library << " exports " << demangled(s.name) << " (" << s.name << ", "
                      << s.type << "), of " << (entity.empty() ? "no named entity" : entity)
                      << ", which " << list_file
                      << " does not list: leave it hidden (no DLAUNCH_EXPORT), or list it when "
                         "a game module or the host must call it";
    }
    for (const std::string& e : list)
        if (!used.count(e))
            ADD_FAILURE() << list_file << " lists " << e << ", which " << library
                          << " does not export (any more): game modules or the host that use it "
                             "would not load; mark it DLAUNCH_EXPORT or drop it from the list";
    ::testing::Test::RecordProperty("vague_linkage_symbols", static_cast<int>(vague));
}

TEST(Exports, LibdlaunchEngineExportsItsListedApiOnly) {
    check_exports(DLAUNCH_ENGINE_LIBRARY, DLAUNCH_ENGINE_EXPORTS, DLAUNCH_EXPORTS);
}

TEST(Exports, LibdlaunchExportsItsListedApiOnly) {
    check_exports(DLAUNCH_LIBRARY, DLAUNCH_EXPORTS, DLAUNCH_ENGINE_EXPORTS);
}

// The reader of the symbol table itself, on names of each kind.
TEST(Exports, EntitiesAreReadFromMangledNames) {
    EXPECT_EQ(
        entity_of("_ZN7dlaunch6engine7Console4infoESt17basic_string_viewIcSt11char_traitsIcEE"),
        "dlaunch::engine::Console::info");
    EXPECT_EQ(entity_of("_ZTVN7dlaunch6engine10StderrSinkE"), "dlaunch::engine::StderrSink");
    EXPECT_EQ(entity_of("_ZTIN7dlaunch7DlaunchE"), "dlaunch::Dlaunch");
    EXPECT_EQ(entity_of("_ZNK7dlaunch6engine3App9data_pathB5cxx11Ev"),
              "dlaunch::engine::App::data_path");
    EXPECT_EQ(entity_of("_ZN7dlaunch6engine5filesEv"), "dlaunch::engine::files");
    EXPECT_EQ(entity_of("_ZN7dlaunch6E_task12run_snapshotIJA15_cEEEvDpRKT_"),
              "dlaunch::E_task::run_snapshot");
    EXPECT_EQ(entity_of("_ZThn8_N7dlaunch6engine5Scene6updateEv"),
              "dlaunch::engine::Scene::update");
    EXPECT_EQ(entity_of("_ZNSt6vectorIiSaIiEE17_M_realloc_insertEv"), "std::vector");
    EXPECT_EQ(entity_of("_ZTIFvvE"), "");
    EXPECT_EQ(entity_of("dlaunch_assembly_descriptor"), "dlaunch_assembly_descriptor");
    const std::set<std::string> list = {"dlaunch::engine::Console", "dlaunch::engine::files"};
    EXPECT_NE(covering(list, "dlaunch::engine::Console::info"), nullptr);
    EXPECT_NE(covering(list, "dlaunch::engine::files"), nullptr);
    EXPECT_EQ(covering(list, "dlaunch::engine::files_backend"), nullptr);
    EXPECT_EQ(covering(list, "dlaunch::engine"), nullptr);
}

}  // namespace
