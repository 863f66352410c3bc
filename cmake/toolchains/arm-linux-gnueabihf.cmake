# Cross build for the device: 32-bit ARM Linux, hard-float (armhf).
# Uses Debian's cross compiler (g++-arm-linux-gnueabihf) and the multiarch
# ":armhf" -dev packages installed beside the host's, so there is no separate
# sysroot: headers come from /usr/include/arm-linux-gnueabihf, libraries from
# /usr/lib/arm-linux-gnueabihf. scripts/install-deps.sh armhf installs both.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(ZEL_CROSS_TRIPLE arm-linux-gnueabihf)
set(CMAKE_C_COMPILER ${ZEL_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${ZEL_CROSS_TRIPLE}-g++)
# 64-bit off_t and ino_t. Without them stat and readdir fail with EOVERFLOW
# on files past 2 GiB or inode numbers past 2^32, and under qemu-arm every
# readdir on ext4 fails, because the host kernel hands the emulated program
# 64-bit directory offsets. The interface headers pass none of these types, so
# this does not change the ABI with the device's libraries. time_t stays 32
# bits: _TIME_BITS=64 would need time64 symbols from the device's glibc.
set(CMAKE_C_FLAGS_INIT "-D_FILE_OFFSET_BITS=64")
set(CMAKE_CXX_FLAGS_INIT "-D_FILE_OFFSET_BITS=64")
# find_library and find_package then look in lib/arm-linux-gnueabihf and never
# in the host's lib/x86_64-linux-gnu.
set(CMAKE_LIBRARY_ARCHITECTURE ${ZEL_CROSS_TRIPLE})

# Programs (qemu, pkg-config) are the host's; libraries, headers and package
# configs must be the target's. Arch-independent configs such as
# /usr/share/cmake/CLI11 are still found because the root is "/". Roots given
# with -DCMAKE_FIND_ROOT_PATH (a device SDK's sysroot) are searched first.
list(APPEND CMAKE_FIND_ROOT_PATH /)
list(REMOVE_DUPLICATES CMAKE_FIND_ROOT_PATH)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config must read the armhf .pc files only; the host's would hand out
# x86-64 library paths.
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/${ZEL_CROSS_TRIPLE}/pkgconfig:/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

# Tests, and gtest_discover_tests at build time, run through qemu-arm. Plain
# qemu-arm, without -L: the program's loader /lib/ld-linux-armhf.so.3 and its
# libraries come from the multiarch root. Pointing -L at the cross toolchain's
# own libc (/usr/arm-linux-gnueabihf) mixes two copies of libc and crashes.
find_program(ZEL_QEMU_ARM qemu-arm)
if(ZEL_QEMU_ARM)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${ZEL_QEMU_ARM})
else()
  message(WARNING "qemu-arm not found: armhf tests cannot run (scripts/install-deps.sh armhf)")
endif()
