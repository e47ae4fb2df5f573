# Cross build for 64-bit Windows with Debian's mingw-w64 compilers (package
# g++-mingw-w64-x86-64), posix thread model: std::thread and friends come
# from winpthreads, which is linked statically like the C++ runtime.
#
#   scripts/win-deps.sh build-win
#   cmake -S . -B build-win --toolchain cmake/mingw-w64-x86_64.cmake
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(PADLOAD_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${PADLOAD_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${PADLOAD_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${PADLOAD_MINGW_TRIPLE}-windres)

# Libraries built for Windows by scripts/win-deps.sh land in the build
# directory, beside the compiler's own root.
set(CMAKE_FIND_ROOT_PATH /usr/${PADLOAD_MINGW_TRIPLE} ${CMAKE_BINARY_DIR}/win-deps)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# No DLLs beside the program: the C and C++ runtimes and winpthreads go into
# every executable.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
