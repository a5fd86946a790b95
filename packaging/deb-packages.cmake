# Run by CPack before it makes the packages, for the two .deb files:
# - each takes its summary line from its own description (CPack would put the project's
#   summary before both);
# - libzelvora-dev's Depends, from the shared libraries that a program linked with the
#   reader's archive needs (packaging/link-probe.cpp, built with the packages' files), as
#   dpkg-shlibdeps names their packages and versions; libssl-dev, whose libcrypto.so a
#   program links with the archive (the import hash's MD5); and libzelvora1 of the same
#   version;
# - libzelvora1's Depends, from dpkg-shlibdeps on the shared library.
if(NOT CPACK_GENERATOR STREQUAL "DEB")
    return()
endif()
unset(CPACK_PACKAGE_DESCRIPTION_SUMMARY)
# zelvora_shlibdeps(OUT FILE): the Depends that dpkg-shlibdeps gives for the program or
# library FILE.
function(zelvora_shlibdeps out file)
    # dpkg-shlibdeps wants to run in a source package's folder.
    file(MAKE_DIRECTORY ${CPACK_ZELVORA_SHLIBDEPS_DIR}/debian)
    file(TOUCH ${CPACK_ZELVORA_SHLIBDEPS_DIR}/debian/control)
    execute_process(COMMAND dpkg-shlibdeps -O -e${file}
        WORKING_DIRECTORY ${CPACK_ZELVORA_SHLIBDEPS_DIR}
        OUTPUT_VARIABLE substitution
        ERROR_VARIABLE complaints
        RESULT_VARIABLE status)
    # It warns that the file is no package's: true, and of no concern here.
    if(NOT status EQUAL 0)
        message(FATAL_ERROR "dpkg-shlibdeps on ${file}: status ${status}\n${complaints}")
    endif()
    if(NOT substitution MATCHES "shlibs:Depends=([^\n]+)")
        message(FATAL_ERROR "dpkg-shlibdeps on ${file} gave no Depends: ${substitution}")
    endif()
    set(${out} "${CMAKE_MATCH_1}" PARENT_SCOPE)
endfunction()
file(READ ${CPACK_ZELVORA_LINK_PROBE_PATH_FILE} probe)
zelvora_shlibdeps(probe_depends ${probe})
# And the shared library that its link libzelvora.so names, of this very version.
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS
    "libzelvora1 (= ${CPACK_PACKAGE_VERSION}), ${probe_depends}, libssl-dev (>= 1.1)")
file(READ ${CPACK_ZELVORA_SHARED_LIBRARY_PATH_FILE} shared_library)
zelvora_shlibdeps(CPACK_DEBIAN_RUNTIME_PACKAGE_DEPENDS ${shared_library})
