# Cross-building for the board: ARMv7, hard-float, Debian's arm-linux-gnueabihf toolchain
# (package g++-arm-linux-gnueabihf).
#
#   cmake -S . -B build/armhf -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-armhf.cmake
#
# The C++ runtime (libstdc++, libgcc) is linked statically, so the binaries need nothing on the
# board but its C library, whatever g++ the board's release ships. Programs built here run on
# this machine under qemu-user (package qemu-user): CMake runs test binaries through
# CMAKE_CROSSCOMPILING_EMULATOR, with the cross C library as the emulator's root.

set(CMAKE_SYSTEM_NAME Linux)
# What `uname -m` says on the board; the version banner shows it.
set(CMAKE_SYSTEM_PROCESSOR armv7l)

set(DUSKVALE_CROSS_TRIPLE arm-linux-gnueabihf)
# Debian's name of the architecture, for its build flags (cmake/hardening.cmake) and packages.
set(DUSKVALE_DEB_ARCH armhf)
set(CMAKE_C_COMPILER ${DUSKVALE_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${DUSKVALE_CROSS_TRIPLE}-g++)

# The cross C library and headers live here; nothing from the build machine's own /usr may leak
# into an ARM link.
set(DUSKVALE_CROSS_SYSROOT /usr/${DUSKVALE_CROSS_TRIPLE})
set(CMAKE_FIND_ROOT_PATH ${DUSKVALE_CROSS_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The compiler's defaults are the armhf baseline (ARMv7-A, VFPv3-D16, Thumb-2); no -march here.
# -Wno-psabi: GCC notes on every std::sort of doubles that GCC 7.1 changed an argument-passing
# ABI; nothing here links with code that old.
set(CMAKE_CXX_FLAGS_INIT "-Wno-psabi")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static-libstdc++ -static-libgcc")

# make test-armhf links cmake/qemu-termios.cpp (built as an ARM object) into every executable of
# the test build; see that file for why. Never in a release tree.
if(DUSKVALE_QEMU_TERMIOS_OBJECT)
  string(APPEND CMAKE_EXE_LINKER_FLAGS_INIT " ${DUSKVALE_QEMU_TERMIOS_OBJECT}")
endif()

find_program(DUSKVALE_QEMU_ARM qemu-arm)
if(DUSKVALE_QEMU_ARM)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${DUSKVALE_QEMU_ARM} -L ${DUSKVALE_CROSS_SYSROOT})
endif()
