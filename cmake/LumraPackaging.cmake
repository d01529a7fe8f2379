# Installation in the standard places and the Debian package that the updater installs.
include(GNUInstallDirs)

set(LUMRA_APP_ID "chat.lumra.desktop")

install(TARGETS lumra-desktop RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}")
install(FILES "${PROJECT_SOURCE_DIR}/packaging/${LUMRA_APP_ID}.desktop"
        DESTINATION "${CMAKE_INSTALL_DATADIR}/applications")
foreach(size 32x32 128x128)
  install(FILES "${PROJECT_SOURCE_DIR}/icons/${size}.png"
          DESTINATION "${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}/apps"
          RENAME "${LUMRA_APP_ID}.png")
endforeach()

set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGE_NAME "lumra-desktop")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Lumra Chat Desktop (Windows & Ubuntu) built on the lumra-core library")
set(CPACK_PACKAGE_CONTACT "Lumra <support@lumra.chat>")
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION "net")
# The run-time libraries of the Debian packages that scripts/setup installs to build it.
set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "libgtk-3-0, libwebkit2gtk-4.1-0, libayatana-appindicator3-1 | libappindicator3-1, libsecret-1-0, \
libcurl4, libssl3, libsodium23, libdeflate0, zlib1g, libbrotli1, ca-certificates")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "gnome-keyring")
include(CPack)
