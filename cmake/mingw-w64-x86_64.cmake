# Cross-compiling for 64-bit Windows with Debian's mingw-w64, posix thread
# model (std::thread and std::mutex over winpthreads). Used by
# scripts/build-windows; LS_WIN64_DEPS names the folder with the
# cross-compiled SQLite, bzip2 and the Boost headers link.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(_triple x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${_triple}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_triple}-g++-posix)
set(CMAKE_RC_COMPILER ${_triple}-windres)
set(CMAKE_AR ${_triple}-gcc-ar-posix)
set(CMAKE_RANLIB ${_triple}-gcc-ranlib-posix)

# Only the target's own headers and libraries: the host's /usr/include must
# never reach a Windows compile.
set(CMAKE_FIND_ROOT_PATH /usr/${_triple} ${LS_WIN64_DEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# The try-compiles see the same variable.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES LS_WIN64_DEPS)

# No mingw DLLs to ship: libgcc, libstdc++ and winpthreads linked in.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
