# Run by cpack on the staged tree, just before it packs it. CMake makes the folders of an
# installation with the modes it is asked for (CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS)
# less the umask of whoever packs, since it only asks mkdir for them: packed under umask
# 077, every folder of the package would be 0700 (an installed documentation folder that
# only root can read) and the package's bytes would depend on who built it. Files get
# their modes by chmod already, so they are left as they are.
file(CHMOD_RECURSE "${CPACK_TEMPORARY_DIRECTORY}"
     DIRECTORY_PERMISSIONS ${CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS})
