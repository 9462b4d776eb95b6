# SPDX-License-Identifier: MIT
# Cross build for 64-bit Arm with Debian's cross compiler
# (g++-aarch64-linux-gnu, which brings the arm64 C and C++ libraries):
#   cmake -S . -B build-arm64 -G Ninja -DCMAKE_BUILD_TYPE=Release \
#     -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake -DBUILD_TESTING=OFF
# The programs cannot run on the build machine except under an emulator;
# CMAKE_CROSSCOMPILING_EMULATOR names qemu-aarch64-static when it is there.

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(linkreport_cross_triplet aarch64-linux-gnu)
set(CMAKE_C_COMPILER ${linkreport_cross_triplet}-gcc)
set(CMAKE_CXX_COMPILER ${linkreport_cross_triplet}-g++)

# Headers and libraries come only from the cross sysroot; programs (the
# build's own tools) only from the build machine.
set(CMAKE_FIND_ROOT_PATH /usr/${linkreport_cross_triplet})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

find_program(linkreport_qemu qemu-aarch64-static)
if(linkreport_qemu)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${linkreport_qemu})
endif()
