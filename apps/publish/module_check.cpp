/*
 * Asks an ELF reader about the bytes of one module and turns the first fault found into a sentence
 * for the publisher, or returns nothing when none is found.
 */
#include "publish/module_check.h"

#include "engine/module_api.h"

namespace dlaunch::publish {

std::optional<std::string> module_fault(std::span<const uint8_t> bytes, ModuleKind kind,
                                        const engine::ElfTarget& target) {
    const engine::ElfImage elf(bytes);
    const engine::ElfFault fault = elf.fault(target);
    if (fault == engine::ElfFault::other_target)
        return elf.explain(fault, target) + " (--target names another)";
    if (fault != engine::ElfFault::none) return elf.explain(fault, target);
    if (kind == ModuleKind::metadata) return std::nullopt;
    // An empty answer means the symbol table could not be read, while false means it was read and
    // lacks the symbol, so the two get different messages.
    const std::optional<bool> descriptor = elf.exports_function(DLAUNCH_ASSEMBLY_DESCRIPTOR_SYMBOL);
    if (!descriptor)
        return "its dynamic symbol table cannot be read (no section headers, or cut short), so "
               "its module descriptor cannot be found without loading it";
    if (!*descriptor)
        return "it exports no " DLAUNCH_ASSEMBLY_DESCRIPTOR_SYMBOL
               "(), the module descriptor of an assembly (DLAUNCH_ASSEMBLY of "
               "engine/module_api.h); metadata modules go after --aot";
    return std::nullopt;
}

}  // namespace dlaunch::publish
