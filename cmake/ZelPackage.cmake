# Release packages (scripts/release.sh): a Debian package with zel (stripped)
# in /usr/bin, its manual page and bash completion, and with
# ZEL_DEBIAN_PACKAGE the copyright and changelog in /usr/share/doc/zel and
# the lintian overrides.
set(CPACK_PACKAGE_NAME zel)
set(CPACK_PACKAGE_VENDOR "${ZEL_VENDOR}")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)  # zel_<version>-<revision>_amd64.deb
# "1.2.0~beta" sorts before the final "1.2.0".
set(CPACK_DEBIAN_PACKAGE_VERSION "${ZEL_DEBIAN_UPSTREAM_VERSION}")
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${ZEL_DEBIAN_MAINTAINER_TEXT}")
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# No Homepage field: the project has no public page yet, and the field is
# optional (an invented address would only mislead).
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "debug bridge to devices rented from the Quelto Device Farm
zel links a phone rented from a remote device farm to this machine so that
the local device tools use it as if it were plugged in: a loopback port and
adb connect or hdc tconn for Android and HarmonyOS NEXT devices, the usbmux
endpoint for iOS devices. A background server holds the links and relays
every local connection to the farm.")
# Control files 0644, scripts 0755, as dpkg-deb requires.
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# The shared libraries zel links (protobuf-lite, fmt, libuuid, libstdc++)
# become dependencies with the versions of the build machine.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "adb, bash-completion")
include(CPack)
