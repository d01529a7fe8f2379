# Where the package puts what the program itself starts: the executable a restart after an
# update falls back on, and the helper that installs an update. The program names them by
# the prefix the Debian package installs into, so that the package and the program inside
# it cannot disagree; a plain `cmake --install` goes there too unless told otherwise.
set(LUMRA_PACKAGE_PREFIX "/usr")
# The Debian package's name, which the update helper installs alone.
set(LUMRA_PACKAGE_NAME "lumra-desktop")
if(CMAKE_INSTALL_PREFIX_INITIALIZED_TO_DEFAULT)
  set(CMAKE_INSTALL_PREFIX "${LUMRA_PACKAGE_PREFIX}" CACHE PATH "Install path prefix" FORCE)
endif()
include(GNUInstallDirs)

set(LUMRA_UPDATE_HELPER_DIR "${CMAKE_INSTALL_LIBEXECDIR}/lumra-desktop")
set(LUMRA_INSTALLED_EXECUTABLE "${LUMRA_PACKAGE_PREFIX}/${CMAKE_INSTALL_BINDIR}/lumra-desktop")
set(LUMRA_INSTALLED_UPDATE_HELPER "${LUMRA_PACKAGE_PREFIX}/${LUMRA_UPDATE_HELPER_DIR}/install-update")

# The packaging test checks that the package holds every path the program names.
file(CONFIGURE OUTPUT "${PROJECT_BINARY_DIR}/packaging/program-paths"
     CONTENT "${LUMRA_INSTALLED_EXECUTABLE}\n${LUMRA_INSTALLED_UPDATE_HELPER}\n")
