#pragma once
// The headers of an ELF file read from its bytes, of either class and byte order, without loading
// it: which machine it is built for, whether it is a whole shared object, and which functions it
// exports. The runtimes check a module with it before dlopen; the publisher checks modules for
// the machine they are published for. Pure; any thread; the bytes must outlive the reader.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/export.h"

namespace dlaunch::engine {

// A machine that modules are built for: the ELF class, byte order and machine number it loads.
struct ElfTarget {
    const char* name;    // "x86_64", "aarch64", ...
    uint8_t elf_class;   // ELFCLASS32 or ELFCLASS64
    uint8_t byte_order;  // ELFDATA2LSB or ELFDATA2MSB
    uint16_t machine;    // EM_*
};

// The machines known by name, and this one.
std::span<const ElfTarget> elf_targets();
DLAUNCH_EXPORT const ElfTarget& host_elf_target();
// Null when `name` is none of elf_targets().
const ElfTarget* find_elf_target(std::string_view name);
// "x86_64, aarch64, ..."
std::string elf_target_names();

// Why bytes cannot load as a shared object on a target, in the order they are checked.
enum class ElfFault : uint8_t {
    none,
    not_elf,            // no ELF magic, or an unknown class or byte order
    other_target,       // class, byte order or machine is not the target's
    not_shared_object,  // an executable (position-independent ones too), a relocatable object
    bad_headers,        // the program header entries are not of the class's size
    headers_cut,        // the program or section header table ends past the bytes
    segment_cut,        // a loadable segment ends past the bytes
    // No dynamic table inside a loadable segment, or one without a string table, a symbol table
    // and a hash table inside loadable segments: dlopen reads them through null or wild pointers.
    bad_dynamic,
};

class ElfImage {
  public:
    explicit ElfImage(std::span<const uint8_t> bytes);

    // The first fault of the bytes as a shared object for `target`.
    ElfFault fault(const ElfTarget& target) const;
    // For people: what is wrong, naming what the bytes are instead ("built for aarch64 (64-bit),
    // not for the target x86_64"). Empty for ElfFault::none.
    std::string explain(ElfFault fault, const ElfTarget& target) const;

    // Whether the dynamic symbol table defines a function `name` that dlsym finds (global or weak,
    // default or protected visibility). Nothing when it cannot be told without loading: no
    // section headers, or a symbol table that does not fit the bytes. Only for bytes without a
    // fault up to headers_cut.
    std::optional<bool> exports_function(std::string_view name) const;

    // The file ranges (offset, size) of the loadable segments, in header order: what dlopen
    // maps. Only for bytes without a fault up to segment_cut.
    std::vector<std::pair<uint64_t, uint64_t>> load_ranges() const;

  private:
    template <class T>
    T get(uint64_t offset) const;
    // Whether the dynamic section at `offset` marks a position-independent executable.
    bool pie(uint64_t offset, uint64_t size) const;
    // What is wrong with the dynamic table, for people; empty when dlopen can read it. Only for
    // bytes whose headers and segments fit.
    std::string dynamic_problem() const;

    std::span<const uint8_t> bytes_;
    bool elf_ = false;
    bool is64_ = false;
    bool swap_ = false;  // the file's byte order is not this machine's
    uint8_t class_ = 0, order_ = 0;
    uint16_t type_ = 0, machine_ = 0;
    uint64_t phoff_ = 0, shoff_ = 0;
    uint16_t phentsize_ = 0, phnum_ = 0, shentsize_ = 0, shnum_ = 0;
};

}  // namespace dlaunch::engine
