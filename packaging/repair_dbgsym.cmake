# Run by CPack after the packages are made. CPack's dbgsym package lists its files in
# DEBIAN/md5sums under the absolute path of CPack's staging folder, so dpkg --verify and
# debsums would call every debug file missing; and it has no copyright. This rewrites
# the paths relative to the package root, points /usr/share/doc/isp-dbgsym at isp's own
# documentation (the package depends on isp of the same version) and builds it again.
foreach(ddeb IN LISTS CPACK_PACKAGE_FILES)
  if(NOT ddeb MATCHES "-dbgsym_[^/]*\\.ddeb$")
    continue()
  endif()
  set(tree "${CPACK_TOPLEVEL_DIRECTORY}/dbgsym-repair")
  file(REMOVE_RECURSE "${tree}")
  execute_process(COMMAND dpkg-deb -R "${ddeb}" "${tree}" COMMAND_ERROR_IS_FATAL ANY)
  file(STRINGS "${tree}/DEBIAN/md5sums" lines)
  set(fixed "")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "^([0-9a-f]+  ).*-dbgsym/(usr/.*)$" "\\1\\2" line "${line}")
    string(APPEND fixed "${line}\n")
  endforeach()
  file(WRITE "${tree}/DEBIAN/md5sums" "${fixed}")
  file(MAKE_DIRECTORY "${tree}/usr/share/doc")
  file(CREATE_LINK isp "${tree}/usr/share/doc/isp-dbgsym" SYMBOLIC)
  execute_process(COMMAND dpkg-deb --root-owner-group -b "${tree}" "${ddeb}" OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
  file(REMOVE_RECURSE "${tree}")
endforeach()
