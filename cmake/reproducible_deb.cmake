# Run by cpack once a package is built (CPACK_POST_BUILD_SCRIPTS).
#
# CPack writes the .deb's ar members (debian-binary, control.tar.*, data.tar.*) with the
# modes that the builder's umask gave its work files. Every member is set to 100644, as
# dpkg-deb writes them, so that the package does not depend on the umask. An ar member
# header is 60 bytes: name 16, time 12, owner 6, group 6, mode 8, size 10, "`\n".
foreach(deb IN LISTS CPACK_PACKAGE_FILES)
  if(NOT deb MATCHES "\\.deb$")
    continue()
  endif()
  file(READ "${deb}" magic LIMIT 8)
  if(NOT magic STREQUAL "!<arch>\n")
    message(FATAL_ERROR "${deb} is not an ar archive")
  endif()
  file(SIZE "${deb}" size)
  set(header 8)
  while(header LESS size)
    math(EXPR mode_at "${header} + 40")
    math(EXPR size_at "${header} + 48")
    file(READ "${deb}" mode OFFSET ${mode_at} LIMIT 8)
    file(READ "${deb}" member_size OFFSET ${size_at} LIMIT 10)
    string(STRIP "${member_size}" member_size)
    if(NOT member_size MATCHES "^[0-9]+$")
      message(FATAL_ERROR "${deb}: no ar member header at byte ${header}")
    endif()
    if(NOT mode STREQUAL "100644  ")
      execute_process(COMMAND printf "100644  "
                      COMMAND dd "of=${deb}" bs=1 seek=${mode_at} conv=notrunc status=none
                      COMMAND_ERROR_IS_FATAL ANY)
    endif()
    # Members start at even offsets.
    math(EXPR header "${header} + 60 + ${member_size} + ${member_size} % 2")
  endwhile()
endforeach()
