# Cross-builds the native Windows console program on Linux with MinGW-w64's
# -posix compilers (std::thread on winpthreads). Linked statically, so that
# brimload.exe needs no MinGW DLL beside it: only Windows' own.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(BRIMLOAD_MINGW_TARGET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${BRIMLOAD_MINGW_TARGET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${BRIMLOAD_MINGW_TARGET}-g++-posix)
set(CMAKE_RC_COMPILER ${BRIMLOAD_MINGW_TARGET}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${BRIMLOAD_MINGW_TARGET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
