# What every cross build for a Debian architecture shares. The including file sets
# QUORVEL_CROSS_TRIPLET and CMAKE_SYSTEM_PROCESSOR.
#
# The compiler is Debian's cross g++ (g++-TRIPLET); the libraries and their headers
# are the target's multiarch packages (libcurl4-openssl-dev:ARCH and the rest) under
# /usr/lib/TRIPLET and /usr/include/TRIPLET, which that compiler searches by itself.
# Header-only packages come from the host. scripts/deps --arch ARCH installs them all.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_LIBRARY_ARCHITECTURE ${QUORVEL_CROSS_TRIPLET})
set(CMAKE_C_COMPILER ${QUORVEL_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${QUORVEL_CROSS_TRIPLET}-g++)

# pkg-config reads the target's .pc files, never the host's.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${QUORVEL_CROSS_TRIPLET}/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")

# Test discovery and CTest run the target's programs under qemu-user. No library
# prefix (-L, QEMU_LD_PREFIX): the target's libc6 package provides the loader in
# /lib, and mixing the cross toolchain's loader with that libc hangs forked children.
# Programs that the tests start themselves (the daemon, the peer) need qemu registered
# with binfmt_misc, which scripts/cross does for its run.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-${CMAKE_SYSTEM_PROCESSOR})
