# Run by cpack on the staged tree of each package before it is packed: the
# files where each system's layout has them.
set(usr "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/usr")
if(CPACK_GENERATOR STREQUAL "DEB")
  # Debian's zsh reads a package's completions from vendor-completions.
  set(from "${usr}/${CPACK_LATCHSWEEP_ZSH_COMPLETION_DIR}/_latchsweep")
  if(EXISTS "${from}" AND NOT CPACK_LATCHSWEEP_ZSH_COMPLETION_DIR MATCHES "vendor-completions$")
    file(MAKE_DIRECTORY "${usr}/share/zsh/vendor-completions")
    file(RENAME "${from}" "${usr}/share/zsh/vendor-completions/_latchsweep")
    file(REMOVE_RECURSE "${usr}/${CPACK_LATCHSWEEP_ZSH_COMPLETION_DIR}")
  endif()
elseif(CPACK_GENERATOR STREQUAL "RPM")
  # The licence goes where %license puts it; the copyright file and the
  # changelog of Debian's form are Debian's own (the RPM has %changelog).
  file(REMOVE "${usr}/share/doc/latchsweep/copyright" "${usr}/share/doc/latchsweep/changelog.gz")
  file(MAKE_DIRECTORY "${usr}/share/licenses/latchsweep")
  file(COPY_FILE "${CPACK_LATCHSWEEP_LICENSE}" "${usr}/share/licenses/latchsweep/LICENSE")
endif()
