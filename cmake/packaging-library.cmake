# The Debian development package, libzelvora-dev, beside zelvora's own: the reader's install
# component "development" (reader/CMakeLists.txt) with its own copyright and changelog, under
# the multiarch library folder when configured for the prefix /usr (as scripts/package.sh
# does). Each install component becomes one .deb.
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL zelvora development)
set(CPACK_INSTALL_CMAKE_PROJECTS "${CMAKE_BINARY_DIR};${PROJECT_NAME};ALL;/")

set(CPACK_DEBIAN_ZELVORA_PACKAGE_NAME zelvora)
set(CPACK_DEBIAN_ZELVORA_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION_SUMMARY}\n${CPACK_PACKAGE_DESCRIPTION}")

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libzelvora-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SOURCE zelvora)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
string(JOIN "\n" CPACK_DEBIAN_DEVELOPMENT_DESCRIPTION
    "Zelvora's import list reader for C++ programs (static library)"
    "The reader behind zelvora as a static library with its headers: given the"
    "path of a Windows PE image (or its bytes in memory), it lists the modules"
    "the image imports, or every imported function, in the file's order; for"
    "32-bit and 64-bit images, the records of the import and delay-load import"
    "directories and the import hash (imphash, MD5 from OpenSSL's libcrypto)."
    "Hostile files give a false result, never a crash; any thread may call it."
    "Use it from CMake (find_package(Zelvora 1.3), target Zelvora::reader) or"
    "through pkg-config (zelvora).")
# Depends: what a program linked with the archive needs at run time, as dpkg-shlibdeps finds
# it for such a program (packaging/link-probe.cpp), when the package is made.
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SHLIBDEPS OFF)
# Built for the packages alone (package_files), not by every Linux build.
add_executable(zelvora_link_probe EXCLUDE_FROM_ALL ${ZELVORA_PACKAGING_DIR}/link-probe.cpp)
target_link_libraries(zelvora_link_probe PRIVATE zelvora_reader zelvora_warnings)
file(GENERATE OUTPUT ${ZELVORA_PACKAGING_OUT}/link-probe-path CONTENT "$<TARGET_FILE:zelvora_link_probe>")
set(CPACK_ZELVORA_LINK_PROBE_PATH_FILE ${ZELVORA_PACKAGING_OUT}/link-probe-path)
set(CPACK_ZELVORA_SHLIBDEPS_DIR ${ZELVORA_PACKAGING_OUT}/shlibdeps)
set(CPACK_PROJECT_CONFIG_FILE ${ZELVORA_PACKAGING_DIR}/deb-packages.cmake)

install(FILES ${ZELVORA_PACKAGING_OUT}/copyright ${ZELVORA_PACKAGING_OUT}/changelog.gz
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/libzelvora-dev COMPONENT development)
add_dependencies(package_files zelvora_reader zelvora_link_probe)
