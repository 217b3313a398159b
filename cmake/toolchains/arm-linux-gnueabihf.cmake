# 32-bit ARM with hardware floating point (Android's armeabi-v7a: long and
# pointers are 32 bits), Debian's cross compiler and multiarch libraries,
# tests under qemu-arm. See debian-multiarch.cmake.
set(CMAKE_SYSTEM_PROCESSOR armv7l)
set(TONEDECK_TRIPLET arm-linux-gnueabihf)
set(TONEDECK_QEMU qemu-arm)
include(${CMAKE_CURRENT_LIST_DIR}/debian-multiarch.cmake)
