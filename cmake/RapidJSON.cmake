# SPDX-License-Identifier: MIT
# RapidJSON (Debian's rapidjson-dev), header-only, so that the static
# programs stay static. The package's config sets only an include directory,
# /usr/include, which must not be put ahead of a cross compiler's own
# headers; the target below offers the rapidjson/ directory alone, as a
# system directory, so its headers' warnings are not the project's.
find_package(RapidJSON 1.1 REQUIRED CONFIG NO_CMAKE_FIND_ROOT_PATH)
find_file(linkreport_rapidjson_headers rapidjson/document.h
  PATHS ${RAPIDJSON_INCLUDE_DIRS} NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH REQUIRED)
set(linkreport_rapidjson_include ${PROJECT_BINARY_DIR}/rapidjson-include)
file(MAKE_DIRECTORY ${linkreport_rapidjson_include})
get_filename_component(linkreport_rapidjson_directory ${linkreport_rapidjson_headers} DIRECTORY)
file(CREATE_LINK ${linkreport_rapidjson_directory} ${linkreport_rapidjson_include}/rapidjson SYMBOLIC)
add_library(linkreport_rapidjson INTERFACE)
add_library(linkreport::rapidjson ALIAS linkreport_rapidjson)
target_include_directories(linkreport_rapidjson SYSTEM INTERFACE ${linkreport_rapidjson_include})

# RapidJSON 1.1.0's stack adds to a null pointer before its first
# allocation (fixed upstream after the release Debian ships), and clang's
# UndefinedBehaviorSanitizer stops there on every parse. The sources that
# use RapidJSON, and do no pointer arithmetic of their own, go without that
# one check.
function(linkreport_rapidjson_sources)
  if(CMAKE_CXX_COMPILER_ID MATCHES "Clang" AND (LINKREPORT_SANITIZE OR LINKREPORT_FUZZ))
    set_source_files_properties(${ARGN} DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
      PROPERTIES COMPILE_OPTIONS -fno-sanitize=pointer-overflow)
  endif()
endfunction()
