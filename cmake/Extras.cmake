# Release linking, installation, the Debian package and the benchmarks.
#
# Read by the top-level CMakeLists.txt after src/ and tests/, so every target
# it names already exists.

include(GNUInstallDirs)

option(LINKREPORT_BENCH "Build the floor program and the microbenchmarks" OFF)
if(LINKREPORT_BENCH)
  add_subdirectory(bench)
endif()

install(TARGETS linkreport RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_SOURCE_DIR}/docs/linkreport.1
  DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# cpack -G DEB in the build directory gives linkreport_<version>_<arch>.deb.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME linkreport)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "linkreport developers <linkreport@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "report network links with their IPv4 networks and veth peers")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
  "linkreport asks the kernel over rtnetlink for every network link of the
current network namespace and prints one block per link: its name,
hardware address, MTU and administrative state, its IPv4 networks in
prefix notation and, for each end of a veth pair, the name of the other
end or a note that it is likely in another namespace. It takes no
options, needs no privileges and always exits with status 0.
.
The binary is statically linked, so it can be run inside a container's
network namespace with nsenter or ip netns exec.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# A static binary needs nothing at run time; a dynamic one (a non-release
# build packaged by hand) gets its library dependencies computed.
if(LINKREPORT_STATIC)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
else()
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
endif()
set(CPACK_STRIP_FILES ON)
include(CPack)
