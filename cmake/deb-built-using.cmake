# CPack post-build script: writes CPACK_QUORVEL_BUILT_USING (the source packages linked
# into a static daemon) into the Debian package as its Built-Using field. CPack's DEB
# generator has no such field, so the package is unpacked and built again by dpkg-deb,
# with CPack's compression and every file owned by root as before.
foreach(deb IN LISTS CPACK_PACKAGE_FILES)
  if(NOT deb MATCHES "\\.deb$")
    continue()
  endif()
  set(tree ${deb}.tree)
  file(REMOVE_RECURSE ${tree})
  execute_process(COMMAND dpkg-deb -R ${deb} ${tree} COMMAND_ERROR_IS_FATAL ANY)
  # One paragraph: the field goes after the last one, before CPack's closing empty line.
  file(READ ${tree}/DEBIAN/control control)
  string(STRIP "${control}" control)
  file(WRITE ${tree}/DEBIAN/control
       "${control}\nBuilt-Using: ${CPACK_QUORVEL_BUILT_USING}\n")
  execute_process(COMMAND dpkg-deb --root-owner-group -Zgzip -b ${tree} ${deb}
                  OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
  file(REMOVE_RECURSE ${tree})
endforeach()
