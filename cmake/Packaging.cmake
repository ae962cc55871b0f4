# Installing the program and making its packages.
#   cmake --install build/linux --prefix P   P/bin/latchsweep and its man page
#   cpack -G DEB   (in build/linux)          latchsweep_VERSION_ARCH.deb, into /usr
#   cpack -G ZIP   (in build/windows)        Latchsweep-VERSION-win64.zip
include(GNUInstallDirs)

set(LATCHSWEEP_RELEASE_DATE "2026-12-22" CACHE STRING "The date the man page gives")
set(LATCHSWEEP_MAINTAINER "Latchsweep developers <latchsweep@example.org>"
  CACHE STRING "The maintainer the packages name")

set(CPACK_PACKAGE_VENDOR "Latchsweep developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "lists the processes that hold a file or folder, and ends them")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_RESOURCE_FILE_README ${PROJECT_SOURCE_DIR}/README.md)
set(CPACK_PACKAGE_CHECKSUM SHA256)
set(CPACK_STRIP_FILES ON)

if(WIN32)
  install(TARGETS Latchsweep RUNTIME DESTINATION .)
  install(FILES README.md LICENSE DESTINATION .)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_NAME Latchsweep)
  set(CPACK_PACKAGE_FILE_NAME Latchsweep-${PROJECT_VERSION}-win64)
else()
  configure_file(man/latchsweep.1.in ${CMAKE_BINARY_DIR}/man/latchsweep.1 @ONLY)
  install(TARGETS latchsweep RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(FILES ${CMAKE_BINARY_DIR}/man/latchsweep.1
    DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  install(FILES LICENSE DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/latchsweep RENAME copyright)

  set(CPACK_GENERATOR DEB)
  set(CPACK_PACKAGE_NAME latchsweep)
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${LATCHSWEEP_MAINTAINER})
  set(CPACK_DEBIAN_PACKAGE_SECTION utils)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  # The long text, after the summary line.
  set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "latchsweep tells which running processes hold a given file, or anything
inside a given folder, through open descriptors, current and root folders
and mapped files. It lists them with pid, name, account and executable,
and unless told only to list, asks, ends them, scans again and says
whether the target is free, with an exit code for scripts. --json gives
the result as a JSON document.")
  # The library dependencies, as dpkg-shlibdeps finds them.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
endif()

include(CPack)
