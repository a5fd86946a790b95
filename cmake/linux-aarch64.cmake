# 64-bit Arm Linux (Debian's arm64), tests run under qemu-aarch64.
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(ZELVORA_CROSS_TRIPLET aarch64-linux-gnu)
set(ZELVORA_CROSS_QEMU qemu-aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
