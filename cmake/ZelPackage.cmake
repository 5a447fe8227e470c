# Release packages (scripts/release.sh): a Debian package with zel in
# /usr/bin and its bash completion.
set(CPACK_PACKAGE_NAME zel)
set(CPACK_PACKAGE_VENDOR "Quelto")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Debug bridge to devices rented from the Quelto Device Farm")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)  # zel_<version>_amd64.deb
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "zel maintainers <zel@quelto.invalid>")
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://quelto.invalid/zel")
# The shared libraries zel links (protobuf-lite, fmt, libuuid, libstdc++)
# become dependencies with the versions of the build machine.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "adb, bash-completion")
include(CPack)
