# Installation in the usual places and a Debian package (cpack -G DEB in the
# build directory): the three programs, the desktop entry, the icon in every
# size the resources hold, and a manual page for each program.
include(GNUInstallDirs)

install(TARGETS quivo quivo-unit-sim RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
set(QUIVO_MAN_PAGES quivo quivo-unit-sim)

if(TARGET quivo-updater)
  install(TARGETS quivo-updater RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/quivo-updater.desktop
          DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
  install(FILES ${PROJECT_SOURCE_DIR}/resources/quivo-updater.svg
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
  foreach(size 16 32 48)
    install(FILES ${PROJECT_SOURCE_DIR}/resources/quivo-updater-${size}.png
            DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps
            RENAME quivo-updater.png)
  endforeach()
  install(FILES ${PROJECT_SOURCE_DIR}/resources/quivo-updater.png
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/256x256/apps)
  list(APPEND QUIVO_MAN_PAGES quivo-updater)
endif()

# Manual pages carry the project's version and go in compressed, as Debian
# expects them. All three are made (the tests check them); the window's is
# installed only with the window.
find_program(GZIP_PROGRAM gzip REQUIRED)
foreach(name quivo quivo-unit-sim quivo-updater)
  set(page ${CMAKE_BINARY_DIR}/man/${name}.1)
  configure_file(${PROJECT_SOURCE_DIR}/packaging/man/${name}.1.in ${page} @ONLY)
  add_custom_command(OUTPUT ${page}.gz
    COMMAND ${GZIP_PROGRAM} -9 -n -c ${page} > ${page}.gz
    DEPENDS ${page} VERBATIM)
  list(APPEND QUIVO_MAN_BUILT ${page}.gz)
endforeach()
foreach(name ${QUIVO_MAN_PAGES})
  list(APPEND QUIVO_MAN_OUTPUTS ${CMAKE_BINARY_DIR}/man/${name}.1.gz)
endforeach()
add_custom_target(quivo_man_pages ALL DEPENDS ${QUIVO_MAN_BUILT})
install(FILES ${QUIVO_MAN_OUTPUTS} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})

# Who answers for the package: its Maintainer field and the changelog's
# signature. No mailbox has been named yet; a release sets the real one.
set(QUIVO_PACKAGE_MAINTAINER "QUIVO updater team <quivo-updater@example.com>"
    CACHE STRING "The Debian package's maintainer, as \"Name <address>\"")

# Debian's documentation files: the copyright notices (ours and those of the
# header-only libraries built into the programs) and the changelog, compressed
# as Debian expects it. The changelog's newest entry must be this version's.
set(QUIVO_CHANGELOG_SOURCE ${PROJECT_SOURCE_DIR}/packaging/debian/changelog.in)
file(STRINGS ${QUIVO_CHANGELOG_SOURCE} QUIVO_CHANGELOG_TOP LIMIT_COUNT 1)
if(NOT QUIVO_CHANGELOG_TOP MATCHES "^quivo-updater \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "packaging/debian/changelog.in: the newest entry is \"${QUIVO_CHANGELOG_TOP}\"; "
                      "add an entry for version ${PROJECT_VERSION} at its top")
endif()
set(QUIVO_CHANGELOG ${CMAKE_BINARY_DIR}/packaging/changelog)
configure_file(${QUIVO_CHANGELOG_SOURCE} ${QUIVO_CHANGELOG} @ONLY)
add_custom_command(OUTPUT ${QUIVO_CHANGELOG}.gz
  COMMAND ${GZIP_PROGRAM} -9 -n -c ${QUIVO_CHANGELOG} > ${QUIVO_CHANGELOG}.gz
  DEPENDS ${QUIVO_CHANGELOG} VERBATIM)
add_custom_target(quivo_changelog ALL DEPENDS ${QUIVO_CHANGELOG}.gz)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/debian/copyright ${QUIVO_CHANGELOG}.gz
        DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGE_NAME "quivo-updater")
set(CPACK_PACKAGE_VENDOR "QUIVO updater team")
set(CPACK_PACKAGE_CONTACT "${QUIVO_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Firmware updater for QUIVO, QZ and JX network units")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
# The installed paths are /usr/bin, /usr/share/...; a package never goes to /usr/local.
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_DEBIAN_PACKAGE_SECTION "net")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
# The libraries the programs link (Qt, OpenSSL, the C++ runtime) become the
# package's dependencies, so that apt installs them on a clean machine.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Qt loads its platform plugins (xcb, wayland, offscreen) at run time, so no
# library dependency names them.
if(TARGET quivo-updater)
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "qt6-qpa-plugins")
  # The window's texts are Japanese: without a Japanese font they show as boxes.
  set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "fonts-ipafont-gothic")
endif()
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_STRIP_FILES ON)
# Lines of at most 80 characters, for 80-column terminals (Debian's rule).
set(CPACK_PACKAGE_DESCRIPTION
  "Finds the units on the network segment of one local adapter, lists them,\nand writes a firmware image into a unit. Contains the window\n(quivo-updater), the command line (quivo) and a unit simulator for trying\nit without units (quivo-unit-sim).")
include(CPack)
