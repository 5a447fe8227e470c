# A precompiled header: one target compiles cmake/pch/common.h once per build
# tree, and every C++ target of the tree reuses it, so that Asio is parsed
# once per build instead of once per translation unit.
#
# A precompiled header is used only where it was made with the same flags
# and definitions; every target here shares the root's, so one serves all.
# Generated code (zel_proto) keeps its own relaxed flags and is left out.
# Not for the Windows cross build: there Asio brings <windows.h> and its
# macros into every file, which files that never asked for them must not
# get.
option(ZEL_PCH "Precompile the Asio headers" ON)

# Called at the end of the root CMakeLists, once every target exists.
function(zel_apply_pch)
  if(NOT ZEL_PCH OR WIN32)
    return()
  endif()
  set(dir ${CMAKE_SOURCE_DIR}/cmake/pch)
  add_library(zel_pch STATIC EXCLUDE_FROM_ALL ${dir}/pch.cpp)
  target_precompile_headers(zel_pch PRIVATE ${dir}/common.h)

  zel_pch_targets(${CMAKE_SOURCE_DIR} targets)
  foreach(t IN LISTS targets)
    if(t STREQUAL "zel_pch" OR t STREQUAL "zel_proto")
      continue()
    endif()
    get_target_property(type ${t} TYPE)
    if(NOT type MATCHES "^(STATIC_LIBRARY|OBJECT_LIBRARY|EXECUTABLE)$")
      continue()
    endif()
    get_target_property(sources ${t} SOURCES)
    if(NOT sources MATCHES "\\.cpp(;|$)")
      continue()
    endif()
    target_precompile_headers(${t} REUSE_FROM zel_pch)
  endforeach()
endfunction()

function(zel_pch_targets dir out)
  get_property(found DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    zel_pch_targets(${sub} more)
    list(APPEND found ${more})
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()
