# What `cmake --install` puts where, and the packages CPack makes of it: a
# Debian package on Linux, a zip on Windows.
#
# Linux (FHS, prefix /usr): the program as bin/padload with its other names
# beside it as links, boxsim, padtool (and padstation and padline when
# they are built),
# the manual pages in section 1, the README, the copyright and changelog and
# the example udev rules in share/doc/padload, the README's pages in its
# docs/ folder.
# Windows: a folder with the four program names, padtool.exe,
# padstation.exe (it runs the update.exe beside it), a README.txt
# with CRLF line ends and the README's pages in docs/.
include(GNUInstallDirs)
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

# The package version is the revision the program prints with -V
# ("$Revision: 2.18.2.5 $" gives 2.18.5: major, minor and the last number).
file(STRINGS ${CMAKE_SOURCE_DIR}/src/cli/revision.h revisionLine REGEX "Revision: ")
if(NOT revisionLine MATCHES "Revision: ([0-9]+)\\.([0-9]+)[0-9.]*\\.([0-9]+) ")
  message(FATAL_ERROR "no revision in src/cli/revision.h")
endif()
set(PADLOAD_PACKAGE_VERSION ${CMAKE_MATCH_1}.${CMAKE_MATCH_2}.${CMAKE_MATCH_3})

# The names the program answers to besides its own (language and variant
# come from the name).
set(PADLOAD_OTHER_NAMES aktualisieren KVRupdate KVRaktualisieren)

set(CPACK_PACKAGE_NAME padload)
set(CPACK_PACKAGE_VERSION ${PADLOAD_PACKAGE_VERSION})
set(CPACK_PACKAGE_VENDOR "padload developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "firmware updater for set-top boxes over a serial line")
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/packages)
set(CPACK_STRIP_FILES ON)

# The README's pages, installed in a folder docs/ beside the README as its
# links expect them.
file(GLOB docPages CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/docs/*.md)

if(WIN32)
  install(TARGETS update padtool padstation RUNTIME DESTINATION .)
  install(FILES ${docPages} DESTINATION docs)
  # The other names are copies of the installed (and stripped) program.
  install(CODE "
    set(dir \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}\")
    foreach(name ${PADLOAD_OTHER_NAMES})
      message(STATUS \"Installing: \${dir}/\${name}.exe\")
      file(COPY_FILE \"\${dir}/update.exe\" \"\${dir}/\${name}.exe\")
    endforeach()")
  # The operator's part of the README (what the tool does) and of the
  # Windows page as plain text with the line ends Windows editors expect.
  set(windowsReadme ${CMAKE_BINARY_DIR}/generated/README.txt)
  add_custom_command(OUTPUT ${windowsReadme}
    COMMAND ${CMAKE_COMMAND} -DINPUT=${CMAKE_SOURCE_DIR}/README.md -DWINDOWS=${CMAKE_SOURCE_DIR}/docs/windows.md
            -DOUTPUT=${windowsReadme} -P ${CMAKE_SOURCE_DIR}/cmake/windows_readme.cmake
    DEPENDS ${CMAKE_SOURCE_DIR}/README.md ${CMAKE_SOURCE_DIR}/docs/windows.md
            ${CMAKE_SOURCE_DIR}/cmake/windows_readme.cmake
    VERBATIM)
  add_custom_target(windows_readme ALL DEPENDS ${windowsReadme})
  install(FILES ${windowsReadme} DESTINATION .)

  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME padload-${PADLOAD_PACKAGE_VERSION}-win64)
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
  include(CPack)
  return()
endif()

# The program under a name of its own: a bare `update` among the system's
# commands would stand in the way of others. "padload" starts with neither
# of the names that choose German or the quiet variant: English, normal.
add_executable(padload src/cli/main.cpp)
target_link_libraries(padload PRIVATE padload_core)
install(TARGETS padload boxsim padtool RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
if(TARGET padstation)
  install(TARGETS padstation padline RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()

# Links are made in the build tree and installed as links.
set(linkDir ${CMAKE_BINARY_DIR}/install-links)
file(MAKE_DIRECTORY ${linkDir}/bin ${linkDir}/man)
foreach(name ${PADLOAD_OTHER_NAMES})
  file(CREATE_LINK padload ${linkDir}/bin/${name} SYMBOLIC)
  file(CREATE_LINK padload.1.gz ${linkDir}/man/${name}.1.gz SYMBOLIC)
  install(FILES ${linkDir}/bin/${name} DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(FILES ${linkDir}/man/${name}.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endforeach()

# Manual pages, compressed without a time stamp so that packages repeat.
set(manPages padload boxsim padtool)
if(TARGET padstation)
  list(APPEND manPages padstation padline)
endif()
set(compressedPages)
foreach(page ${manPages})
  set(out ${CMAKE_BINARY_DIR}/man/${page}.1.gz)
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
    COMMAND sh -c "gzip -9n -c \"$0\" > \"$1\"" ${CMAKE_SOURCE_DIR}/man/${page}.1 ${out}
    DEPENDS ${CMAKE_SOURCE_DIR}/man/${page}.1
    VERBATIM)
  list(APPEND compressedPages ${out})
endforeach()
add_custom_target(manpages ALL DEPENDS ${compressedPages})
install(FILES ${compressedPages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

set(changelog ${CMAKE_BINARY_DIR}/generated/changelog.gz)
add_custom_command(OUTPUT ${changelog}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/generated
  COMMAND sh -c "gzip -9n -c \"$0\" > \"$1\"" ${CMAKE_SOURCE_DIR}/packaging/changelog ${changelog}
  DEPENDS ${CMAKE_SOURCE_DIR}/packaging/changelog
  VERBATIM)
add_custom_target(changelog ALL DEPENDS ${changelog})
file(GLOB udevRules CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/contrib/udev/*.rules)
install(FILES README.md packaging/copyright ${changelog} ${udevRules} DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES ${docPages} DESTINATION ${CMAKE_INSTALL_DOCDIR}/docs)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Placeholder: the maintainer of the package is still to be named.
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "padload developers <padload@example.org>")
# The run-time libraries (libbz2, libc, libstdc++) as dpkg-shlibdeps reads
# them from the binaries.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_PACKAGE_DESCRIPTION [[
padload sends a firmware image in the PAD format to a satellite set-top
box over an RS-232 line: it reaches the box's bootloader, learns its
version, chooses the transfer procedure that bootloader understands and
reports the result.
The package also holds boxsim, which plays a box's bootloader on a
pseudo-terminal, and padtool, which makes and inspects PAD images.]])
include(CPack)
