# Installing the program and making its packages.
#   cmake --install build/linux --prefix P   P/bin/latchsweep, its man page, the
#                                            completions for bash, zsh and fish
#   cpack -G DEB   (in build/linux)          latchsweep_VERSION_ARCH.deb, into /usr
#   cpack -G RPM   (in build/linux)          latchsweep-VERSION-1.ARCH.rpm, into /usr
#   cpack -G ZIP   (in build/windows)        Latchsweep-VERSION-win64.zip
#   cmake --build --preset windows --target msi
#                                            build/windows/Latchsweep-VERSION-win64.msi
include(GNUInstallDirs)

set(LATCHSWEEP_RELEASE_DATE "2026-12-22"
  CACHE STRING "The date the man page and the changelog give")
set(LATCHSWEEP_MAINTAINER "Latchsweep developers <latchsweep@example.org>"
  CACHE STRING "The maintainer the packages name")
set(LATCHSWEEP_HOMEPAGE "https://latchsweep.example.org"
  CACHE STRING "The home page the packages name")

set(CPACK_PACKAGE_VENDOR ${LATCHSWEEP_VENDOR})
set(CPACK_PACKAGE_CONTACT ${LATCHSWEEP_MAINTAINER})
set(CPACK_PACKAGE_HOMEPAGE_URL ${LATCHSWEEP_HOMEPAGE})
# The one-line summary: a noun phrase, capitalised as RPM has it (Debian's
# synopsis, lower-case, is set for that package alone in CPackGenerators.cmake).
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "Utility to list and end the processes that hold a file or folder")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_RESOURCE_FILE_README ${PROJECT_SOURCE_DIR}/README.md)
set(CPACK_PACKAGE_CHECKSUM SHA256)
set(CPACK_STRIP_FILES ON)

if(WIN32)
  install(TARGETS Latchsweep RUNTIME DESTINATION .)
  install(FILES README.md LICENSE DESTINATION .)
  install(FILES docs/guide.md docs/json.md docs/json.schema.json DESTINATION docs)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_NAME Latchsweep)
  set(CPACK_PACKAGE_FILE_NAME Latchsweep-${PROJECT_VERSION}-win64)
  include(${CMAKE_CURRENT_LIST_DIR}/Msi.cmake)
else()
  # Where zsh finds the completion by default: site-functions below the prefix
  # (zsh's own default, read by Fedora's and openSUSE's zsh in /usr and by
  # Debian's in /usr/local). The .deb moves it to vendor-completions, where
  # Debian's zsh reads a package's own.
  set(LATCHSWEEP_ZSH_COMPLETION_DIR ${CMAKE_INSTALL_DATAROOTDIR}/zsh/site-functions
    CACHE STRING "Where the zsh completion is installed, below the prefix")

  # The changelog's date is the release date, in the form Debian's changelog has.
  execute_process(COMMAND date -u -R -d ${LATCHSWEEP_RELEASE_DATE}
    OUTPUT_VARIABLE LATCHSWEEP_RELEASE_DATE_RFC2822 OUTPUT_STRIP_TRAILING_WHITESPACE
    COMMAND_ERROR_IS_FATAL ANY)
  # Where the packages put the documents the man page names (an install from
  # the source puts them in the same place below its own prefix).
  set(LATCHSWEEP_DOC_DIR /usr/${CMAKE_INSTALL_DATAROOTDIR}/doc/latchsweep)
  configure_file(man/latchsweep.1.in ${CMAKE_BINARY_DIR}/packaging/latchsweep.1 @ONLY)
  configure_file(packaging/changelog.in ${CMAKE_BINARY_DIR}/packaging/changelog @ONLY)
  # The RPM's %changelog: the same entry, in RPM's form.
  execute_process(COMMAND date -u "+%a %b %d %Y" -d ${LATCHSWEEP_RELEASE_DATE}
    OUTPUT_VARIABLE LATCHSWEEP_RELEASE_DATE_RPM OUTPUT_STRIP_TRAILING_WHITESPACE
    COMMAND_ERROR_IS_FATAL ANY)
  file(READ packaging/changelog.in entry)
  string(REGEX REPLACE "^[^\n]*\n\n(.*)\n\n -- .*$" "\\1" entry "${entry}")
  string(REGEX REPLACE "\n    " " " entry "${entry}")
  string(REGEX REPLACE "(^|\n)  \\* " "\\1- " entry "${entry}")
  string(CONFIGURE "${entry}" entry @ONLY)
  file(WRITE ${CMAKE_BINARY_DIR}/packaging/rpm-changelog
    "* ${LATCHSWEEP_RELEASE_DATE_RPM} ${LATCHSWEEP_MAINTAINER} - ${PROJECT_VERSION}-1\n${entry}\n")

  # The copyright file in Debian's machine-readable form, from LICENSE: its
  # copyright line and its text, which is the Expat licence.
  file(READ LICENSE licence)
  string(REGEX MATCH "Copyright [^\n]*" copyright_line "${licence}")
  string(REGEX REPLACE "^Copyright (\\(c\\) )?" "" LATCHSWEEP_COPYRIGHT "${copyright_line}")
  string(REGEX REPLACE "^MIT License\n\n[^\n]*\n\n" "" licence "${licence}")
  string(REGEX REPLACE "\n+$" "" licence "${licence}")
  string(REPLACE "\n\n" "\n.\n" licence "${licence}")
  string(REPLACE "\n" "\n " LATCHSWEEP_LICENCE_TEXT "${licence}")
  configure_file(packaging/copyright.in ${CMAKE_BINARY_DIR}/packaging/copyright @ONLY)

  # The man page and the changelog are installed compressed, as gzip -9n makes
  # them (no name, no time stamp: the same bytes for the same text).
  set(compressed)
  foreach(name latchsweep.1 changelog)
    set(plain ${CMAKE_BINARY_DIR}/packaging/gz/${name})
    add_custom_command(OUTPUT ${plain}.gz
      COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_BINARY_DIR}/packaging/${name} ${plain}
      COMMAND gzip -9nf ${plain}
      DEPENDS ${CMAKE_BINARY_DIR}/packaging/${name}
      VERBATIM)
    list(APPEND compressed ${plain}.gz)
  endforeach()
  add_custom_target(latchsweep_compressed_docs ALL DEPENDS ${compressed})

  install(TARGETS latchsweep RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(FILES ${CMAKE_BINARY_DIR}/packaging/gz/latchsweep.1.gz
    DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  install(FILES ${CMAKE_BINARY_DIR}/packaging/copyright
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/latchsweep)
  install(FILES ${CMAKE_BINARY_DIR}/packaging/gz/changelog.gz
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/latchsweep)
  install(FILES docs/guide.md docs/json.md docs/json.schema.json
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/latchsweep)
  install(FILES packaging/completions/latchsweep.bash
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/bash-completion/completions RENAME latchsweep)
  install(FILES packaging/completions/_latchsweep DESTINATION ${LATCHSWEEP_ZSH_COMPLETION_DIR})
  install(FILES packaging/completions/latchsweep.fish
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/fish/vendor_completions.d)

  set(CPACK_GENERATOR DEB)
  # What differs between the .deb and the .rpm: the summary's case, and the
  # staged tree each system's layout wants (CPackStaging.cmake).
  set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_SOURCE_DIR}/cmake/CPackGenerators.cmake)
  set(LATCHSWEEP_DEBIAN_SYNOPSIS
    "utility to list and end the processes that hold a file or folder")
  set(CPACK_LATCHSWEEP_DEBIAN_SYNOPSIS ${LATCHSWEEP_DEBIAN_SYNOPSIS})
  set(CPACK_LATCHSWEEP_ZSH_COMPLETION_DIR ${LATCHSWEEP_ZSH_COMPLETION_DIR})
  set(CPACK_LATCHSWEEP_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
  set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/CPackStaging.cmake)
  # The time stamps in the packages, when SOURCE_DATE_EPOCH does not give
  # them: the release date, so that two builds of one source are the same bytes.
  execute_process(COMMAND date -u +%s -d ${LATCHSWEEP_RELEASE_DATE}
    OUTPUT_VARIABLE CPACK_LATCHSWEEP_SOURCE_DATE_EPOCH OUTPUT_STRIP_TRAILING_WHITESPACE
    COMMAND_ERROR_IS_FATAL ANY)
  set(CPACK_PACKAGE_NAME latchsweep)
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  # The long text, after the summary line.
  set(description "latchsweep tells which running processes hold a given file, or anything
inside a given folder, through open descriptors, current and root folders
and mapped files. It lists them with pid, name, account and executable,
and unless told only to list, asks, ends them, scans again and says
whether the target is free, with an exit code for scripts. --json gives
the result as a JSON document.")

  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${LATCHSWEEP_MAINTAINER})
  set(CPACK_DEBIAN_PACKAGE_HOMEPAGE ${LATCHSWEEP_HOMEPAGE})
  set(CPACK_DEBIAN_PACKAGE_SECTION utils)
  # CPack (3.25) has no variable for the Multi-Arch field: it follows the
  # Priority line, which CPack writes as it is given. A command-line tool:
  # a package of another architecture can use it.
  set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional\nMulti-Arch: foreign")
  set(CPACK_DEBIAN_PACKAGE_DESCRIPTION ${description})
  # The library dependencies, as dpkg-shlibdeps finds them.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)

  set(CPACK_RPM_FILE_NAME RPM-DEFAULT)
  set(CPACK_RPM_PACKAGE_RELEASE 1)
  set(CPACK_RPM_PACKAGE_LICENSE MIT)
  set(CPACK_RPM_PACKAGE_GROUP "Applications/System")
  # Installed into /usr only, as Fedora wants a package to be.
  set(CPACK_PACKAGE_RELOCATABLE OFF)
  set(CPACK_RPM_PACKAGE_RELOCATABLE OFF)
  set(CPACK_RPM_CHANGELOG_FILE ${CMAKE_BINARY_DIR}/packaging/rpm-changelog)
  # The licence where RPM systems keep licences, marked as one.
  set(CPACK_RPM_USER_FILELIST "%license /usr/share/licenses/latchsweep/LICENSE")
  set(CPACK_RPM_PACKAGE_URL ${LATCHSWEEP_HOMEPAGE})
  set(CPACK_RPM_PACKAGE_DESCRIPTION ${description})
  # No /usr/lib/.build-id links: the program is the one file it installs there.
  # The maintainer is the packager.
  set(CPACK_RPM_SPEC_MORE_DEFINE "%define _build_id_links none
%define packager ${LATCHSWEEP_MAINTAINER}")
  # The folders the system's own packages own are not claimed by this one.
  set(CPACK_RPM_EXCLUDE_FROM_AUTO_FILELIST_ADDITION
    /usr/share/bash-completion
    /usr/share/bash-completion/completions
    /usr/share/zsh
    /usr/${LATCHSWEEP_ZSH_COMPLETION_DIR}
    /usr/share/fish
    /usr/share/fish/vendor_completions.d
    /usr/share/man
    /usr/share/man/man1
    /usr/share/doc
    /usr/share/licenses)
endif()

include(CPack)
