# Linux on another architecture, with Debian's cross compiler for ZELVORA_CROSS_TRIPLET; the
# test programs run under qemu-user's emulation of ZELVORA_CROSS_QEMU, which finds the C and
# C++ run times of the cross compiler's libc6-<arch>-cross packages below /usr/TRIPLET.
# Included by the toolchain files of each architecture.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${ZELVORA_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${ZELVORA_CROSS_TRIPLET}-g++)
set(CMAKE_FIND_ROOT_PATH /usr/${ZELVORA_CROSS_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_CROSSCOMPILING_EMULATOR ${ZELVORA_CROSS_QEMU} -L /usr/${ZELVORA_CROSS_TRIPLET})
