# armv6: one static binary for 32-bit ARM from ARMv6 on, for the Raspberry Pi 1, Zero
# and Zero W (ARM1176JZF-S: ARMv6 with VFPv2) and every later 32-bit ARM system. Debian's
# armel cross compiler, with the libraries that scripts/cross.d/armv6-libs builds in
# QUORVEL_ARMV6_PREFIX (zlib, OpenSSL, libcurl, cpp-httplib, GoogleTest):
#
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/armv6-static.cmake -DQUORVEL_ARMV6_PREFIX=DIR
#
# Debian's armhf toolchain cannot serve: its start files and C++ library are ARMv7.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_C_COMPILER arm-linux-gnueabi-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabi-g++)

# VFP with the soft-float calling convention of the armel libraries. C++ keeps the
# compiler's -march (armv5te), that of its libstdc++: see scripts/cross.d/armv6-libs.
set(CMAKE_C_FLAGS_INIT "-march=armv6 -marm -mfpu=vfp -mfloat-abi=softfp")
set(CMAKE_CXX_FLAGS_INIT "-marm -mfpu=vfp -mfloat-abi=softfp")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
# ARMv6 has no 64-bit atomic instructions (ldrexd came with ARMv6K): libcrypto's are
# calls into libatomic.
set(CMAKE_C_STANDARD_LIBRARIES "-latomic")
set(CMAKE_CXX_STANDARD_LIBRARIES "-latomic")

# Libraries and their headers from the prefix alone, static ones only; header-only
# packages (nlohmann-json3-dev) from the host.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES QUORVEL_ARMV6_PREFIX)
set(CMAKE_FIND_ROOT_PATH ${QUORVEL_ARMV6_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)
set(CMAKE_FIND_LIBRARY_SUFFIXES .a)
set(OPENSSL_USE_STATIC_LIBS TRUE)
set(ENV{PKG_CONFIG_LIBDIR} ${QUORVEL_ARMV6_PREFIX}/lib/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")

# Test discovery and CTest run the programs on the Raspberry Pi 1's CPU, which raises
# SIGILL on any ARMv7 instruction. The programs that the tests start themselves run
# through binfmt_misc, with QEMU_CPU=arm1176 (scripts/cross).
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm -cpu arm1176)
