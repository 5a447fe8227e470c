# Cross build for 64-bit Windows with Debian's MinGW-w64 (the -posix
# compilers: std::thread and std::mutex need winpthreads).
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake -DZEL_WINDOWS_DEPS=<dir>
# ZEL_WINDOWS_DEPS is the folder scripts/windows.sh fills: the cross-built
# protobuf-lite and GoogleTest, and include/ with the header-only libraries
# linked in one by one (never /usr/include itself: its glibc headers would
# shadow MinGW's).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

# try_compile projects see the toolchain file but not the cache.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ZEL_WINDOWS_DEPS)

set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
if(ZEL_WINDOWS_DEPS)
  list(APPEND CMAKE_FIND_ROOT_PATH ${ZEL_WINDOWS_DEPS})
  list(APPEND CMAKE_PREFIX_PATH ${ZEL_WINDOWS_DEPS})
endif()
# Programs (protoc, wine) are the build machine's; libraries and headers
# only ever the target's.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)

# Asio and Beast objects exceed COFF's 32k sections.
set(CMAKE_C_FLAGS_INIT "-Wa,-mbig-obj")
set(CMAKE_CXX_FLAGS_INIT "-Wa,-mbig-obj")
# At -O0 the MinGW linker needs minutes for the Asio-heavy binaries.
set(CMAKE_C_FLAGS_DEBUG_INIT "-Og -g")
set(CMAKE_CXX_FLAGS_DEBUG_INIT "-Og -g")
# One self-contained .exe: without -static it needs libstdc++, libgcc and
# winpthread DLLs beside it and exits with status 53 where they are missing.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# ctest runs the test binaries under Wine.
find_program(ZEL_WINE NAMES wine64 wine)
if(ZEL_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${ZEL_WINE})
endif()
