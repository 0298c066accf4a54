# Included by cpack before it builds a package (CPACK_PROJECT_CONFIG_FILE).
#
# SOURCE_DATE_EPOCH gives the time of every member of the package's archives. Unless
# the environment sets it, it is the time of the source's last commit, or, in a tree
# without git history (an exported tarball), that of the changelog's latest entry.
if("$ENV{SOURCE_DATE_EPOCH}" STREQUAL "")
  execute_process(COMMAND git -C "${CPACK_QUORVEL_SOURCE_DIR}" log -1 --format=%ct
                  OUTPUT_VARIABLE epoch OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE git_status ERROR_QUIET)
  if(NOT git_status EQUAL 0 OR epoch STREQUAL "")
    execute_process(COMMAND dpkg-parsechangelog -l "${CPACK_QUORVEL_SOURCE_DIR}/packaging/changelog"
                            -S Timestamp
                    OUTPUT_VARIABLE epoch OUTPUT_STRIP_TRAILING_WHITESPACE
                    COMMAND_ERROR_IS_FATAL ANY)
  endif()
  set(ENV{SOURCE_DATE_EPOCH} "${epoch}")
endif()
message(STATUS "SOURCE_DATE_EPOCH=$ENV{SOURCE_DATE_EPOCH}")
