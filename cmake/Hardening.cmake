# SPDX-License-Identifier: MIT
# How the programs are linked and hardened.
#
# LINKREPORT_STATIC is AUTO (the default), ON or OFF. AUTO means a static
# link in a Release build without sanitizers, and it is decided afresh at
# every configure, so a build directory switched from Debug to Release gets
# the static link without being told. The cache entry keeps what was asked
# for; the normal variable of the same name, set here, holds the decision
# for the rest of the configuration.
#
# A static program is a static PIE: the one binary runs in any container or
# chroot whatever C library it has, or none, and still has its addresses
# randomised. It is built with the stack protector, fortified libc calls and
# a read-only relocation table bound at start-up.
#
# Included ahead of add_subdirectory(src), after Sanitize.cmake: the compile
# flags must reach every library the programs link.

set(LINKREPORT_STATIC AUTO CACHE STRING
  "Link the programs as static PIE: AUTO (in Release builds without sanitizers), ON or OFF")
set_property(CACHE LINKREPORT_STATIC PROPERTY STRINGS AUTO ON OFF)

string(TOUPPER "${LINKREPORT_STATIC}" linkreport_static_choice)
string(TOUPPER "${CMAKE_BUILD_TYPE}" linkreport_build_type)
if(linkreport_static_choice STREQUAL "AUTO")
  set(linkreport_static OFF)
  if(linkreport_build_type STREQUAL "RELEASE" AND NOT LINKREPORT_SANITIZE AND NOT LINKREPORT_FUZZ)
    set(linkreport_static ON)
  endif()
elseif(LINKREPORT_STATIC)
  set(linkreport_static ON)
else()
  set(linkreport_static OFF)
endif()
# The sanitizer runtimes cannot be linked statically.
if(linkreport_static AND (LINKREPORT_SANITIZE OR LINKREPORT_FUZZ))
  message(WARNING "LINKREPORT_STATIC=ON is ignored in a sanitizer or fuzzer build")
  set(linkreport_static OFF)
endif()
set(LINKREPORT_STATIC ${linkreport_static})
message(STATUS "linkreport: static PIE link ${LINKREPORT_STATIC}"
  " (LINKREPORT_STATIC=${linkreport_static_choice}, CMAKE_BUILD_TYPE=${CMAKE_BUILD_TYPE})")

if(LINKREPORT_STATIC)
  # glibc refuses _FORTIFY_SOURCE without optimisation, with a warning that
  # -Werror would turn into a failed build.
  # Each function and object in a section of its own, so that the link
  # drops what nothing calls: a smaller program faults in fewer pages of
  # text at start-up, which is most of what a one-link report costs.
  add_compile_options(-fPIE -fstack-protector-strong -ffunction-sections -fdata-sections
    $<$<NOT:$<CONFIG:Debug>>:-D_FORTIFY_SOURCE=2>)
endif()

# Links PROGRAM the way the shipped programs are linked: a hardened static
# PIE when LINKREPORT_STATIC is on, the toolchain's default otherwise. A
# static PIE relocates itself at start-up; packed relative relocations
# (DT_RELR, which glibc 2.36 applies in a static PIE) keep that table a few
# hundred bytes instead of some 40 KiB read on every run; the arm64 linker
# of Debian 12 does not pack them yet and ignores the option.
function(linkreport_link_program program)
  if(LINKREPORT_STATIC)
    target_link_options(${program} PRIVATE -static-pie -Wl,-z,relro -Wl,-z,now -Wl,-z,pack-relative-relocs
      -Wl,--gc-sections)
  endif()
endfunction()
