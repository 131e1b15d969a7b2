# Debian packages made by `cpack -G DEB` in a build tree, one per install
# component:
#   libzelkparser2     runtime      the shared library (named by its SOVERSION)
#   libzelkparser-dev  development  headers, the link, CMake and pkg-config files
#   zelk               tool         the zelk tool, its manual page and completion
# The library's and the tool's dependencies on the system's libraries are
# found by dpkg-shlibdeps (Debian's dpkg-dev); the others on the library
# package are exact versions. Packages install under /usr.
set(CPACK_PACKAGE_NAME zelkparser)
set(CPACK_PACKAGE_VENDOR "ZelkParser developers")
set(CPACK_PACKAGE_CONTACT "ZelkParser developers <zelkparser@localhost>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
# Each package has a description of its own (below), first line the summary.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime development tool)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)

set(zelk_lib_package libzelkparser${PROJECT_VERSION_MAJOR})
set(zelk_lib_exact "${zelk_lib_package} (= ${PROJECT_VERSION})")

set(CPACK_DEBIAN_RUNTIME_DESCRIPTION "library for the messages of a binary command protocol
ZelkParser builds, serialises, parses and inspects the messages of a binary
command protocol. This package holds the shared library.")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME ${zelk_lib_package})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SHLIBDEPS ON)
# A shlibs file, so that packages built against the library depend on it.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")

set(CPACK_DEBIAN_DEVELOPMENT_DESCRIPTION "development files of ZelkParser
ZelkParser builds, serialises, parses and inspects the messages of a binary
command protocol. This package holds the C++ and C headers and the CMake
package and pkg-config files that host programs are built with.")
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libzelkparser-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS ${zelk_lib_exact})

set(CPACK_DEBIAN_TOOL_DESCRIPTION "command-line tool for the messages of ZelkParser
zelk encodes, decodes and dissects the messages of a binary command
protocol, and sends and receives them over TCP.")
set(CPACK_DEBIAN_TOOL_PACKAGE_NAME zelk)
set(CPACK_DEBIAN_TOOL_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_TOOL_PACKAGE_SHLIBDEPS ON)
# dpkg-shlibdeps finds the tool's library in the build tree; the dependency
# on its package is the exact one below.
if(CMAKE_LIBRARY_OUTPUT_DIRECTORY)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_LIBRARY_OUTPUT_DIRECTORY})
else()
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR}/Common/ParserW32)
endif()
set(CPACK_DEBIAN_TOOL_PACKAGE_DEPENDS ${zelk_lib_exact})

include(CPack)
