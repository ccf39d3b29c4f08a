# Toolchain for the 64-bit Windows build, whose tests CTest runs under Wine.
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(ACTIVATION_MINGW_TRIPLE x86_64-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64-common.cmake)
set(CMAKE_CROSSCOMPILING_EMULATOR wine)
