#pragma once
// What a launcher on the target machine could not load, found by reading a module's file before
// it is published: a file that is no ELF shared object of the target's class and machine, and an
// assembly without the module descriptor that the managed runtime looks up. Read from the bytes,
// never by loading them (they may be for another machine, and loading runs their code). Pure.
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "engine/elf_image.h"

namespace dlaunch::publish {

enum class ModuleKind { metadata, assembly };

// Why `bytes` cannot be published as a module of `kind` for `target`; nothing when they can.
std::optional<std::string> module_fault(std::span<const uint8_t> bytes, ModuleKind kind,
                                        const engine::ElfTarget& target);

}  // namespace dlaunch::publish
