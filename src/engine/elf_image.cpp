#include "engine/elf_image.h"

#include <elf.h>

#include <array>
#include <bit>
#include <cstring>
#include <vector>

namespace dlaunch::engine {

namespace {

// The order matters: kHost below picks an entry by its position, so inserting a machine in the
// middle means moving those indices too.
constexpr std::array<ElfTarget, 5> kTargets = {{
    {"x86_64", ELFCLASS64, ELFDATA2LSB, EM_X86_64},
    {"aarch64", ELFCLASS64, ELFDATA2LSB, EM_AARCH64},
    {"armv7", ELFCLASS32, ELFDATA2LSB, EM_ARM},
    {"i686", ELFCLASS32, ELFDATA2LSB, EM_386},
    {"riscv64", ELFCLASS64, ELFDATA2LSB, EM_RISCV},
}};

#if defined(__x86_64__)
constexpr size_t kHost = 0;
#elif defined(__aarch64__)
constexpr size_t kHost = 1;
#elif defined(__arm__)
constexpr size_t kHost = 2;
#elif defined(__i386__)
constexpr size_t kHost = 3;
#elif defined(__riscv) && __riscv_xlen == 64
constexpr size_t kHost = 4;
#else
#error "this machine is not among the ELF targets of engine/elf_image.cpp"
#endif

constexpr uint8_t kNativeOrder =
    std::endian::native == std::endian::little ? ELFDATA2LSB : ELFDATA2MSB;

std::string machine_name(uint16_t machine) {
    for (const ElfTarget& t : kTargets)
        if (t.machine == machine) return t.name;
    return "ELF machine " + std::to_string(machine);
}

// Reverses the bytes in memory, so a 16-bit 0x1234 becomes 0x3412 on either kind of host.
template <class T>
T byte_swapped(T v) {
    if constexpr (sizeof(T) == 1) {
        return v;
    } else {
        T out{};
        auto* from = reinterpret_cast<const uint8_t*>(&v);
        auto* to = reinterpret_cast<uint8_t*>(&out);
        for (size_t i = 0; i < sizeof(T); ++i) to[i] = from[sizeof(T) - 1 - i];
        return out;
    }
}

}  // namespace

std::span<const ElfTarget> elf_targets() {
    return kTargets;
}

const ElfTarget& host_elf_target() {
    return kTargets[kHost];
}

const ElfTarget* find_elf_target(std::string_view name) {
    for (const ElfTarget& t : kTargets)
        if (name == t.name) return &t;
    return nullptr;
}

std::string elf_target_names() {
    std::string out;
    for (const ElfTarget& t : kTargets) out += (out.empty() ? "" : ", ") + std::string(t.name);
    return out;
}

// Copies with memcpy because a field may sit at any address, where a plain T pointer could be
// misaligned. Needs swap_ set already and offset + sizeof(T) within the bytes.
template <class T>
T ElfImage::get(uint64_t offset) const {
    T v;
    std::memcpy(&v, bytes_.data() + offset, sizeof v);
    return swap_ ? byte_swapped(v) : v;
}

// Each early return leaves elf_ false, which fault() reports as not_elf. The size is tested before
// the magic so that memcmp does not read past a short input.
ElfImage::ElfImage(std::span<const uint8_t> bytes) : bytes_(bytes) {
    if (bytes.size() < EI_NIDENT || std::memcmp(bytes.data(), ELFMAG, SELFMAG) != 0) return;
    class_ = bytes[EI_CLASS];
    order_ = bytes[EI_DATA];
    if ((class_ != ELFCLASS32 && class_ != ELFCLASS64) ||
        (order_ != ELFDATA2LSB && order_ != ELFDATA2MSB))
        return;
    is64_ = class_ == ELFCLASS64;
    // The class decides whether 64 or 52 bytes are required, and the fixed offsets read below rely
    // on that length.
    if (bytes.size() < (is64_ ? sizeof(Elf64_Ehdr) : sizeof(Elf32_Ehdr))) return;
    elf_ = true;
    swap_ = order_ != kNativeOrder;
    // These two offsets agree in both classes. Later ones differ because the entry address at 24
    // takes 8 bytes in one class and 4 in the other, which puts phoff_ at 32 or 28.
    type_ = get<uint16_t>(16);
    machine_ = get<uint16_t>(18);
    if (is64_) {
        phoff_ = get<uint64_t>(32);
        shoff_ = get<uint64_t>(40);
        phentsize_ = get<uint16_t>(54);
        phnum_ = get<uint16_t>(56);
        shentsize_ = get<uint16_t>(58);
        shnum_ = get<uint16_t>(60);
    } else {
        phoff_ = get<uint32_t>(28);
        shoff_ = get<uint32_t>(32);
        phentsize_ = get<uint16_t>(42);
        phnum_ = get<uint16_t>(44);
        shentsize_ = get<uint16_t>(46);
        shnum_ = get<uint16_t>(48);
    }
}

ElfFault ElfImage::fault(const ElfTarget& target) const {
    // Whether `count` items of `size` bytes from `offset` lie inside the bytes.
    const auto fits = [&](uint64_t offset, uint64_t count, uint64_t size) {
        return offset <= bytes_.size() && (size == 0 || count <= (bytes_.size() - offset) / size);
    };
    if (!elf_) return ElfFault::not_elf;
    if (class_ != target.elf_class || order_ != target.byte_order || machine_ != target.machine)
        return ElfFault::other_target;
    if (type_ != ET_DYN) return ElfFault::not_shared_object;
    if (phentsize_ != (is64_ ? sizeof(Elf64_Phdr) : sizeof(Elf32_Phdr)))
        return ElfFault::bad_headers;
    if (!fits(phoff_, phnum_, phentsize_) || (shnum_ != 0 && !fits(shoff_, shnum_, shentsize_)))
        return ElfFault::headers_cut;
    for (uint64_t i = 0; i < phnum_; ++i) {
        const uint64_t ph = phoff_ + i * phentsize_;
        const uint32_t type = get<uint32_t>(ph);
        if (type != PT_LOAD && type != PT_DYNAMIC) continue;
        const uint64_t offset = is64_ ? get<uint64_t>(ph + 8) : get<uint32_t>(ph + 4);
        const uint64_t size = is64_ ? get<uint64_t>(ph + 32) : get<uint32_t>(ph + 16);
        if (!fits(offset, size, 1)) return ElfFault::segment_cut;
        if (type == PT_DYNAMIC && pie(offset, size)) return ElfFault::not_shared_object;
    }
    if (!dynamic_problem().empty()) return ElfFault::bad_dynamic;
    return ElfFault::none;
}

std::vector<std::pair<uint64_t, uint64_t>> ElfImage::load_ranges() const {
    std::vector<std::pair<uint64_t, uint64_t>> out;
    for (uint64_t i = 0; i < phnum_; ++i) {
        const uint64_t ph = phoff_ + i * phentsize_;
        if (get<uint32_t>(ph) != PT_LOAD) continue;
        out.emplace_back(is64_ ? get<uint64_t>(ph + 8) : get<uint32_t>(ph + 4),
                         is64_ ? get<uint64_t>(ph + 32) : get<uint32_t>(ph + 16));
    }
    return out;
}

std::string ElfImage::dynamic_problem() const {
    struct Segment {
        uint32_t type;
        uint64_t offset, vaddr, filesz;
    };
    std::vector<Segment> loads;
    std::optional<Segment> dynamic;
    for (uint64_t i = 0; i < phnum_; ++i) {
        const uint64_t ph = phoff_ + i * phentsize_;
        const Segment s = is64_ ? Segment{get<uint32_t>(ph), get<uint64_t>(ph + 8),
                                          get<uint64_t>(ph + 16), get<uint64_t>(ph + 32)}
                                : Segment{get<uint32_t>(ph), get<uint32_t>(ph + 4),
                                          get<uint32_t>(ph + 8), get<uint32_t>(ph + 16)};
        if (s.type == PT_LOAD) loads.push_back(s);
        if (s.type == PT_DYNAMIC && !dynamic) dynamic = s;
    }
    // The loadable segment whose file bytes hold `size` bytes from address `addr`: dlopen maps
    // only those, and what it reads there must be what the file holds.
    const auto load_of = [&](uint64_t addr, uint64_t size) -> const Segment* {
        for (const Segment& l : loads)
            if (addr >= l.vaddr && addr - l.vaddr <= l.filesz &&
                size <= l.filesz - (addr - l.vaddr))
                return &l;
        return nullptr;
    };
    if (!dynamic) return "it has no dynamic table (PT_DYNAMIC)";
    const Segment* holder = load_of(dynamic->vaddr, dynamic->filesz);
    if (!holder || dynamic->offset != holder->offset + (dynamic->vaddr - holder->vaddr))
        return "its dynamic table (PT_DYNAMIC) is not inside a loadable segment";

    const uint64_t entry = is64_ ? 16 : 8, half = entry / 2;
    std::optional<uint64_t> strtab, symtab, hash, gnu_hash;
    bool ended = false;
    for (uint64_t at = dynamic->offset; at + entry <= dynamic->offset + dynamic->filesz;
         at += entry) {
        const uint64_t tag = is64_ ? get<uint64_t>(at) : get<uint32_t>(at);
        const uint64_t value = is64_ ? get<uint64_t>(at + half) : get<uint32_t>(at + half);
        if (tag == DT_NULL) {
            ended = true;
            break;
        }
        if (tag == DT_STRTAB) strtab = value;
        if (tag == DT_SYMTAB) symtab = value;
        if (tag == DT_HASH) hash = value;
        if (tag == DT_GNU_HASH) gnu_hash = value;
    }
    if (!ended) return "its dynamic table (PT_DYNAMIC) has no end (DT_NULL)";
    std::string missing;
    const auto lacks = [&missing](bool absent, const char* what) {
        if (absent) missing += (missing.empty() ? "" : ", ") + std::string(what);
    };
    lacks(!strtab, "DT_STRTAB");
    lacks(!symtab, "DT_SYMTAB");
    lacks(!hash && !gnu_hash, "a hash table (DT_HASH or DT_GNU_HASH)");
    if (!missing.empty()) return "its dynamic table lacks " + missing;

    const uint64_t word = is64_ ? 8 : 4;
    enum class Kind { plain, sysv_hash, gnu_hash };
    struct Table {
        const char* tag;
        std::optional<uint64_t> addr;
        Kind kind;
    };
    const Table tables[] = {{"DT_STRTAB", strtab, Kind::plain},
                            {"DT_SYMTAB", symtab, Kind::plain},
                            {"DT_HASH", hash, Kind::sysv_hash},
                            {"DT_GNU_HASH", gnu_hash, Kind::gnu_hash}};
    for (const Table& t : tables) {
        if (!t.addr) continue;
        // A hash table's header counts the words the loader reads after it.
        const uint64_t header = t.kind == Kind::sysv_hash ? 8 : t.kind == Kind::gnu_hash ? 16 : 1;
        const Segment* l = load_of(*t.addr, header);
        if (!l)
            return std::string("its dynamic table's ") + t.tag +
                   " points outside its loadable segments";
        const uint64_t at = l->offset + (*t.addr - l->vaddr);
        const uint64_t room = l->filesz - (*t.addr - l->vaddr) - header;
        uint64_t rest = 0;
        if (t.kind == Kind::sysv_hash)
            rest = (uint64_t{get<uint32_t>(at)} + get<uint32_t>(at + 4)) * 4;  // buckets, chains
        if (t.kind == Kind::gnu_hash)
            rest = uint64_t{get<uint32_t>(at)} * 4 + uint64_t{get<uint32_t>(at + 8)} * word;
        if (rest > room)
            return std::string("its hash table (") + t.tag + ") ends past its loadable segment";
    }
    return {};
}

bool ElfImage::pie(uint64_t offset, uint64_t size) const {
    // Executables built position-independent are ET_DYN too; dlopen refuses them by this flag.
    const uint64_t entry = is64_ ? 16 : 8, half = entry / 2;
    // An incomplete entry at the end is ignored: a size of 40 with 16-byte entries reads two.
    for (uint64_t at = offset; at + entry <= offset + size; at += entry) {
        const uint64_t tag = is64_ ? get<uint64_t>(at) : get<uint32_t>(at);
        const uint64_t value = is64_ ? get<uint64_t>(at + half) : get<uint32_t>(at + half);
        // DT_NULL ends the array, so whatever follows it in the segment is not an entry.
        if (tag == DT_NULL) return false;
        if (tag == DT_FLAGS_1) return (value & DF_1_PIE) != 0;
    }
    return false;
}

std::string ElfImage::explain(ElfFault fault, const ElfTarget& target) const {
    switch (fault) {
        case ElfFault::none:
            return {};
        case ElfFault::not_elf:
            return bytes_.empty() ? "it is empty, not an ELF shared object"
                                  : "not an ELF shared object";
        case ElfFault::other_target:
            return "built for " + machine_name(machine_) + " (" + (is64_ ? "64" : "32") + "-bit" +
                   (order_ == ELFDATA2MSB ? ", big-endian" : "") + "), not for the target " +
                   target.name;
        case ElfFault::not_shared_object:
            switch (type_) {
                case ET_DYN:
                    return "a position-independent executable, not a shared object";
                case ET_EXEC:
                    return "an ELF executable, not a shared object";
                case ET_REL:
                    return "an ELF relocatable object, not a shared object";
                case ET_CORE:
                    return "an ELF core dump, not a shared object";
                default:
                    return "an ELF file of type " + std::to_string(type_) + ", not a shared object";
            }
        case ElfFault::bad_headers:
            return "its ELF program headers are malformed";
        case ElfFault::headers_cut:
            return "cut short: its headers end past the end of the bytes";
        case ElfFault::segment_cut:
            return "cut short: a loadable segment ends past the end of the bytes";
        case ElfFault::bad_dynamic:
            return dynamic_problem() + ", which dlopen reads (it would crash or refuse it)";
    }
    return "unknown fault";
}

std::optional<bool> ElfImage::exports_function(std::string_view name) const {
    const uint64_t shsize = is64_ ? sizeof(Elf64_Shdr) : sizeof(Elf32_Shdr);
    const uint64_t symsize = is64_ ? sizeof(Elf64_Sym) : sizeof(Elf32_Sym);
    // section() steps by the struct size, so entries of another size would be read at the wrong
    // places.
    if (!elf_ || shnum_ == 0 || shentsize_ != shsize) return std::nullopt;
    struct Section {
        uint32_t type, link;
        uint64_t offset, size, entsize;
    };
    const auto section = [&](uint64_t i) {
        const uint64_t sh = shoff_ + i * shsize;
        if (is64_)
            return Section{get<uint32_t>(sh + 4), get<uint32_t>(sh + 40), get<uint64_t>(sh + 24),
                           get<uint64_t>(sh + 32), get<uint64_t>(sh + 56)};
        return Section{get<uint32_t>(sh + 4), get<uint32_t>(sh + 24), get<uint32_t>(sh + 16),
                       get<uint32_t>(sh + 20), get<uint32_t>(sh + 36)};
    };
    const auto inside = [&](const Section& s) {
        return s.offset <= bytes_.size() && s.size <= bytes_.size() - s.offset;
    };
    for (uint64_t i = 0; i < shnum_; ++i) {
        const Section dynsym = section(i);
        if (dynsym.type != SHT_DYNSYM) continue;
        // link is the index of the string table that names these symbols, so it is checked before
        // section() uses it to reach a header.
        if (dynsym.entsize != symsize || !inside(dynsym) || dynsym.link >= shnum_)
            return std::nullopt;
        const Section strtab = section(dynsym.link);
        if (strtab.type != SHT_STRTAB || !inside(strtab)) return std::nullopt;
        const auto* strings = reinterpret_cast<const char*>(bytes_.data() + strtab.offset);
        for (uint64_t at = dynsym.offset; at + symsize <= dynsym.offset + dynsym.size;
             at += symsize) {
            const uint32_t name_at = get<uint32_t>(at);
            // The 32-bit symbol keeps its value and size ahead of these bytes (4 + 4 + 4 = 12);
            // the 64-bit one has them after.
            const uint8_t info = get<uint8_t>(at + (is64_ ? 4 : 12));
            const uint8_t other = get<uint8_t>(at + (is64_ ? 5 : 13));
            const uint16_t shndx = get<uint16_t>(at + (is64_ ? 6 : 14));
            if (name_at >= strtab.size) continue;
            // Bounded by the end of the table, so a last name without a terminator stops there.
            const std::string_view sym(strings + name_at,
                                       strnlen(strings + name_at, strtab.size - name_at));
            const uint8_t type = ELF64_ST_TYPE(info), bind = ELF64_ST_BIND(info);
            const uint8_t visibility = ELF64_ST_VISIBILITY(other);
            // SHN_UNDEF marks a symbol this file imports, which is no export even when the name
            // matches.
            if (sym == name && shndx != SHN_UNDEF && (type == STT_FUNC || type == STT_GNU_IFUNC) &&
                (bind == STB_GLOBAL || bind == STB_WEAK || bind == STB_GNU_UNIQUE) &&
                (visibility == STV_DEFAULT || visibility == STV_PROTECTED))
                return true;
        }
        return false;
    }
    // A shared object that links dynamically always has one; without it nothing is exported.
    return false;
}

}  // namespace dlaunch::engine
