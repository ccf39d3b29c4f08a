# Shared settings of the mingw-w64 cross builds; the including toolchain file
# sets ACTIVATION_MINGW_TRIPLE first.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_C_COMPILER ${ACTIVATION_MINGW_TRIPLE}-gcc-posix)
# The -posix compilers have std::mutex and std::thread, which GoogleTest needs.
set(CMAKE_CXX_COMPILER ${ACTIVATION_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${ACTIVATION_MINGW_TRIPLE}-windres)
set(CMAKE_FIND_ROOT_PATH /usr/${ACTIVATION_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
