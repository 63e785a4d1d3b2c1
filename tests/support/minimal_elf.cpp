/*
 * Builds an ELF shared object in memory, tables first, then the headers that describe them.
 * minimal_elf() leaves zeroed room for the ELF and program headers, appends the string, symbol,
 * hash and dynamic tables through a Writer and keeps the offset of each. Those offsets double as
 * virtual addresses, because the segment loads at address 0, so a table must not move once its
 * offset is taken. A variant drops or redirects the entries that lead to the string, symbol and
 * hash tables, while the bytes of those tables are written regardless.
 */
#include "support/minimal_elf.h"

#include <elf.h>

#include <bit>

namespace dlaunch::test {

namespace {

// Little- or big-endian fields appended or patched in place.
class Writer {
  public:
    explicit Writer(bool big_endian) : big_(big_endian) {}
    std::vector<uint8_t>& bytes() { return b_; }
    size_t size() const { return b_.size(); }
    void pad_to(size_t alignment) {
        while (b_.size() % alignment) b_.push_back(0);
    }
    void put(uint64_t v, size_t width) { put_at(b_.size(), v, width); }
    // Byte i of the value, counted from the lowest, lands at at + i, or at at + width - 1 - i for
    // big-endian: 0x0102 in 2 bytes becomes 02 01 or 01 02. Bits above the width are dropped.
    // Writing past the end grows the buffer with zeros, which is how put() appends.
    void put_at(size_t at, uint64_t v, size_t width) {
        if (b_.size() < at + width) b_.resize(at + width, 0);
        for (size_t i = 0; i < width; ++i)
            b_[at + (big_ ? width - 1 - i : i)] = static_cast<uint8_t>(v >> (8 * i));
    }
    void put_text(const std::string& s) {
        b_.insert(b_.end(), s.begin(), s.end());
        b_.push_back(0);
    }

  private:
    bool big_;
    std::vector<uint8_t> b_;
};

// The hash that DT_GNU_HASH lookups use, wrapping at 32 bits: "a" gives 5381 * 33 + 97 = 177670.
// The cast keeps bytes above 127 positive where char is signed.
uint32_t gnu_hash(const std::string& s) {
    uint32_t h = 5381;
    for (const char c : s) h = h * 33 + static_cast<uint8_t>(c);
    return h;
}

}  // namespace

MinimalElf host_minimal_elf() {
    MinimalElf e;
    e.is64 = sizeof(void*) == 8;
    e.big_endian = std::endian::native == std::endian::big;
#if defined(__x86_64__)
    e.machine = EM_X86_64;
#elif defined(__aarch64__)
    e.machine = EM_AARCH64;
#elif defined(__arm__)
    e.machine = EM_ARM;
#elif defined(__i386__)
    e.machine = EM_386;
#elif defined(__riscv)
    e.machine = EM_RISCV;
#endif
    return e;
}

std::vector<uint8_t> minimal_elf(const MinimalElf& e) {
    const size_t word = e.is64 ? 8 : 4;
    const size_t ehdr = e.is64 ? sizeof(Elf64_Ehdr) : sizeof(Elf32_Ehdr);
    const size_t phdr = e.is64 ? sizeof(Elf64_Phdr) : sizeof(Elf32_Phdr);
    const size_t shdr = e.is64 ? sizeof(Elf64_Shdr) : sizeof(Elf32_Shdr);
    const size_t sym = e.is64 ? sizeof(Elf64_Sym) : sizeof(Elf32_Sym);
    const size_t phnum = 3;  // PT_LOAD, PT_DYNAMIC, PT_GNU_STACK
    Writer w(e.big_endian);

    // The tables, after the headers; section names share the dynamic string table.
    const size_t dynstr = ehdr + phnum * phdr;
    // The headers are patched in at the end, when the offsets they hold are known. For the 64-bit
    // class they take 64 + 3 * 56 = 232 bytes, so dynstr is 232.
    w.bytes().resize(dynstr, 0);
    // The empty string must come first: symbol 0 and the null section have name offset 0. The
    // function's name therefore starts at offset 1.
    w.put_text("");
    const size_t fn_name = w.size() - dynstr;
    w.put_text(e.function);
    const char* names[] = {".dynsym", ".dynstr", ".hash", ".dynamic"};
    size_t name_at[4];
    for (size_t i = 0; i < 4; ++i) {
        name_at[i] = w.size() - dynstr;
        w.put_text(names[i]);
    }
    const size_t dynstr_size = w.size() - dynstr;
    w.pad_to(word);

    // Symbol 0 is null; symbol 1 the function, "defined" at the string table's first byte.
    const size_t dynsym = w.size();
    w.bytes().resize(dynsym + 2 * sym, 0);
    const size_t s1 = dynsym + sym;
    w.put_at(s1, fn_name, 4);
    const uint8_t info = ELF64_ST_INFO(STB_GLOBAL, STT_FUNC);
    if (e.is64) {
        w.put_at(s1 + 4, info, 1);
        w.put_at(s1 + 6, 1, 2);  // st_shndx: .dynsym, any section but SHN_UNDEF
        // A lookup yields this address, but it holds a zero byte in a segment without PF_X, so the
        // symbol can be found and must not be called.
        w.put_at(s1 + 8, dynstr, 8);
    } else {
        w.put_at(s1 + 4, dynstr, 4);
        w.put_at(s1 + 12, info, 1);
        w.put_at(s1 + 14, 1, 2);
    }

    // DT_HASH: one bucket holding symbol 1, whose chain ends.
    const size_t hash = w.size();
    // In order: the bucket count, the chain count (one per symbol, so 2), the bucket, and the
    // chains of symbols 0 and 1, where 0 ends a chain. These five words are the 20 bytes that the
    // .hash section header states.
    for (const uint32_t v : {e.buckets, 2u, 1u, 0u, 0u}) w.put(v, 4);
    w.pad_to(word);
    // DT_GNU_HASH: one bucket from symbol 1, a bloom word that lets every name through.
    const size_t gnu = w.size();
    for (const uint32_t v : {e.buckets, 1u, 1u, 6u}) w.put(v, 4);
    w.put(~uint64_t{0}, word);
    // The bucket, then the hash of symbol 1. Its low bit is set to mark the end of the chain; a
    // lookup ignores that bit when it compares hashes.
    w.put(1, 4);
    w.put(gnu_hash(e.function) | 1, 4);
    w.pad_to(word);

    // The dynamic table, last of the loaded bytes.
    const size_t dynamic = w.size();
    // Room for eight tag and value pairs, one more than the seven written with all four flags on.
    // The end is fixed before the entries because symtab_outside needs an address beyond it. With
    // the default function name in 64 bits, dynamic is 400 and load_end is 400 + 96 + 32 = 528.
    const uint64_t load_end = dynamic + 6 * 2 * word + 2 * 2 * word;
    auto entry = [&](uint64_t tag, uint64_t value) {
        w.put(tag, word);
        w.put(value, word);
    };
    if (e.hash) entry(DT_HASH, hash);
    if (e.gnu_hash) entry(DT_GNU_HASH, gnu);
    if (e.strtab) entry(DT_STRTAB, dynstr);
    if (e.symtab) entry(DT_SYMTAB, e.symtab_outside ? load_end + 0x1000 : dynsym);
    entry(DT_STRSZ, dynstr_size);
    entry(DT_SYMENT, sym);
    entry(DT_NULL, 0);
    const size_t dynamic_size = w.size() - dynamic;
    w.bytes().resize(load_end, 0);  // room for the entries a variant leaves out
    w.pad_to(word);

    // Section headers: null, .dynsym, .dynstr, .hash, .dynamic.
    const size_t shoff = w.size();
    // A link is an index into this header table, counting the null header as 0: .dynsym and
    // .dynamic point to 2, .dynstr, and .hash to 1, .dynsym. The info of .dynsym is its first
    // symbol that is not local. Reordering the sections means changing these and e_shstrndx.
    struct Section {
        size_t name;
        uint32_t type;
        size_t at, size, link, info, entsize;
    } const sections[] = {{name_at[0], SHT_DYNSYM, dynsym, 2 * sym, 2, 1, sym},
                          {name_at[1], SHT_STRTAB, dynstr, dynstr_size, 0, 0, 0},
                          {name_at[2], SHT_HASH, hash, 20, 1, 0, 4},
                          {name_at[3], SHT_DYNAMIC, dynamic, dynamic_size, 2, 0, 2 * word}};
    w.bytes().resize(shoff + shdr, 0);
    for (const Section& s : sections) {
        const size_t at = w.size();
        w.bytes().resize(at + shdr, 0);
        w.put_at(at, s.name, 4);
        w.put_at(at + 4, s.type, 4);
        if (e.is64) {
            w.put_at(at + 8, SHF_ALLOC, 8);
            w.put_at(at + 16, s.at, 8);  // sh_addr: the file is loaded at address 0
            w.put_at(at + 24, s.at, 8);
            w.put_at(at + 32, s.size, 8);
            w.put_at(at + 40, s.link, 4);
            w.put_at(at + 44, s.info, 4);
            w.put_at(at + 48, word, 8);
            w.put_at(at + 56, s.entsize, 8);
        } else {
            w.put_at(at + 8, SHF_ALLOC, 4);
            w.put_at(at + 12, s.at, 4);
            w.put_at(at + 16, s.at, 4);
            w.put_at(at + 20, s.size, 4);
            w.put_at(at + 24, s.link, 4);
            w.put_at(at + 28, s.info, 4);
            w.put_at(at + 32, word, 4);
            w.put_at(at + 36, s.entsize, 4);
        }
    }
    const size_t shnum = 5;

    // The ELF header.
    std::vector<uint8_t>& b = w.bytes();
    b[0] = ELFMAG0;
    b[1] = ELFMAG1;
    b[2] = ELFMAG2;
    b[3] = ELFMAG3;
    b[EI_CLASS] = e.is64 ? ELFCLASS64 : ELFCLASS32;
    b[EI_DATA] = e.big_endian ? ELFDATA2MSB : ELFDATA2LSB;
    b[EI_VERSION] = EV_CURRENT;
    w.put_at(16, ET_DYN, 2);
    w.put_at(18, e.machine, 2);
    w.put_at(20, EV_CURRENT, 4);
    const size_t rest = e.is64 ? 32 : 28;  // e_phoff onwards
    w.put_at(rest, ehdr, word);
    w.put_at(rest + word, shoff, word);
    // This is 32 + 16 + 4 = 52 in 64 bits and 28 + 8 + 4 = 40 in 32 bits. e_entry and e_flags keep
    // their zeros.
    const size_t halves = rest + 2 * word + 4;  // after e_flags
    w.put_at(halves, ehdr, 2);
    w.put_at(halves + 2, phdr, 2);
    w.put_at(halves + 4, phnum, 2);
    w.put_at(halves + 6, shdr, 2);
    w.put_at(halves + 8, shnum, 2);
    w.put_at(halves + 10, 2, 2);  // e_shstrndx: .dynstr

    // Program headers: the whole table area read-write at address 0, the dynamic table in it.
    const uint64_t loaded = e.dynamic_outside ? dynamic : load_end;
    // PT_NULL keeps the count at three when the dynamic header is left out, so no offset shifts.
    // PT_GNU_STACK without PF_X says that the object needs no executable stack, which a loader may
    // otherwise assume.
    struct Segment {
        uint32_t type, flags;
        uint64_t at, size, align;
    } const segments[] = {{PT_LOAD, PF_R | PF_W, 0, loaded, 0x1000},
                          {e.dynamic ? uint32_t{PT_DYNAMIC} : uint32_t{PT_NULL}, PF_R | PF_W,
                           dynamic, dynamic_size, word},
                          {PT_GNU_STACK, PF_R | PF_W, 0, 0, 16}};
    for (size_t i = 0; i < phnum; ++i) {
        const Segment& s = segments[i];
        const size_t at = ehdr + i * phdr;
        w.put_at(at, s.type, 4);
        // p_flags comes second in the 64-bit header but next to last in the 32-bit one, so the two
        // layouts differ in order as well as width.
        if (e.is64) {
            w.put_at(at + 4, s.flags, 4);
            w.put_at(at + 8, s.at, 8);     // p_offset
            w.put_at(at + 16, s.at, 8);    // p_vaddr
            w.put_at(at + 24, s.at, 8);    // p_paddr
            w.put_at(at + 32, s.size, 8);  // p_filesz
            w.put_at(at + 40, s.size, 8);  // p_memsz
            w.put_at(at + 48, s.align, 8);
        } else {
            w.put_at(at + 4, s.at, 4);
            w.put_at(at + 8, s.at, 4);
            w.put_at(at + 12, s.at, 4);
            w.put_at(at + 16, s.size, 4);
            w.put_at(at + 20, s.size, 4);
            w.put_at(at + 24, s.flags, 4);
            w.put_at(at + 28, s.align, 4);
        }
    }
    return b;
}

}  // namespace dlaunch::test
