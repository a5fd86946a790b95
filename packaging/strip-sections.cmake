# Run by CPack on the files staged for the .deb: takes the compiler's version notes
# (.comment, .note) out of the programs, as Debian's own packaging tools do; CPack's strip
# leaves them in. Each package's files are staged in a folder of their own (the program's in
# zelvora/).
file(GLOB programs ${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*/usr/bin/*)
if(NOT programs)
    message(FATAL_ERROR "no program staged in ${CPACK_TEMPORARY_INSTALL_DIRECTORY}/usr/bin")
endif()
foreach(program ${programs})
    execute_process(
        COMMAND ${CPACK_ZELVORA_STRIP} --remove-section=.comment --remove-section=.note ${program}
        COMMAND_ERROR_IS_FATAL ANY)
endforeach()
