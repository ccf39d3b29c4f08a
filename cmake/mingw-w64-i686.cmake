# Toolchain for the 32-bit Windows build: the release, whose tests CTest runs
# under Wine's 32-bit half.
set(CMAKE_SYSTEM_PROCESSOR x86)
set(ACTIVATION_MINGW_TRIPLE i686-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64-common.cmake)
# Debian's `wine` starts a 32-bit program with the 32-bit loader.
set(CMAKE_CROSSCOMPILING_EMULATOR wine)
