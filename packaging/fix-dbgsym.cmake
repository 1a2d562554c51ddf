# Run by CPack after it made the packages (CPACK_POST_BUILD_SCRIPTS): the
# debug packages CPack 3.25 writes list their files in md5sums by the
# build machine's absolute paths and have no /usr/share/doc. Each .ddeb is
# unpacked, gets md5sums of its own paths and its documentation directory
# as a link to the package it belongs to (as Debian's dbgsym packages do),
# and is packed again.
foreach(package_file ${CPACK_PACKAGE_FILES})
  if(NOT package_file MATCHES "\\.ddeb$")
    continue()
  endif()
  set(tree ${package_file}.tree)
  file(REMOVE_RECURSE ${tree})
  execute_process(COMMAND dpkg-deb -R ${package_file} ${tree} COMMAND_ERROR_IS_FATAL ANY)
  execute_process(COMMAND dpkg-deb -f ${package_file} Package
                  OUTPUT_VARIABLE name OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  string(REGEX REPLACE "-dbgsym$" "" owner ${name})
  file(MAKE_DIRECTORY ${tree}/usr/share/doc)
  file(CREATE_LINK ${owner} ${tree}/usr/share/doc/${name} SYMBOLIC)
  file(GLOB_RECURSE debug_files RELATIVE ${tree} ${tree}/usr/*)
  list(SORT debug_files)
  set(sums "")
  foreach(f ${debug_files})
    if(IS_SYMLINK ${tree}/${f})
      continue()
    endif()
    file(MD5 ${tree}/${f} sum)
    string(APPEND sums "${sum}  ${f}\n")
    # Debug information is data, not a program.
    file(CHMOD ${tree}/${f} PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  endforeach()
  file(WRITE ${tree}/DEBIAN/md5sums "${sums}")
  execute_process(COMMAND dpkg-deb --root-owner-group -Zxz -b ${tree} ${package_file}
                  OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
  file(REMOVE_RECURSE ${tree})
endforeach()
