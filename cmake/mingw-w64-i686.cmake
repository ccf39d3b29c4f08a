# Toolchain for the 32-bit Windows release build (built here, not run here).
set(CMAKE_SYSTEM_PROCESSOR x86)
set(ACTIVATION_MINGW_TRIPLE i686-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64-common.cmake)
