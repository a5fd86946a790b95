# Run by CPack on the files staged for the .deb files, as Debian's own packaging tools treat
# them:
# - each program's debug information goes to zelvora-dbgsym (the component "dbgsym"), as
#   /usr/lib/debug/.build-id/NN/REST.debug, named by the program's build ID, compressed;
#   the program is then stripped of it and of the symbols that nothing links against, and
#   of the compiler's version notes (.comment, .note), and names the .debug file;
# - the shared library is stripped as the program is, without a package of its debug
#   information;
# - the reader's archive loses its debug information (-g: its users' own builds decide on
#   theirs), its members' owners and times.
# Each package's files are staged in a folder of their own (the program's in zelvora/).
file(GLOB programs ${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*/usr/bin/*)
if(NOT programs)
    message(FATAL_ERROR "no program staged in ${CPACK_TEMPORARY_INSTALL_DIRECTORY}/usr/bin")
endif()
set(debug_root ${CPACK_TEMPORARY_INSTALL_DIRECTORY}/dbgsym/usr/lib/debug)
foreach(program ${programs})
    execute_process(COMMAND ${CPACK_ZELVORA_READELF} --notes ${program}
        OUTPUT_VARIABLE notes COMMAND_ERROR_IS_FATAL ANY)
    if(NOT notes MATCHES "Build ID: ([0-9a-f][0-9a-f])([0-9a-f]+)")
        message(FATAL_ERROR "${program}: no build ID, by which gdb would find its debug information")
    endif()
    set(debug_file ${debug_root}/.build-id/${CMAKE_MATCH_1}/${CMAKE_MATCH_2}.debug)
    get_filename_component(debug_folder ${debug_file} DIRECTORY)
    file(MAKE_DIRECTORY ${debug_folder})
    foreach(step
            "${CPACK_ZELVORA_OBJCOPY};--only-keep-debug;--compress-debug-sections;${program};${debug_file}"
            "${CPACK_ZELVORA_STRIP};--strip-unneeded;--remove-section=.comment;--remove-section=.note;${program}"
            "${CPACK_ZELVORA_OBJCOPY};--add-gnu-debuglink=${debug_file};${program}")
        execute_process(COMMAND ${step} COMMAND_ERROR_IS_FATAL ANY)
    endforeach()
    file(CHMOD ${debug_file} PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
endforeach()
# The shared library (libzelvora1) as Debian strips one: its debug information and the
# symbols that its dynamic symbol table does not export.
file(GLOB_RECURSE shared_libraries LIST_DIRECTORIES false ${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*/libzelvora.so.*.*)
foreach(library ${shared_libraries})
    if(NOT IS_SYMLINK ${library})
        execute_process(
            COMMAND ${CPACK_ZELVORA_STRIP} --strip-unneeded --remove-section=.comment --remove-section=.note
                    ${library}
            COMMAND_ERROR_IS_FATAL ANY)
    endif()
endforeach()
file(GLOB_RECURSE archives ${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*.a)
foreach(archive ${archives})
    execute_process(
        COMMAND ${CPACK_ZELVORA_STRIP} --strip-debug --remove-section=.comment --remove-section=.note
                --enable-deterministic-archives ${archive}
        COMMAND_ERROR_IS_FATAL ANY)
endforeach()
