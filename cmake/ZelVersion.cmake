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
set(ZEL_DEBIAN_MAINTAINER "zel maintainers <zel@quelto.invalid>")
