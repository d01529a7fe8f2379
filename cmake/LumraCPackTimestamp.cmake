# Read by cpack before it packs. CPack's DEB generator stamps every member of the package
# (the archive's headers, the control and data trees) with SOURCE_DATE_EPOCH when it is
# set, and with the current time otherwise. Taking the time of the last commit makes the
# package depend on the sources alone: packing them twice gives the same bytes. A time the
# caller set is kept; sources without their history take the date of the changelog's
# latest entry, as Debian's own package builds do.
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
  execute_process(
    COMMAND git -C "${CPACK_LUMRA_SOURCE_DIR}" log -1 --format=%ct
    OUTPUT_VARIABLE lumra_epoch
    OUTPUT_STRIP_TRAILING_WHITESPACE
    ERROR_QUIET
    RESULT_VARIABLE lumra_git_status)
  if(NOT lumra_git_status EQUAL 0 OR NOT lumra_epoch MATCHES "^[0-9]+$")
    execute_process(
      COMMAND dpkg-parsechangelog -l "${CPACK_LUMRA_SOURCE_DIR}/packaging/changelog" -S Timestamp
      OUTPUT_VARIABLE lumra_epoch
      OUTPUT_STRIP_TRAILING_WHITESPACE
      COMMAND_ERROR_IS_FATAL ANY)
  endif()
  set(ENV{SOURCE_DATE_EPOCH} "${lumra_epoch}")
endif()
