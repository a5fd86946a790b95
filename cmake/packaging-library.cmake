# The Debian development package, libzelvora-dev, beside zelvora's own: the reader's install
# component "development" (reader/CMakeLists.txt) with its own copyright and changelog, under
# the multiarch library folder when configured for the prefix /usr (as scripts/package.sh
# does). Each install component becomes one .deb.
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL zelvora development runtime)
set(CPACK_INSTALL_CMAKE_PROJECTS "${CMAKE_BINARY_DIR};${PROJECT_NAME};ALL;/")

set(CPACK_DEBIAN_ZELVORA_PACKAGE_NAME zelvora)
set(CPACK_DEBIAN_ZELVORA_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION_SUMMARY}\n${CPACK_PACKAGE_DESCRIPTION}")

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libzelvora-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SOURCE zelvora)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
string(JOIN "\n" CPACK_DEBIAN_DEVELOPMENT_DESCRIPTION
    "Zelvora's import list reader for C++ and C programs (development files)"
    "The reader behind zelvora as a static library with its C++ headers, and the"
    "C header and link of the shared library libzelvora.so.1: given the path of"
    "a Windows PE image (or its bytes in memory), it lists the modules the image"
    "imports, or every imported function, in the file's order; for 32-bit and"
    "64-bit images, the records of the import and delay-load import directories"
    "and the import hash (imphash, MD5 from OpenSSL's libcrypto)."
    "Hostile files give a failure, never a crash; any thread may call it."
    "Use it from CMake (find_package(Zelvora 1.4), targets Zelvora::reader and"
    "Zelvora::reader_shared) or through pkg-config (zelvora, zelvora-c).")

# The shared library's run-time package, as Debian names it by the SONAME: libzelvora1, with
# the library, its SONAME link, a symbols file naming the version that brought each exported
# symbol (packaging/libzelvora1.symbols), and the ldconfig trigger that every package of a
# shared library carries. Its Depends from dpkg-shlibdeps on the built library, run by
# packaging/deb-packages.cmake: CPack's own run would also give the package a postinst and
# postrm that call ldconfig, which the trigger does (lintian: maintscript-calls-ldconfig).
set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME libzelvora1)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SOURCE zelvora)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SHLIBDEPS OFF)
file(GENERATE OUTPUT ${ZELVORA_PACKAGING_OUT}/shared-library-path CONTENT "$<TARGET_FILE:zelvora_reader_shared>")
set(CPACK_ZELVORA_SHARED_LIBRARY_PATH_FILE ${ZELVORA_PACKAGING_OUT}/shared-library-path)
string(JOIN "\n" CPACK_DEBIAN_RUNTIME_DESCRIPTION
    "Zelvora's import list reader, shared library with a C interface"
    "The reader behind zelvora as a shared library whose C interface (and ABI)"
    "holds across the versions 1.x, for programs in C and in the languages that"
    "call C (Go, Rust, C#, Python's ctypes): given the path of a 32-bit Windows"
    "PE image, or its bytes in memory, it lists the modules the image imports,"
    "or every imported function. Hostile files give a failure, never a crash.")
# Also a shlibs file, which older tools fall back on and lintian asks for.
configure_file(${ZELVORA_PACKAGING_DIR}/libzelvora1.symbols ${ZELVORA_PACKAGING_OUT}/libzelvora1/symbols COPYONLY)
file(WRITE ${ZELVORA_PACKAGING_OUT}/libzelvora1/shlibs "libzelvora 1 libzelvora1 (>= ${PROJECT_VERSION})\n")
file(WRITE ${ZELVORA_PACKAGING_OUT}/libzelvora1/triggers "activate-noawait ldconfig\n")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${ZELVORA_PACKAGING_OUT}/libzelvora1/shlibs
    ${ZELVORA_PACKAGING_OUT}/libzelvora1/symbols ${ZELVORA_PACKAGING_OUT}/libzelvora1/triggers)
install(FILES ${ZELVORA_PACKAGING_OUT}/copyright ${ZELVORA_PACKAGING_OUT}/changelog.gz
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/libzelvora1 COMPONENT runtime)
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
add_dependencies(package_files zelvora_reader zelvora_reader_shared zelvora_link_probe)
