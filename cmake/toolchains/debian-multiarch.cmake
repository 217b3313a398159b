# Shared by the Debian cross toolchain files: Debian's cross compiler for
# TONEDECK_TRIPLET, the target's libraries from multiarch
# (dpkg --add-architecture, then the :ARCH -dev packages), and qemu-user to
# run what is built. The including file sets TONEDECK_TRIPLET, TONEDECK_QEMU
# and CMAKE_SYSTEM_PROCESSOR first. scripts/cross-test.sh installs all of it.
#
# Only these files know Debian's paths; the CMake files of the project take
# whatever a toolchain file (this one, or the Android NDK's) gives them.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${TONEDECK_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${TONEDECK_TRIPLET}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${TONEDECK_TRIPLET})

# The target's .pc files only: the host's would hand out x86-64 libraries.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${TONEDECK_TRIPLET}/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")

# Libraries and headers of the target are found through the multiarch
# directories below the ordinary prefixes; programs (ffmpeg for the fixtures,
# javac) are the host's.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)

# The target's programs run under qemu-user, called by name: binfmt_misc may
# not be registered (a container). No QEMU_LD_PREFIX and no -L: the ELF
# interpreter and the libraries come from the multiarch directories, the ones
# the binaries were linked against. A prefix pointing at the cross
# toolchain's own C library mixes two C libraries in one process, and
# pthread_create then hangs.
find_program(TONEDECK_QEMU_PATH ${TONEDECK_QEMU} REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${TONEDECK_QEMU_PATH})
