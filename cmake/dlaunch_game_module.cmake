# dlaunch_add_game_module(<target> <source>... [LINK <library>...])
#
# A game module: a shared object that dlaunch loads from its bytes at run time and that nothing
# links against. It sees the SDK headers; only what is marked DLAUNCH_EXPORT (the descriptor
# among it) is visible. Undefined symbols are allowed: they resolve at load time against what is
# loaded already, the metadata modules included.
function(dlaunch_add_game_module target)
    cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "LINK")
    add_library(${target} MODULE ${arg_UNPARSED_ARGUMENTS})
    target_include_directories(${target} PRIVATE
        $<TARGET_PROPERTY:dlaunch_engine,INTERFACE_INCLUDE_DIRECTORIES>)
    target_link_libraries(${target} PRIVATE ${arg_LINK})
    set_target_properties(${target} PROPERTIES
        CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
endfunction()
