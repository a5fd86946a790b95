# The Debian package of the program's debug information, zelvora-dbgsym, as Debian's own
# tools make it: the install component "dbgsym", whose .debug file
# (/usr/lib/debug/.build-id/NN/REST.debug, where gdb looks for a program's build ID) CPack's
# pre-build script packaging/strip-sections.cmake splits off the staged program; its
# documents are the program's (a link to its folder, with a Depends on this very version).
# CPack's own CPACK_DEBIAN_DEBUGINFO_PACKAGE is not used: CMake 3.25 lists the .debug file in
# the package's md5sums by its absolute path in the build folder, and gives it no documents.
list(APPEND CPACK_COMPONENTS_ALL dbgsym)
install(CODE "file(MAKE_DIRECTORY \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DATAROOTDIR}/doc\")
    file(CREATE_LINK zelvora \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DATAROOTDIR}/doc/zelvora-dbgsym\"
         SYMBOLIC)"
    COMPONENT dbgsym)
set(CPACK_DEBIAN_DBGSYM_PACKAGE_NAME zelvora-dbgsym)
set(CPACK_DEBIAN_DBGSYM_PACKAGE_SOURCE zelvora)
set(CPACK_DEBIAN_DBGSYM_PACKAGE_SECTION debug)
set(CPACK_DEBIAN_DBGSYM_PACKAGE_DEPENDS "zelvora (= ${PROJECT_VERSION})")
set(CPACK_DEBIAN_DBGSYM_PACKAGE_SHLIBDEPS OFF)
string(JOIN "\n" CPACK_DEBIAN_DBGSYM_DESCRIPTION
    "debug symbols for zelvora"
    "The debug information of the program zelvora, which gdb finds by the program's"
    "build ID: source lines, functions and variables for a backtrace or a debugging"
    "session.")
