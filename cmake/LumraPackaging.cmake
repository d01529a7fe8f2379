# Installation in the standard places and the Debian package that the updater installs.

set(LUMRA_APP_ID "chat.lumra.desktop")
set(LUMRA_DOC_DIR "${CMAKE_INSTALL_DATADIR}/doc/${LUMRA_PACKAGE_NAME}")

# Folders get these modes whatever the umask of the build, so the package does too: CMake
# only asks mkdir for them, which takes the umask off, so a script sets them again on the
# tree cpack stages.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_PRE_BUILD_SCRIPTS "${PROJECT_SOURCE_DIR}/cmake/LumraCPackModes.cmake")

install(TARGETS lumra-desktop RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}")
install(TARGETS lumra_update_helper RUNTIME DESTINATION "${LUMRA_UPDATE_HELPER_DIR}")
install(FILES "${PROJECT_SOURCE_DIR}/packaging/${LUMRA_APP_ID}.desktop"
        DESTINATION "${CMAKE_INSTALL_DATADIR}/applications")
foreach(size 32x32 128x128)
  install(FILES "${PROJECT_SOURCE_DIR}/icons/${size}.png"
          DESTINATION "${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}/apps"
          RENAME "${LUMRA_APP_ID}.png")
endforeach()
install(FILES "${PROJECT_SOURCE_DIR}/packaging/copyright" DESTINATION "${LUMRA_DOC_DIR}")
install(FILES "${PROJECT_SOURCE_DIR}/packaging/lintian-overrides"
        DESTINATION "${CMAKE_INSTALL_DATADIR}/lintian/overrides" RENAME "${LUMRA_PACKAGE_NAME}")

# Debian ships the changelog and manual pages compressed at the highest level, without the
# file name and time in the gzip header so that the bytes depend on the text alone.
find_program(LUMRA_GZIP gzip REQUIRED)
set(compressed_docs)
foreach(doc changelog lumra-desktop.1)
  set(plain "${CMAKE_CURRENT_BINARY_DIR}/packaging/${doc}")
  add_custom_command(
    OUTPUT "${plain}.gz"
    COMMAND "${CMAKE_COMMAND}" -E copy "${PROJECT_SOURCE_DIR}/packaging/${doc}" "${plain}"
    COMMAND "${LUMRA_GZIP}" -9nf "${plain}"
    DEPENDS "${PROJECT_SOURCE_DIR}/packaging/${doc}"
    COMMENT "Compressing packaging/${doc}"
    VERBATIM)
  list(APPEND compressed_docs "${plain}.gz")
endforeach()
add_custom_target(lumra_packaging_docs ALL DEPENDS ${compressed_docs})
install(FILES "${CMAKE_CURRENT_BINARY_DIR}/packaging/changelog.gz" DESTINATION "${LUMRA_DOC_DIR}")
install(FILES "${CMAKE_CURRENT_BINARY_DIR}/packaging/lumra-desktop.1.gz"
        DESTINATION "${CMAKE_INSTALL_MANDIR}/man1")

set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGE_NAME "${LUMRA_PACKAGE_NAME}")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_CONTACT "Lumra Desktop developers <support@lumra.chat>")
set(CPACK_PACKAGING_INSTALL_PREFIX "${LUMRA_PACKAGE_PREFIX}")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION "net")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://lumra.chat")
# The first line is the synopsis; the rest is the extended description, a blank line
# starting a new paragraph.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "desktop client of the Lumra end-to-end encrypted chat
Lumra Desktop shows the Lumra Chat web chat in its own window only after it
has verified the service's signed configuration, and adds what a browser tab
cannot offer.

It seals files into encrypted containers, uploads and downloads them as
encrypted boxes, and keeps a vault folder whose drop folder seals files
automatically, with their keys in the desktop's keyring. It shows desktop
notifications, installs signed updates and lives in the system tray.")

# The installed program carries no symbols or debug information.
set(CPACK_STRIP_FILES TRUE)
# dpkg-shlibdeps names the libraries the program links, with their minimum versions.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
# What dpkg-shlibdeps cannot see: the tray library is loaded at run time, the pages'
# labels are emoji that a fresh Debian installation has no font for, and the chat page
# checks the service's certificate against the system's authorities.
set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "libayatana-appindicator3-1 | libappindicator3-1, fonts-noto-color-emoji, ca-certificates")
# The keyring that keeps the vault's keys, the file manager opener of the tray's "drive"
# item, and the privilege prompt through which an update installs.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "gnome-keyring, xdg-utils, pkexec")

# Reads the time of the last commit when the package is built (see the file).
set(CPACK_LUMRA_SOURCE_DIR "${PROJECT_SOURCE_DIR}")
set(CPACK_PROJECT_CONFIG_FILE "${PROJECT_SOURCE_DIR}/cmake/LumraCPackTimestamp.cmake")
include(CPack)
