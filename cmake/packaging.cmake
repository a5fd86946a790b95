# Install rules and packages: a .deb on Linux (release preset), a .zip on Windows (win32 preset).
# Every version shown anywhere comes from project(VERSION).
#
# The packages take only the files of the "zelvora" install component, so install rules
# that other parts of the tree might carry (test frameworks, benchmarks) stay out of them.

set(ZELVORA_PACKAGING_DIR ${PROJECT_SOURCE_DIR}/packaging)
set(ZELVORA_PACKAGING_OUT ${CMAKE_BINARY_DIR}/packaging)
set(CPACK_PACKAGE_NAME zelvora)
set(CPACK_PACKAGE_VENDOR "The Zelvora developers")
set(CPACK_PACKAGE_CONTACT "The Zelvora developers <developers@zelvora.invalid>")

if(WIN32)
    # A portable zip: both programs side by side with a short text on their use.
    install(TARGETS zelvora RUNTIME DESTINATION . COMPONENT zelvora)
    if(TARGET zelvoragui)
        install(TARGETS zelvoragui RUNTIME DESTINATION . COMPONENT zelvora)
    endif()
    # Windows texts with Windows line ends, for Notepad of any age.
    configure_file(${ZELVORA_PACKAGING_DIR}/README-windows.txt ${ZELVORA_PACKAGING_OUT}/README.txt
        @ONLY NEWLINE_STYLE CRLF)
    configure_file(${PROJECT_SOURCE_DIR}/LICENSE ${ZELVORA_PACKAGING_OUT}/LICENSE.txt
        @ONLY NEWLINE_STYLE CRLF)
    # The notices that the statically linked MinGW-w64 run-time asks binary copies to carry.
    configure_file(${ZELVORA_PACKAGING_DIR}/NOTICES-windows.txt ${ZELVORA_PACKAGING_OUT}/NOTICES.txt
        @ONLY NEWLINE_STYLE CRLF)
    install(FILES ${ZELVORA_PACKAGING_OUT}/README.txt ${ZELVORA_PACKAGING_OUT}/LICENSE.txt
                  ${ZELVORA_PACKAGING_OUT}/NOTICES.txt
        DESTINATION . COMPONENT zelvora)
    set(CPACK_GENERATOR ZIP)
else()
    include(GNUInstallDirs)
    install(TARGETS zelvora RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT zelvora)

    # Documents installed gzip-compressed as man-db and Debian expect, without name or time
    # stamp inside, so that the same text always gives the same bytes. Compressed when
    # configured (each file's change configures again), so that every install component
    # installs from a tree whatever its build made.
    find_program(ZELVORA_GZIP gzip REQUIRED)
    function(zelvora_gzip file)
        execute_process(COMMAND ${ZELVORA_GZIP} -9 -n -k -f ${file} COMMAND_ERROR_IS_FATAL ANY)
    endfunction()

    # The page carries the version.
    configure_file(${ZELVORA_PACKAGING_DIR}/zelvora.1 ${ZELVORA_PACKAGING_OUT}/zelvora.1 @ONLY)
    zelvora_gzip(${ZELVORA_PACKAGING_OUT}/zelvora.1)
    install(FILES ${ZELVORA_PACKAGING_OUT}/zelvora.1.gz
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT zelvora)

    # Debian's documentation files: the licence as a machine-readable copyright file, made
    # from LICENSE so that the two cannot differ, and the changelog, whose latest entry must
    # be this version.
    file(READ ${PROJECT_SOURCE_DIR}/LICENSE licence)
    if(NOT licence MATCHES "^MIT License\n\nCopyright \\(c\\) ([^\n]+)\n\n(.+[^\n])\n*$")
        message(FATAL_ERROR "LICENSE: not the MIT licence with its copyright line; "
                            "packaging/copyright.in names the licence Expat")
    endif()
    set(ZELVORA_COPYRIGHT ${CMAKE_MATCH_1})
    # The licence's text as a DEP-5 paragraph body: each line indented, blank lines as " .".
    string(REPLACE "\n\n" "\n.\n" ZELVORA_LICENSE_TEXT "${CMAKE_MATCH_2}")
    string(REPLACE "\n" "\n " ZELVORA_LICENSE_TEXT " ${ZELVORA_LICENSE_TEXT}")
    configure_file(${ZELVORA_PACKAGING_DIR}/copyright.in ${ZELVORA_PACKAGING_OUT}/copyright @ONLY)

    file(READ ${ZELVORA_PACKAGING_DIR}/changelog changelog)
    string(REGEX MATCH "^[^\n]*" changelog_top "${changelog}")
    if(NOT changelog_top MATCHES "^zelvora \\(${PROJECT_VERSION}\\) ")
        message(FATAL_ERROR "packaging/changelog: its latest entry, '${changelog_top}', "
                            "is not for version ${PROJECT_VERSION}; add an entry for it")
    endif()
    # Copied at configure time, so that a new entry runs this check again.
    configure_file(${ZELVORA_PACKAGING_DIR}/changelog ${ZELVORA_PACKAGING_OUT}/changelog COPYONLY)
    zelvora_gzip(${ZELVORA_PACKAGING_OUT}/changelog)

    install(FILES ${PROJECT_SOURCE_DIR}/README.md ${ZELVORA_PACKAGING_OUT}/copyright
                  ${ZELVORA_PACKAGING_OUT}/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/zelvora COMPONENT zelvora)
    set(CPACK_GENERATOR DEB)
    set(CPACK_ZELVORA_STRIP ${CMAKE_STRIP})
    set(CPACK_ZELVORA_OBJCOPY ${CMAKE_OBJCOPY})
    set(CPACK_ZELVORA_READELF ${CMAKE_READELF})
    set(CPACK_PRE_BUILD_SCRIPTS ${ZELVORA_PACKAGING_DIR}/strip-sections.cmake)
endif()

# Everything the packages hold, and nothing else: what scripts/package.sh builds.
add_custom_target(package_files)
add_dependencies(package_files zelvora)
if(WIN32)
    # The development zips of scripts/package.sh (the libraries, installed apart from CPack).
    add_dependencies(package_files zelvora_reader zelvora_reader_shared)
endif()
if(TARGET zelvoragui)
    add_dependencies(package_files zelvoragui)
endif()

set(CPACK_PACKAGE_HOMEPAGE_URL ${PROJECT_HOMEPAGE_URL})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY ${PROJECT_DESCRIPTION})
# The long description of the .deb, one line per line of the control file.
string(JOIN "\n" CPACK_PACKAGE_DESCRIPTION
    "zelvora reads the import directory of 32-bit Windows PE images (executables"
    "and DLLs) from a read-only mapping, without loading them, and prints one line"
    "per imported function: the module, then the function's name or ordinal."
    "Malformed or hostile files give a failure line, never a crash.")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_INSTALL_CMAKE_PROJECTS "${CMAKE_BINARY_DIR};${PROJECT_NAME};zelvora;/")
# The .deb's program is stripped when its debug information is split off for zelvora-dbgsym
# (packaging/strip-sections.cmake); the zip's programs when installed.
if(WIN32)
    set(CPACK_STRIP_FILES ON)
endif()
set(CPACK_PACKAGE_CHECKSUM SHA256)
set(CPACK_VERBATIM_VARIABLES ON)

# zelvora-VERSION-win32/ inside zelvora-VERSION-win32.zip
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)

# zelvora_VERSION_ARCH.deb; run-time dependencies come from dpkg-shlibdeps (dpkg-dev).
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

if(NOT WIN32)
    include(${CMAKE_CURRENT_LIST_DIR}/packaging-library.cmake)
    include(${CMAKE_CURRENT_LIST_DIR}/packaging-dbgsym.cmake)
endif()

include(CPack)
