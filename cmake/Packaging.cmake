# What `cmake --install` puts in place for a user's desktop (the helper, its desktop entry
# and its icon in the hicolor theme) and the Debian package CPack makes of it. The package's
# dependencies are the libraries the helper links, as dpkg-shlibdeps finds them; configure
# with the prefix the package installs to (scripts/package uses /usr), since the helper
# compares its own path with that prefix before it offers to start at login.
include(GNUInstallDirs)

install(FILES "${PROJECT_SOURCE_DIR}/data/applications/app.zezudazudo.Helper.desktop"
        DESTINATION "${CMAKE_INSTALL_DATADIR}/applications")
# The windows draw the same file, built into the helper.
install(FILES "${PROJECT_SOURCE_DIR}/data/icons/app.zezudazudo.Helper.svg"
        DESTINATION "${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps")

# Debian asks every package for its copyright and its changelog in its own documentation
# folder, the changelog compressed at the highest level and without the name and time that
# would make two builds of it differ.
set(zez_package_doc "${CMAKE_INSTALL_DATADIR}/doc/zezudazudo-helper")
set(zez_changelog "${PROJECT_SOURCE_DIR}/data/doc/changelog")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${zez_changelog}")
execute_process(COMMAND gzip -9n -c "${zez_changelog}" OUTPUT_FILE "${PROJECT_BINARY_DIR}/changelog.gz"
                RESULT_VARIABLE zez_gzip_status)
if(NOT zez_gzip_status EQUAL 0)
  message(FATAL_ERROR "gzip could not compress ${zez_changelog}")
endif()
install(FILES "${PROJECT_SOURCE_DIR}/data/doc/copyright" "${PROJECT_BINARY_DIR}/changelog.gz"
        DESTINATION "${zez_package_doc}")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME zezudazudo-helper)
set(CPACK_PACKAGE_VENDOR "Zezudazudo")
set(CPACK_PACKAGE_CONTACT "Zezudazudo <helper@zezudazudo.app>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "lets paired devices see and operate this computer's screen")
set(CPACK_PACKAGE_DESCRIPTION
    "Zezudazudo Helper keeps this computer reachable for its paired controllers\n"
    "over an end-to-end encrypted peer-to-peer UDP tunnel, and serves each accepted\n"
    "connection either from the desktop's own VNC server or with its own H.264\n"
    "screen server. It runs in the tray of an X11 session.")
string(REPLACE ";" "" CPACK_PACKAGE_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION}")
# The version is the helper's and its build number's, as "0.1.0+436": every build is a later
# package than the builds of earlier commits. The number is found again at every build, so
# it is read when CPack runs, from what the build wrote, not when CMake configures.
file(WRITE "${PROJECT_BINARY_DIR}/CPackProjectConfig.cmake"
     "file(STRINGS \"${ZEZ_HELPER_BUILD_FILE}\" zez_build LIMIT_COUNT 1)\n"
     "set(CPACK_DEBIAN_PACKAGE_VERSION \"${PROJECT_VERSION}+\${zez_build}\")\n")
set(CPACK_PROJECT_CONFIG_FILE "${PROJECT_BINARY_DIR}/CPackProjectConfig.cmake")
set(CPACK_PACKAGING_INSTALL_PREFIX "${CMAKE_INSTALL_PREFIX}")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Standard mode bridges to the desktop's VNC server, the device key goes to the desktop's
# secret store, and the Chinese texts need a font with Chinese characters (a minimal system
# has DejaVu only, which draws each of them as a box; WenQuanYi Micro Hei covers Simplified
# Chinese in a tenth of Noto CJK's size). None of them is linked, so none is found above.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "x11vnc, gnome-keyring | keepassxc, fonts-wqy-microhei | fonts-noto-cjk")
include(CPack)
