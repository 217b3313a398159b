# 64-bit ARM (Android's arm64-v8a), Debian's cross compiler and multiarch
# libraries, tests under qemu-aarch64. See debian-multiarch.cmake.
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(TONEDECK_TRIPLET aarch64-linux-gnu)
set(TONEDECK_QEMU qemu-aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/debian-multiarch.cmake)
