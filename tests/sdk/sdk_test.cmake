# The SDK as a game developer gets it, run by CTest as `cmake -D STEP=... -P sdk_test.cmake`:
#   install  `cmake --install` of the build into an empty prefix (the fixture of the other steps
#            and of Exports.*, which reads the installed libraries)
#   module   a game module (MODULE_SOURCES) compiles against the installed headers and links
#            against the installed libraries with every symbol resolved (-z defs), so everything
#            it calls is exported; it must export its descriptor. With EVERY_HEADER it is
#            compiled after a header that includes every installed header, so none of them may
#            reach a header that is not installed (one compile does both, to keep the test fast).
# Variables: STEP, BUILD_DIR, PREFIX, LIBDIR and INCLUDEDIR (CMAKE_INSTALL_*), CXX, NM, and for
# module MODULE_SOURCES (";"-separated), OUTPUT and EVERY_HEADER.

function(run)
    execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
    if(NOT rc EQUAL 0)
        string(REPLACE ";" " " command "${ARGN}")
        message(FATAL_ERROR "failed (${rc}): ${command}\n${out}${err}")
    endif()
    set(run_output "${out}" PARENT_SCOPE)
endfunction()

set(flags -std=c++20 -fPIC -fvisibility=hidden -fvisibility-inlines-hidden -Wall -Wextra
    -Wpedantic -Werror -I${PREFIX}/${INCLUDEDIR})

if(STEP STREQUAL "install")
    file(REMOVE_RECURSE ${PREFIX})
    run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${PREFIX})
    foreach(lib dlaunch dlaunch_engine)
        if(NOT EXISTS ${PREFIX}/${LIBDIR}/lib${lib}.so)
            message(FATAL_ERROR "lib${lib}.so was not installed under ${PREFIX}")
        endif()
    endforeach()
    file(GLOB_RECURSE headers RELATIVE ${PREFIX}/${INCLUDEDIR} ${PREFIX}/${INCLUDEDIR}/*)
    foreach(h ${headers})
        if(h MATCHES "(^|/)(render|testing)/")
            message(FATAL_ERROR "${h} is installed: the renderer and the test doubles stay out")
        endif()
    endforeach()
    list(LENGTH headers n)
    message(STATUS "the SDK: ${n} headers, the two libraries")
elseif(STEP STREQUAL "module")
    if(EVERY_HEADER)
        file(GLOB_RECURSE headers RELATIVE ${PREFIX}/${INCLUDEDIR} ${PREFIX}/${INCLUDEDIR}/*.h)
        if(NOT headers)
            message(FATAL_ERROR "no headers under ${PREFIX}/${INCLUDEDIR}")
        endif()
        set(text "// Every installed header, from the installed folder alone.\n")
        foreach(h ${headers})
            string(APPEND text "#include \"${h}\"\n")
        endforeach()
        file(WRITE ${OUTPUT}.every_header.h "${text}")
        list(APPEND flags -include ${OUTPUT}.every_header.h)
    endif()
    run(${CXX} ${flags} -shared -o ${OUTPUT} ${MODULE_SOURCES} -L${PREFIX}/${LIBDIR} -ldlaunch
        -ldlaunch_engine -Wl,-z,defs)
    run(${NM} -D --defined-only ${OUTPUT})
    if(NOT run_output MATCHES " T dlaunch_assembly_descriptor\n")
        message(FATAL_ERROR "${OUTPUT} does not export dlaunch_assembly_descriptor:\n${run_output}")
    endif()
else()
    message(FATAL_ERROR "unknown STEP '${STEP}'")
endif()
