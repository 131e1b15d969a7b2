# Cross build of the 64-bit Windows DLL with Debian's mingw-w64 x86_64 compiler.
# The tests run under Wine through CMake's cross-compiling emulator.
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(ZELK_MINGW_TRIPLET x86_64-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64-common.cmake)

# Wine's 64-bit loader, in a 64-bit prefix (tools/suites/windows.sh makes one).
find_program(ZELK_WINE64 NAMES wine64 wine64-stable PATHS /usr/lib/wine NO_DEFAULT_PATH)
find_program(ZELK_WINE64 NAMES wine64 wine64-stable wine wine-stable)
if(ZELK_WINE64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${ZELK_WINE64})
endif()
