# Makes the Windows installer and its .sha256 with wixl and msibuild (Debian's
# wixl and msitools) from packaging/msi/Latchsweep.wxs:
#   cmake -D WIXL=wixl -D MSIBUILD=msibuild -D WXS=Latchsweep.wxs -D EXE=Latchsweep.exe
#         -D VERSION=1.2.3 -D VENDOR=NAME -D HELP_URL=URL -D ABOUT_URL=URL
#         -D OUT=Latchsweep-1.2.3-win64.msi -P MakeMsi.cmake
# The msi target of the Windows build runs it (cmake/Msi.cmake); the package
# test runs it too, to make the installer of another version.
#
# wixl writes no Environment table (it refuses <Environment>), so msibuild
# adds it afterwards with the two actions that apply it: the program's folder
# is appended to the system's PATH on install ("[~];" keeps what is there,
# "*" the system's variable) and that part is taken out again on uninstall
# ("-"), which a value written into the registry could not do without
# replacing the whole PATH.
cmake_minimum_required(VERSION 3.21)

# The one code all versions share: what an upgrade looks for.
set(upgrade_code A052E854-9871-49D0-A1CE-050B8C1EDB1F)
# Four numbers, as the version resource has them.
string(REGEX REPLACE "^([0-9]+)\\.([0-9]+)\\.([0-9]+)$" "\\1.\\2.\\3.0" file_version ${VERSION})

get_filename_component(folder ${EXE} DIRECTORY)
get_filename_component(exe_name ${EXE} NAME)
file(REMOVE ${OUT} ${OUT}.sha256)
# wixl finds a Source relative to the folder it runs in.
execute_process(
  COMMAND ${WIXL} -a x64 -D Version=${VERSION} -D Vendor=${VENDOR} -D Exe=${exe_name}
          -D UpgradeCode=${upgrade_code} -D HelpLink=${HELP_URL} -D AboutLink=${ABOUT_URL}
          -o ${OUT} ${WXS}
  WORKING_DIRECTORY ${folder}
  COMMAND_ERROR_IS_FATAL ANY)
execute_process(
  COMMAND ${MSIBUILD} ${OUT}
    -q "CREATE TABLE `Environment` (`Environment` CHAR(72) NOT NULL, `Name` CHAR(255) NOT NULL LOCALIZABLE, `Value` CHAR(255) LOCALIZABLE, `Component_` CHAR(72) NOT NULL PRIMARY KEY `Environment`)"
    -q "INSERT INTO `Environment` (`Environment`, `Name`, `Value`, `Component_`) VALUES ('PathEntry', '=-*Path', '[~];[INSTALLDIR]', 'Program')"
    -q "INSERT INTO `InstallExecuteSequence` (`Action`, `Sequence`) VALUES ('RemoveEnvironmentStrings', 3300)"
    -q "INSERT INTO `InstallExecuteSequence` (`Action`, `Sequence`) VALUES ('WriteEnvironmentStrings', 5200)"
    # An installed Latchsweep of the same version is replaced too (0x200:
    # the upper version included, 1: its features' states kept), so that two
    # builds of one version do not stand side by side.
    -q "DELETE FROM `Upgrade` WHERE `ActionProperty` = 'WIX_UPGRADE_DETECTED'"
    -q "INSERT INTO `Upgrade` (`UpgradeCode`, `VersionMax`, `Attributes`, `ActionProperty`) VALUES ('{${upgrade_code}}', '${VERSION}', 513, 'WIX_UPGRADE_DETECTED')"
    # The install location is known once the costs are final (wixl does not
    # place an action after another).
    -q "UPDATE `InstallExecuteSequence` SET `Sequence` = 1001 WHERE `Action` = 'SetArpInstallLocation'"
    # The executable's version, as its version resource gives it; a
    # versioned file has no hash of its own.
    -q "UPDATE `File` SET `Version` = '${file_version}', `Language` = '1033' WHERE `File` = 'LatchsweepExe'"
    -q "DELETE FROM `MsiFileHash` WHERE `File_` = 'LatchsweepExe'"
  COMMAND_ERROR_IS_FATAL ANY)

# Its SHA-256 and name as sha256sum writes them (and cpack beside its packages).
file(SHA256 ${OUT} digest)
get_filename_component(name ${OUT} NAME)
file(WRITE ${OUT}.sha256 "${digest}  ${name}\n")
