# Dependencies of the Windows cross build (cmake/mingw-w64.cmake). Debian's
# CMake package files name Linux libraries and /usr/include, so none of them
# is used: scripts/windows.sh fills ZEL_WINDOWS_DEPS with the cross-built
# protobuf-lite and GoogleTest and an include/ folder that links in the
# header-only libraries (Boost, fmt, nlohmann-json) one by one.
if(NOT ZEL_WINDOWS_DEPS OR NOT EXISTS ${ZEL_WINDOWS_DEPS}/include)
  message(FATAL_ERROR "ZEL_WINDOWS_DEPS must name the folder scripts/windows.sh prepares")
endif()
set(ZEL_WINDOWS_INCLUDE ${ZEL_WINDOWS_DEPS}/include)

# zel.exe's version resource and manifest (windres, from the toolchain file).
enable_language(RC)

# Windows 10 interfaces; <windows.h> without the rarely used parts and
# without the min/max macros that break std::min.
add_compile_definitions(_WIN32_WINNT=0x0A00 WIN32_LEAN_AND_MEAN NOMINMAX)
# Asio's own threads (the timer thread of every io_context) are POSIX threads
# in every file. Left to itself, Asio picks them in a file where a standard
# threading header (which brings winpthreads' <pthread.h>) came before it,
# and Win32 threads elsewhere, while the linker keeps one copy of each of its
# inline functions: an io_context whose timer thread one copy started as a
# POSIX thread was ended by another copy as a Win32 thread, which closed the
# handle whose value was that thread's number (standard output, in a test
# process that had started a dozen threads).
add_compile_definitions(BOOST_ASIO_HAS_PTHREADS=1)
# Asio needs Winsock and its extensions; trace ids come from BCryptGenRandom.
# The standard libraries end every link line, after the static archives.
string(APPEND CMAKE_CXX_STANDARD_LIBRARIES " -lws2_32 -lmswsock -lbcrypt")

# Boost.Asio and Beast are used without a CMake target, as on Linux where
# they sit in the default include path.
include_directories(SYSTEM ${ZEL_WINDOWS_INCLUDE})

# fmt's compiled part would be a Linux library: the header-only mode.
add_library(fmt::fmt INTERFACE IMPORTED)
set_target_properties(fmt::fmt PROPERTIES
  INTERFACE_COMPILE_DEFINITIONS FMT_HEADER_ONLY=1
  INTERFACE_INCLUDE_DIRECTORIES ${ZEL_WINDOWS_INCLUDE})
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
set_target_properties(nlohmann_json::nlohmann_json PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES ${ZEL_WINDOWS_INCLUDE})

# The host's protoc generates the code (same release as the cross-built
# runtime); zel links the lite runtime only, so it also stands for the full
# library that FindProtobuf insists on finding.
find_program(Protobuf_PROTOC_EXECUTABLE protoc REQUIRED)
set(Protobuf_INCLUDE_DIR ${ZEL_WINDOWS_INCLUDE})
set(Protobuf_LITE_LIBRARY ${ZEL_WINDOWS_DEPS}/lib/libprotobuf-lite.a)
set(Protobuf_LIBRARY ${Protobuf_LITE_LIBRARY})
find_package(Protobuf REQUIRED)


# pugixml, one translation unit cross-built by scripts/windows.sh from
# Debian's source.
add_library(pugixml::pugixml STATIC IMPORTED)
set_target_properties(pugixml::pugixml PROPERTIES
  IMPORTED_LOCATION ${ZEL_WINDOWS_DEPS}/lib/libpugixml.a
  INTERFACE_INCLUDE_DIRECTORIES ${ZEL_WINDOWS_INCLUDE})
