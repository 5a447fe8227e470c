# Compiles through ccache when it is installed (scripts/deps.sh installs it),
# unless the caller chose a launcher of their own or set ZEL_CCACHE=OFF.
#
# The cache lives outside the source tree (ccache's default, ~/.cache/ccache,
# or CCACHE_DIR), so a fresh clone of the same commit compiles nothing anew.
# Paths under the source folder are hashed relative to it (base_dir, and the
# working folder left out of the hash), so clones in other folders share the
# cache too; their debug information then names the folder of the first build.
# Precompiled headers need pch_defines and time_macros to be cached at all.
option(ZEL_CCACHE "Compile through ccache when it is installed" ON)
if(ZEL_CCACHE AND NOT CMAKE_CXX_COMPILER_LAUNCHER)
  find_program(ZEL_CCACHE_PROGRAM ccache)
  if(ZEL_CCACHE_PROGRAM)
    set(zel_ccache_env
        CCACHE_BASEDIR=${CMAKE_SOURCE_DIR}
        CCACHE_NOHASHDIR=1
        CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime)
    # Five builds of the tree (three Linux presets, the fuzzers, Windows) fit.
    if(NOT DEFINED ENV{CCACHE_MAXSIZE})
      list(APPEND zel_ccache_env CCACHE_MAXSIZE=20G)
    endif()
    set(CMAKE_CXX_COMPILER_LAUNCHER ${CMAKE_COMMAND} -E env ${zel_ccache_env} ${ZEL_CCACHE_PROGRAM})
    set(CMAKE_C_COMPILER_LAUNCHER ${CMAKE_CXX_COMPILER_LAUNCHER})
  endif()
endif()
