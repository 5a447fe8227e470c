# The version texts of the release files (the Windows version resource, the
# Debian package). `zel version` prints the literal in src/client/version.h,
# which may carry a pre-release tag ("1.2.0-beta"); it is read from there so
# that the files never disagree with the program, and must start with the
# project version.
file(STRINGS ${CMAKE_SOURCE_DIR}/src/client/version.h zel_version_line REGEX "kAppVersion = ")
string(REGEX REPLACE ".*\"([^\"]*)\".*" "\\1" ZEL_VERSION_TEXT "${zel_version_line}")
if(NOT ZEL_VERSION_TEXT MATCHES "^${PROJECT_VERSION_MAJOR}\\.${PROJECT_VERSION_MINOR}\\.${PROJECT_VERSION_PATCH}(-([0-9A-Za-z.]+))?$")
  message(FATAL_ERROR "src/client/version.h says \"${ZEL_VERSION_TEXT}\", "
                      "which does not start with the project version ${PROJECT_VERSION}")
endif()
set(ZEL_VERSION_PRERELEASE "${CMAKE_MATCH_2}")
# Debian sorts "~" before the empty string: 1.2.0~beta < 1.2.0.
string(REPLACE "-" "~" ZEL_DEBIAN_UPSTREAM_VERSION "${ZEL_VERSION_TEXT}")

set(ZEL_VENDOR "Quelto")
set(ZEL_DESCRIPTION "Quelto Debug Bridge")
set(ZEL_COPYRIGHT_YEARS "2026")
set(ZEL_COPYRIGHT "Copyright ${ZEL_COPYRIGHT_YEARS} ${ZEL_VENDOR}. Apache License 2.0.")

# The Debian package: upstream version and Debian revision.
set(ZEL_DEBIAN_VERSION "${ZEL_DEBIAN_UPSTREAM_VERSION}-1")
# Debian requires a maintainer (name and mail address) in the package and in
# its changelog, and the project publishes no address of its own: the package
# names the author of the commit it is built from, a person the history
# records, the same for every build of that commit. A packager may name
# themselves instead (-DZEL_DEBIAN_MAINTAINER="Name <address>").
set(ZEL_DEBIAN_MAINTAINER "" CACHE STRING "Maintainer of the Debian package (Name <address>); empty: the commit's author")
set(ZEL_DEBIAN_MAINTAINER_TEXT "${ZEL_DEBIAN_MAINTAINER}")
if(ZEL_DEBIAN_MAINTAINER_TEXT STREQUAL "")
  execute_process(COMMAND git -C ${CMAKE_SOURCE_DIR} log -1 "--format=%an <%ae>"
                  OUTPUT_VARIABLE ZEL_DEBIAN_MAINTAINER_TEXT OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE zel_git_status ERROR_QUIET)
  if(NOT zel_git_status EQUAL 0)
    set(ZEL_DEBIAN_MAINTAINER_TEXT "")
  endif()
endif()
