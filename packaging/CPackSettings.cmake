# `cpack -G DEB` in the build folder makes orvex_<version>_<arch>.deb from the
# install rules; its dependencies come from the programs (dpkg-shlibdeps).
set(CPACK_PACKAGE_NAME orvex)
set(CPACK_PACKAGE_VENDOR Pellmarch)
set(CPACK_PACKAGE_CONTACT "Pellmarch <orvex@pellmarch.invalid>" CACHE STRING "Package maintainer")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "USB devices of one machine used by another over TCP")
set(CPACK_PACKAGE_DESCRIPTION
    "Orvex-Server shares the USB devices plugged into its machine; Orvex-Client
attaches them through the kernel's vhci-hcd, so Linux's own drivers use them
as if they were local. Includes the headless orvex-serverd (with a systemd
service, not enabled) and orvex-client-cli, and a helper that lets members of
the orvex group attach devices without root.")
set(CPACK_PACKAGE_INSTALL_DIRECTORY orvex)
set(CPACK_GENERATOR DEB)
set(CPACK_SET_DESTDIR OFF)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS OFF)
# systemd-sysusers and systemd-tmpfiles make the group and /run/orvex; kmod loads vhci-hcd.
# The SVG image plugin and the platform plugins are loaded at run time, out of shlibdeps' sight.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "systemd, kmod, libqt6svg6, qt6-qpa-plugins")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "udev, xdg-utils")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/packaging/debian/postinst
    ${PROJECT_SOURCE_DIR}/packaging/debian/prerm
    ${PROJECT_SOURCE_DIR}/packaging/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
