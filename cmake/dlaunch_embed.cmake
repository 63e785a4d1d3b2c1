# dlaunch_embed_files(TARGET SYMBOL FILE...): the files' bytes compiled into TARGET as they are,
# through an assembler file of .incbin directives that this writes into the build folder. The
# bytes lie in .rodata; the table SYMBOL (hidden, so the library does not export it, in
# .data.rel.ro as it holds addresses) has a row per file, {const char* name, const uint8_t*
# bytes, size_t size} (src/engine/embedded_file.h), the name being the file's own without its
# folder, and ends with a row of nulls. The object is rebuilt when a file changes (OBJECT_DEPENDS: the assembler's dependency
# list does not see .incbin), and a file that a custom command of this folder makes is made
# first.
function(dlaunch_embed_files target symbol)
    set(asm ${CMAKE_CURRENT_BINARY_DIR}/${symbol}.S)
    set(bytes "")
    set(rows "")
    set(i 0)
    foreach(file IN LISTS ARGN)
        get_filename_component(name ${file} NAME)
        string(APPEND bytes ".Lname${i}:\n    .asciz \"${name}\"\n"
            ".Lbytes${i}:\n    .incbin \"${file}\"\n.Lend${i}:\n")
        string(APPEND rows "    ADDR .Lname${i}, .Lbytes${i}, .Lend${i} - .Lbytes${i}\n")
        math(EXPR i "${i} + 1")
    endforeach()
    # Written only when it changes, so a new configure rebuilds nothing.
    file(CONFIGURE OUTPUT ${asm} @ONLY CONTENT
"/* Made by dlaunch_embed_files (cmake/dlaunch_embed.cmake) for ${target}; the build remakes it. */
#if __SIZEOF_POINTER__ == 8
#define ADDR .quad
#else
#define ADDR .long
#endif
    .section .rodata
${bytes}
    .section .data.rel.ro,\"aw\"
    .balign __SIZEOF_POINTER__
    .globl ${symbol}
    .hidden ${symbol}
    .type ${symbol}, @object
${symbol}:
${rows}    ADDR 0, 0, 0
    .size ${symbol}, . - ${symbol}

    /* No executable stack for the library. */
    .section .note.GNU-stack,\"\",@progbits
")
    target_sources(${target} PRIVATE ${asm} ${ARGN})
    set_source_files_properties(${asm} PROPERTIES OBJECT_DEPENDS "${ARGN}")
endfunction()
