# Cross build of the 32-bit Windows DLL with Debian's mingw-w64 i686 compiler.
# The tests run under Wine through CMake's cross-compiling emulator.
set(CMAKE_SYSTEM_PROCESSOR i686)
set(ZELK_MINGW_TRIPLET i686-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64-common.cmake)

find_program(ZELK_WINE NAMES wine wine-stable)
if(ZELK_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${ZELK_WINE})
endif()
