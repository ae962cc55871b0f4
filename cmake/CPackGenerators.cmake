# Read by cpack for each package it makes: what one system wants otherwise.
if(CPACK_GENERATOR STREQUAL "DEB")
  # Debian's synopsis is a lower-case noun phrase.
  set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${CPACK_LATCHSWEEP_DEBIAN_SYNOPSIS}")
endif()
# The packages' time stamps: SOURCE_DATE_EPOCH, else the release date.
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
  set(ENV{SOURCE_DATE_EPOCH} "${CPACK_LATCHSWEEP_SOURCE_DATE_EPOCH}")
endif()
