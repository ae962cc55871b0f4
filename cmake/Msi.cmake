# The Windows installer: cmake --build --preset windows --target msi makes
# Latchsweep-VERSION-win64.msi and its .sha256 in the build tree, through
# cmake/MakeMsi.cmake.
find_program(LATCHSWEEP_WIXL wixl)
find_program(LATCHSWEEP_MSIBUILD msibuild)

set(LATCHSWEEP_HELP_URL ${LATCHSWEEP_HOMEPAGE}
  CACHE STRING "The help link of the installed program's entry in Settings, Apps")
set(msi ${CMAKE_BINARY_DIR}/Latchsweep-${PROJECT_VERSION}-win64.msi)
set(staged ${CMAKE_BINARY_DIR}/msi)
set(wxs ${PROJECT_SOURCE_DIR}/packaging/msi/Latchsweep.wxs)
set(script ${PROJECT_SOURCE_DIR}/cmake/MakeMsi.cmake)
if(LATCHSWEEP_WIXL AND LATCHSWEEP_MSIBUILD)
  file(MAKE_DIRECTORY ${staged})
  add_custom_command(OUTPUT ${msi} ${msi}.sha256
    # The executable as the zip carries it: stripped.
    COMMAND ${CMAKE_STRIP} -o ${staged}/Latchsweep.exe $<TARGET_FILE:Latchsweep>
    COMMAND ${CMAKE_COMMAND} -D WIXL=${LATCHSWEEP_WIXL} -D MSIBUILD=${LATCHSWEEP_MSIBUILD}
            -D WXS=${wxs} -D EXE=${staged}/Latchsweep.exe -D VERSION=${PROJECT_VERSION}
            -D VENDOR=${LATCHSWEEP_VENDOR} -D HELP_URL=${LATCHSWEEP_HELP_URL}
            -D ABOUT_URL=${LATCHSWEEP_HOMEPAGE} -D OUT=${msi} -P ${script}
    DEPENDS Latchsweep ${wxs} ${script}
    COMMENT "Making the installer ${msi}"
    VERBATIM)
  add_custom_target(msi DEPENDS ${msi})
else()
  add_custom_target(msi
    COMMAND ${CMAKE_COMMAND} -E echo "The installer needs wixl and msibuild (apt-get install wixl msitools)"
    COMMAND ${CMAKE_COMMAND} -E false)
endif()
