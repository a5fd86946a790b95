# Run by CPack before it makes the packages, for the two .deb files:
# - each takes its summary line from its own description (CPack would put the project's
#   summary before both);
# - libzelvora-dev's Depends, from the shared libraries that a program linked with the
#   reader's archive needs (packaging/link-probe.cpp, built with the packages' files), as
#   dpkg-shlibdeps names their packages and versions; and libssl-dev, whose libcrypto.so a
#   program links with the archive (the import hash's MD5).
if(NOT CPACK_GENERATOR STREQUAL "DEB")
    return()
endif()
unset(CPACK_PACKAGE_DESCRIPTION_SUMMARY)
file(READ ${CPACK_ZELVORA_LINK_PROBE_PATH_FILE} probe)
# dpkg-shlibdeps wants to run in a source package's folder.
file(MAKE_DIRECTORY ${CPACK_ZELVORA_SHLIBDEPS_DIR}/debian)
file(TOUCH ${CPACK_ZELVORA_SHLIBDEPS_DIR}/debian/control)
execute_process(COMMAND dpkg-shlibdeps -O -e${probe}
    WORKING_DIRECTORY ${CPACK_ZELVORA_SHLIBDEPS_DIR}
    OUTPUT_VARIABLE substitution
    ERROR_VARIABLE complaints
    RESULT_VARIABLE status)
# It warns that the program is no package's: true, and of no concern here.
if(NOT status EQUAL 0)
    message(FATAL_ERROR "dpkg-shlibdeps on ${probe}: status ${status}\n${complaints}")
endif()
if(NOT substitution MATCHES "shlibs:Depends=([^\n]+)")
    message(FATAL_ERROR "dpkg-shlibdeps on ${probe} gave no Depends: ${substitution}")
endif()
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS "${CMAKE_MATCH_1}, libssl-dev (>= 1.1)")
