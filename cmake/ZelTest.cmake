# zel_add_test(NAME name SOURCES ... LIBS ... [RESOURCE_LOCK lock...] [TIMEOUT s])
# One CTest entry per test (gtest_discover_tests lists a binary's tests once
# after each build), so a test that hangs times out alone and every other
# result of its binary is still reported. Each binary runs in its own
# scratch directory under the build tree; its tests share that directory and
# its log file, so a lock named after the binary keeps them from running at
# the same time, while different binaries run side by side.
# TIMEOUT (s) bounds each test.
include(GoogleTest)

# The tests' operating-system helpers (tests/support/platform.h), built only
# for the tests that link them.
if(WIN32)
  set(ZEL_TEST_PLATFORM ${CMAKE_SOURCE_DIR}/tests/support/platform_windows.cpp)
else()
  set(ZEL_TEST_PLATFORM ${CMAKE_SOURCE_DIR}/tests/support/platform_posix.cpp)
endif()
add_library(zel_test_support STATIC EXCLUDE_FROM_ALL ${ZEL_TEST_PLATFORM}
                                               ${CMAKE_SOURCE_DIR}/tests/support/free_port.cpp)
target_include_directories(zel_test_support PUBLIC ${CMAKE_SOURCE_DIR}/tests)
target_link_libraries(zel_test_support PUBLIC zel_base)
if(WIN32)
  target_sources(zel_test_support PRIVATE ${CMAKE_SOURCE_DIR}/tests/support/process_windows.cpp
                                           ${CMAKE_SOURCE_DIR}/tests/support/socket_windows.cpp)
  # The stand-in for adb and hdc (a shell script on POSIX).
  add_executable(fake_tool EXCLUDE_FROM_ALL ${CMAKE_SOURCE_DIR}/tests/support/fake_tool_windows.cpp)
  target_link_libraries(fake_tool PRIVATE zel_base)
  # Process snapshots and the owners of listening ports and connections;
  # another process's memory (psapi); access lists and the process's user
  # (advapi32); the product's command-line quoting, so the tests start
  # programs exactly as zel does.
  target_link_libraries(zel_test_support PRIVATE iphlpapi ntdll psapi advapi32 zel_client)
else()
  target_sources(zel_test_support PRIVATE ${CMAKE_SOURCE_DIR}/tests/support/process_posix.cpp
                                           ${CMAKE_SOURCE_DIR}/tests/support/socket_posix.cpp)
endif()
# Under Wine the build tree is reached through drive Z:, and a test hands the
# paths of built programs to Windows processes.
set(ZEL_TEST_PATH_PREFIX "")
# Under Wine the servers the tests start serve every local user (every Wine
# process runs as one user anyway), because Wine 8 cannot say who is at the
# far end of a connection in time: its TCP table names process 0 as the
# owner of a socket until that process has sent or received on it, which a
# client that just connected races, and one read of the table takes about
# 3 ms per open socket (850 ms with 600), on the accept path. The look-up
# itself is tested with a gate of its own (net_peer_user_test, and end to end
# with clients that speak first in server_other_user_test), which this does
# not turn off.
set(ZEL_TEST_ENV "")
if(WIN32 AND CMAKE_CROSSCOMPILING_EMULATOR MATCHES "wine")
  set(ZEL_TEST_PATH_PREFIX "Z:")
  set(ZEL_TEST_ENV "ZEL_ALLOW_OTHER_USERS=1")
endif()

# The exit status of a test binary whose tests all skipped
# (tests/support/test_main.cpp): where a whole binary is one CTest entry, that
# status alone marks it skipped, and any failed test fails it.
set(ZEL_TEST_ALL_SKIPPED_STATUS 77)
# Compiled once per build, not once per test binary.
if(ZEL_BUILD_TESTS)
  add_library(zel_test_main STATIC EXCLUDE_FROM_ALL ${CMAKE_SOURCE_DIR}/tests/support/test_main.cpp)
  target_compile_definitions(zel_test_main PRIVATE
                             ZEL_TEST_ALL_SKIPPED_STATUS=${ZEL_TEST_ALL_SKIPPED_STATUS})
  target_link_libraries(zel_test_main PUBLIC GTest::gtest)
endif()

function(zel_add_test)
  cmake_parse_arguments(T "" "NAME;TIMEOUT" "SOURCES;LIBS;RESOURCE_LOCK;ENV" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  target_include_directories(${T_NAME} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} zel_test_support zel_test_main GTest::gtest
                                           GTest::gmock Threads::Threads)
  set(workdir ${CMAKE_BINARY_DIR}/testrun/${T_NAME})
  file(MAKE_DIRECTORY ${workdir})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  set(env "")
  if(TARGET zel)
    list(APPEND env "ZEL_BIN=${ZEL_TEST_PATH_PREFIX}$<TARGET_FILE:zel>")
  endif()
  if(TARGET farmsim)
    list(APPEND env "FARMSIM_BIN=${ZEL_TEST_PATH_PREFIX}$<TARGET_FILE:farmsim>")
  endif()
  if(TARGET fake_tool)
    list(APPEND env "FAKE_TOOL_BIN=${ZEL_TEST_PATH_PREFIX}$<TARGET_FILE:fake_tool>")
    add_dependencies(${T_NAME} fake_tool)
  endif()
  list(APPEND env ${ZEL_TEST_ENV} ${T_ENV})
  set(locks ${T_NAME} ${T_RESOURCE_LOCK})
  if(WIN32)
    # One entry per binary: under Wine every process start costs about a
    # second, which hundreds of one-test runs would multiply. Skipped only
    # when every test of it skipped; one failed test fails it, whatever the
    # others did.
    add_test(NAME ${T_NAME} COMMAND ${T_NAME} WORKING_DIRECTORY ${workdir})
    set_tests_properties(${T_NAME} PROPERTIES TIMEOUT ${T_TIMEOUT} ENVIRONMENT "${env}"
                                              RESOURCE_LOCK "${locks}"
                                              SKIP_RETURN_CODE ${ZEL_TEST_ALL_SKIPPED_STATUS})
    return()
  endif()
  # Test names start with their binary's. Listing runs the sanitizer builds
  # too, on a loaded machine: a generous bound.
  gtest_discover_tests(${T_NAME} WORKING_DIRECTORY ${workdir} DISCOVERY_TIMEOUT 60
                       TEST_PREFIX "${T_NAME}." NO_PRETTY_VALUES
                       TEST_LIST ${T_NAME}_TESTS)
  # Properties whose values are lists do not survive gtest_discover_tests'
  # PROPERTIES (each item becomes an argument of its own): they are set by a
  # file that CTest reads after the discovered list.
  set(props ${CMAKE_CURRENT_BINARY_DIR}/${T_NAME}_properties.cmake)
  file(GENERATE OUTPUT ${props}
       CONTENT "if(${T_NAME}_TESTS)\n  set_tests_properties(\${${T_NAME}_TESTS} PROPERTIES TIMEOUT ${T_TIMEOUT} ENVIRONMENT \"${env}\" RESOURCE_LOCK \"${locks}\")\nendif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${props})
endfunction()
