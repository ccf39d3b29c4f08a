# Toolchain for the 64-bit Windows build, whose tests CTest runs under Wine.
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(ACTIVATION_MINGW_TRIPLE x86_64-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64-common.cmake)
# Once Wine's 32-bit half is installed, Debian's `wine` goes through the
# 32-bit loader (run by qemu on a kernel without 32-bit support) even for a
# 64-bit program; the 64-bit loader itself starts it without that detour.
if(EXISTS /usr/lib/wine/wine64)
  set(CMAKE_CROSSCOMPILING_EMULATOR /usr/lib/wine/wine64)
else()
  set(CMAKE_CROSSCOMPILING_EMULATOR wine)
endif()
