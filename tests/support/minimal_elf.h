#pragma once
// A shared object written byte by byte, the smallest that dlopen takes: one loadable segment
// holding the dynamic table, its string, symbol and hash tables, and section headers that list
// them, exporting one function. Its parts can be left out, as a hostile or broken file leaves
// them out, and it is made for any class, byte order and machine, which this machine may not
// build.
#include <cstdint>
#include <string>
#include <vector>

namespace dlaunch::test {

struct MinimalElf {
    bool is64 = true;
    bool big_endian = false;
    uint16_t machine = 62;  // EM_X86_64
    // The function the symbol table defines.
    std::string function = "dlaunch_assembly_descriptor";
    // Entries of the dynamic table; without the first three dlopen reads through null pointers.
    bool strtab = true;
    bool symtab = true;
    bool hash = true;       // DT_HASH
    bool gnu_hash = false;  // DT_GNU_HASH instead of (or beside) DT_HASH
    bool dynamic = true;    // the PT_DYNAMIC program header
    // The buckets that the hash tables' headers count (they hold one, so more run past them).
    uint32_t buckets = 1;
    // Where the entries point: true moves DT_SYMTAB past the end of the loadable segment.
    bool symtab_outside = false;
    // True moves PT_DYNAMIC past the end of the loadable segment (its bytes still in the file).
    bool dynamic_outside = false;
};

// The MinimalElf of this machine's class, byte order and machine.
MinimalElf host_minimal_elf();
std::vector<uint8_t> minimal_elf(const MinimalElf& elf = host_minimal_elf());

}  // namespace dlaunch::test
