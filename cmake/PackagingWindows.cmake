# The Windows packages (scripts/package-windows.sh): an installer made by NSIS
# (quivo-updater-<version>-win64.exe) and a portable ZIP of the programs.
#
# The installer is a 64-bit program (makensis -XTarget amd64-unicode) that
# installs into the 64-bit Program Files, adds a Start-menu shortcut for the
# window and registers its uninstaller with Windows. The programs that listen
# for the units' connections get an inbound firewall rule each, added by the
# installer and removed by the uninstaller.
set(QUIVO_WINDOWS_PROGRAMS)
foreach(program quivo-updater quivo quivo-unit-sim)
  if(TARGET ${program})
    list(APPEND QUIVO_WINDOWS_PROGRAMS ${program})
  endif()
endforeach()
if(NOT TARGET quivo-updater)
  message(STATUS "No Windows packages: quivo-updater.exe is not built")
  return()
endif()
install(TARGETS ${QUIVO_WINDOWS_PROGRAMS} RUNTIME DESTINATION .)

# The units connect back to the window and to quivo write.
set(QUIVO_FIREWALL_PROGRAMS quivo-updater)
if(TARGET quivo)
  list(APPEND QUIVO_FIREWALL_PROGRAMS quivo)
endif()
set(QUIVO_FIREWALL_RULE_PREFIX "QUIVO Updater")
set(install_nsh "; Inbound firewall rules for the programs that the units connect back to.\n")
set(uninstall_nsh "; The installer's firewall rules go with the programs.\n")
foreach(program ${QUIVO_FIREWALL_PROGRAMS})
  set(rule "${QUIVO_FIREWALL_RULE_PREFIX} (${program}.exe)")
  string(APPEND install_nsh
    "nsExec::ExecToLog '\"$SYSDIR\\netsh.exe\" advfirewall firewall add rule name=\"${rule}\" dir=in action=allow program=\"$INSTDIR\\${program}.exe\" enable=yes profile=any'\n"
    "Pop $0\n"
    "DetailPrint \"firewall rule ${rule}: $0\"\n")
  string(APPEND uninstall_nsh
    "nsExec::ExecToLog '\"$SYSDIR\\netsh.exe\" advfirewall firewall delete rule name=\"${rule}\"'\n"
    "Pop $0\n")
endforeach()
file(WRITE ${CMAKE_BINARY_DIR}/packaging/firewall-install.nsh "${install_nsh}")
file(WRITE ${CMAKE_BINARY_DIR}/packaging/firewall-uninstall.nsh "${uninstall_nsh}")

set(CPACK_GENERATOR "NSIS;ZIP")
set(CPACK_PACKAGE_NAME "quivo-updater")
set(CPACK_PACKAGE_VENDOR "KELBRAN")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Firmware updater for KELBRAN QZ QUIVO units")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${PROJECT_VERSION_PATCH}")
set(CPACK_PACKAGE_VERSION_MAJOR ${PROJECT_VERSION_MAJOR})
set(CPACK_PACKAGE_VERSION_MINOR ${PROJECT_VERSION_MINOR})
set(CPACK_PACKAGE_VERSION_PATCH ${PROJECT_VERSION_PATCH})
set(CPACK_SYSTEM_NAME win64)
set(CPACK_PACKAGE_FILE_NAME "quivo-updater-${CPACK_PACKAGE_VERSION}-win64")
set(CPACK_PACKAGE_INSTALL_DIRECTORY "QUIVO Updater")
set(CPACK_PACKAGE_INSTALL_REGISTRY_KEY "QUIVO Updater")
set(CPACK_RESOURCE_FILE_LICENSE "${PROJECT_SOURCE_DIR}/packaging/windows/installer-notes.txt")
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR})
set(CPACK_OUTPUT_CONFIG_FILE ${CMAKE_BINARY_DIR}/CPackConfig.cmake)

# Wine and many machines run 64-bit programs only: a 64-bit installer.
# (makensis -XTarget amd64-unicode in effect: CPack would split that option at
# its space, so the script names its target itself, before any code.)
set(CPACK_NSIS_DEFINES "Target amd64-unicode")
set(CPACK_NSIS_INSTALL_ROOT "$PROGRAMFILES64")
set(CPACK_NSIS_PACKAGE_NAME "QUIVO Updater ${CPACK_PACKAGE_VERSION}")
set(CPACK_NSIS_DISPLAY_NAME "QUIVO Updater")
set(CPACK_NSIS_MUI_ICON "${CMAKE_BINARY_DIR}/app/quivo-updater.ico")
set(CPACK_NSIS_MUI_UNIICON "${CMAKE_BINARY_DIR}/app/quivo-updater.ico")
set(CPACK_NSIS_INSTALLED_ICON_NAME "quivo-updater.exe")
set(CPACK_NSIS_EXECUTABLES_DIRECTORY ".")
set(CPACK_PACKAGE_EXECUTABLES "quivo-updater" "QUIVO Updater")
set(CPACK_NSIS_ENABLE_UNINSTALL_BEFORE_INSTALL ON)
set(CPACK_NSIS_MODIFY_PATH OFF)
set(CPACK_NSIS_EXTRA_INSTALL_COMMANDS "!include '${CMAKE_BINARY_DIR}/packaging/firewall-install.nsh'")
set(CPACK_NSIS_EXTRA_UNINSTALL_COMMANDS "!include '${CMAKE_BINARY_DIR}/packaging/firewall-uninstall.nsh'")

# The ZIP: the programs in one folder named like the installer.
set(CPACK_ARCHIVE_COMPONENT_INSTALL OFF)
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)

include(CPack)
