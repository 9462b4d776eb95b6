# SPDX-License-Identifier: MIT
# Release linking of the programs, their installation, and the benchmarks.
#
# Read by the top-level CMakeLists.txt after src/ and tests/, so every target
# it names already exists. The Debian package is made from this install tree
# by packaging/build-deb.

include(GNUInstallDirs)

option(LINKREPORT_BENCH "Build the floor program and the microbenchmarks" OFF)
if(LINKREPORT_BENCH)
  add_subdirectory(bench)
endif()

# Every program that this tree builds is linked as a release program and
# installed with its manual page, which is compressed as Debian policy asks
# (-n: no name or time stamp, so the same page always gives the same bytes).
set(linkreport_programs)
foreach(program IN ITEMS linkreport linkreport-all)
  if(TARGET ${program})
    list(APPEND linkreport_programs ${program})
  endif()
endforeach()

# Each program is linked like the shipped ones here, in one place. A plain
# -static of its own would turn the static PIE into a non-PIE link.
foreach(program IN LISTS linkreport_programs)
  get_target_property(options ${program} LINK_OPTIONS)
  if(options AND "-static" IN_LIST options)
    message(FATAL_ERROR "${program} adds -static itself; the static PIE link "
      "comes from linkreport_link_program (cmake/Hardening.cmake)")
  endif()
  linkreport_link_program(${program})
endforeach()

set(linkreport_pages)
foreach(program IN LISTS linkreport_programs)
  set(page ${PROJECT_SOURCE_DIR}/docs/${program}.1)
  if(NOT EXISTS ${page})
    message(FATAL_ERROR "${program} has no manual page at docs/${program}.1")
  endif()
  set(compressed ${PROJECT_BINARY_DIR}/man/${program}.1.gz)
  add_custom_command(OUTPUT ${compressed}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/man
    COMMAND sh -c "gzip -9n <\"$1\" >\"$2\"" sh ${page} ${compressed}
    DEPENDS ${page}
    COMMENT "Compressing the manual page of ${program}"
    VERBATIM)
  list(APPEND linkreport_pages ${compressed})
endforeach()
add_custom_target(linkreport_manual_pages ALL DEPENDS ${linkreport_pages})

# A release install is stripped whether or not --strip is given: the
# symbols of a static program are most of its size and of no use to anyone
# who has not got the build tree.
string(TOUPPER "${CMAKE_BUILD_TYPE}" linkreport_install_type)
if(linkreport_install_type STREQUAL "RELEASE")
  install(CODE "set(CMAKE_INSTALL_DO_STRIP 1)")
endif()
install(TARGETS ${linkreport_programs} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${linkreport_pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
# The layout of linkreport-all --json, for validators and for readers, and
# a Node Problem Detector plugin that runs linkreport-all --check.
if(TARGET linkreport-all)
  install(FILES ${PROJECT_SOURCE_DIR}/docs/linkreport-all.schema.json
    ${PROJECT_SOURCE_DIR}/docs/node-problem-detector.json
    DESTINATION ${CMAKE_INSTALL_DATADIR}/linkreport)
endif()

# For packaging/build-deb and scripts/release: what to package, for which
# Debian architecture, with which compiler.
string(REPLACE ";" " " linkreport_program_words "${linkreport_programs}")
set(linkreport_deb_arch "")
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
  set(linkreport_deb_arch amd64)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
  set(linkreport_deb_arch arm64)
endif()
file(WRITE ${PROJECT_BINARY_DIR}/release.env
  "version=${PROJECT_VERSION}\n"
  "programs='${linkreport_program_words}'\n"
  "arch=${linkreport_deb_arch}\n"
  "static=${LINKREPORT_STATIC}\n"
  "cxx='${CMAKE_CXX_COMPILER}'\n"
  "strip='${CMAKE_STRIP}'\n")
