# SPDX-License-Identifier: MIT
# Instrumented builds.
#
# LINKREPORT_SANITIZE builds every target with AddressSanitizer (leaks
# included) and UndefinedBehaviorSanitizer, and makes the first report fatal.
# LINKREPORT_FUZZ (clang only) adds libFuzzer coverage on top of the same
# sanitizers and builds the fuzzers in fuzz/ instead of their replay tools.
#
# Both must be applied before any target exists, so this file is included
# ahead of add_subdirectory(src).

option(LINKREPORT_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
option(LINKREPORT_FUZZ "Build the libFuzzer targets in fuzz/ (needs clang)" OFF)

if(LINKREPORT_FUZZ AND NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  message(FATAL_ERROR "LINKREPORT_FUZZ needs clang (configure with CXX=clang++)")
endif()

if(LINKREPORT_SANITIZE OR LINKREPORT_FUZZ)
  # -fno-sanitize-recover makes every UBSan finding abort like an ASan one,
  # so a test cannot pass over a report that only went to stderr.
  set(linkreport_sanitizer_flags
    -fsanitize=address,undefined
    -fno-sanitize-recover=all
    -fno-omit-frame-pointer)
  add_compile_options(${linkreport_sanitizer_flags})
  add_link_options(${linkreport_sanitizer_flags})
endif()

if(LINKREPORT_FUZZ)
  # Coverage for the fuzzers' feedback in every library; the fuzz targets
  # themselves link the libFuzzer runtime with -fsanitize=fuzzer.
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()
