# GoogleTest for the target system, built from the sources of Debian's
# googletest package: the host's prebuilt libraries cannot link into a
# cross-compiled program. Provides GTest::gtest and GTest::gtest_main.
set(ZELK_GTEST_SOURCE_DIR /usr/src/googletest CACHE PATH "GoogleTest sources to build for the target")
if(NOT EXISTS ${ZELK_GTEST_SOURCE_DIR}/CMakeLists.txt)
  message(FATAL_ERROR "GoogleTest sources not found in ${ZELK_GTEST_SOURCE_DIR} (Debian package googletest)")
endif()

if(NOT TARGET GTest::gtest)
  # Static, whatever the project builds; not installed with the project.
  set(ZELK_SAVED_BUILD_SHARED_LIBS ${BUILD_SHARED_LIBS})
  set(BUILD_SHARED_LIBS OFF)
  set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  add_subdirectory(${ZELK_GTEST_SOURCE_DIR} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
  set(BUILD_SHARED_LIBS ${ZELK_SAVED_BUILD_SHARED_LIBS})
  if(NOT TARGET GTest::gtest)
    add_library(GTest::gtest ALIAS gtest)
    add_library(GTest::gtest_main ALIAS gtest_main)
  endif()
endif()
