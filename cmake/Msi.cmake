# The Windows installer: cmake --build --preset windows --target msi makes
# Latchsweep-VERSION-win64.msi in the build tree with wixl and msibuild
# (Debian's wixl and msitools) from packaging/msi/Latchsweep.wxs.
#
# wixl writes no Environment table (it refuses <Environment>), so msibuild
# adds it afterwards with the two actions that apply it: the program's folder
# is appended to the system's PATH on install ("[~];" keeps what is there,
# "*" the system's variable) and that part is taken out again on uninstall
# ("-"), which a value written into the registry could not do without
# replacing the whole PATH.
find_program(LATCHSWEEP_WIXL wixl)
find_program(LATCHSWEEP_MSIBUILD msibuild)

set(msi ${CMAKE_BINARY_DIR}/Latchsweep-${PROJECT_VERSION}-win64.msi)
set(staged ${CMAKE_BINARY_DIR}/msi)
set(wxs ${PROJECT_SOURCE_DIR}/packaging/msi/Latchsweep.wxs)
if(LATCHSWEEP_WIXL AND LATCHSWEEP_MSIBUILD)
  file(MAKE_DIRECTORY ${staged})
  add_custom_command(OUTPUT ${msi}
    # The executable as the zip carries it: stripped.
    COMMAND ${CMAKE_STRIP} -o ${staged}/Latchsweep.exe $<TARGET_FILE:Latchsweep>
    # wixl finds a Source relative to the folder it runs in.
    COMMAND ${LATCHSWEEP_WIXL} -a x64 -D Version=${PROJECT_VERSION}
            -D "Vendor=${LATCHSWEEP_VENDOR}" -D Exe=Latchsweep.exe
            -o ${msi} ${wxs}
    COMMAND ${LATCHSWEEP_MSIBUILD} ${msi}
      -q "CREATE TABLE `Environment` (`Environment` CHAR(72) NOT NULL, `Name` CHAR(255) NOT NULL LOCALIZABLE, `Value` CHAR(255) LOCALIZABLE, `Component_` CHAR(72) NOT NULL PRIMARY KEY `Environment`)"
      -q "INSERT INTO `Environment` (`Environment`, `Name`, `Value`, `Component_`) VALUES ('PathEntry', '=-*Path', '[~];[INSTALLDIR]', 'Program')"
      -q "INSERT INTO `InstallExecuteSequence` (`Action`, `Sequence`) VALUES ('RemoveEnvironmentStrings', 3300)"
      -q "INSERT INTO `InstallExecuteSequence` (`Action`, `Sequence`) VALUES ('WriteEnvironmentStrings', 5200)"
    WORKING_DIRECTORY ${staged}
    DEPENDS Latchsweep ${wxs}
    COMMENT "Making the installer ${msi}"
    VERBATIM)
  add_custom_target(msi DEPENDS ${msi})
else()
  add_custom_target(msi
    COMMAND ${CMAKE_COMMAND} -E echo "The installer needs wixl and msibuild (apt-get install wixl msitools)"
    COMMAND ${CMAKE_COMMAND} -E false)
endif()
