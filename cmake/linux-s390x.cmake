# IBM Z Linux (Debian's s390x), big-endian: tests run under qemu-s390x.
set(CMAKE_SYSTEM_PROCESSOR s390x)
set(ZELVORA_CROSS_TRIPLET s390x-linux-gnu)
set(ZELVORA_CROSS_QEMU qemu-s390x)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
