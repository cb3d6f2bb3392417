# Installation (cmake --install) and the Debian package (cpack -G DEB): the program, its
# desktop entry (which also makes it the handler of teskaron:// links), its icons in the
# hicolor theme, its AppStream data, its systemd user service and its manual page. Debian's
# triggers refresh the desktop and icon caches on install.
include(GNUInstallDirs)

# Installing (and packaging) takes what is built; it does not build every test first.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

install(TARGETS teskaron RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# The helper that starts the agents so that they end with the program.
install(TARGETS teskaron_exec_with_parent RUNTIME DESTINATION ${TESKARON_SHELL_MODULE_INSTALL_DIR})
# The desktop shell's module, in the program's private library folder (where the program
# looks for it, relative to its own folder).
if(TESKARON_HAVE_GTK)
  install(TARGETS teskaron_gtk_module LIBRARY DESTINATION ${TESKARON_SHELL_MODULE_INSTALL_DIR})
  # The window's own process, which the module starts from beside itself.
  install(TARGETS teskaron_window_host RUNTIME DESTINATION ${TESKARON_SHELL_MODULE_INSTALL_DIR})
endif()

# The entry starts the program by name: the package puts it in /usr/bin, and an install
# elsewhere (cmake --install --prefix) has its bin folder on PATH.
set(TESKARON_INSTALLED_PROGRAM teskaron)
configure_file(${CMAKE_SOURCE_DIR}/packaging/teskaron.desktop.in
  ${CMAKE_BINARY_DIR}/packaging/app.teskaron.desktop @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/packaging/app.teskaron.desktop
  DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
foreach(size 32 128 256)
  install(FILES ${CMAKE_SOURCE_DIR}/icons/teskaron-${size}.png
    DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps
    RENAME teskaron.png)
endforeach()

# AppStream data for software centres.
install(FILES ${CMAKE_SOURCE_DIR}/packaging/app.teskaron.desktop.metainfo.xml
  DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)

if(UNIX AND NOT APPLE)
  # The systemd user service runs the program without a desktop. It names the program by
  # its installed path, which is only known when installing (cmake --install --prefix,
  # or /usr for the package), so the unit is written then.
  install(CODE "
    set(TESKARON_SERVICE_PROGRAM \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/teskaron\")
    configure_file(\"${CMAKE_SOURCE_DIR}/packaging/teskaron.service.in\"
      \"${CMAKE_BINARY_DIR}/packaging/install/teskaron.service\" @ONLY)
  ")
  # The user-unit folder of the prefix: /usr/lib/systemd/user, /usr/local/lib/systemd/user.
  install(FILES ${CMAKE_BINARY_DIR}/packaging/install/teskaron.service DESTINATION lib/systemd/user)
endif()

if(UNIX AND NOT APPLE AND NOT TESKARON_SANITIZE)
  # The manual page: help2man turns the program's --help into the synopsis, options,
  # commands and environment (a command added to the help text appears there as well);
  # packaging/teskaron.h2m adds the other sections. Installed compressed; in the build tree it
  # lies in man/man1, so `MANPATH=<build>/man: man teskaron` reads it there. Sanitizer builds,
  # which are never installed, leave it out rather than run an instrumented program.
  find_program(TESKARON_HELP2MAN help2man REQUIRED)
  find_program(TESKARON_GZIP gzip REQUIRED)
  set(TESKARON_MAN_PAGE ${CMAKE_BINARY_DIR}/man/man1/teskaron.1)
  add_custom_command(
    OUTPUT ${TESKARON_MAN_PAGE} ${TESKARON_MAN_PAGE}.gz
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man/man1
    COMMAND ${TESKARON_HELP2MAN} --no-info
      --include=${CMAKE_SOURCE_DIR}/packaging/teskaron.h2m
      --output=${TESKARON_MAN_PAGE} $<TARGET_FILE:teskaron>
    COMMAND ${TESKARON_GZIP} -9 -n -f -k ${TESKARON_MAN_PAGE}
    DEPENDS teskaron ${CMAKE_SOURCE_DIR}/packaging/teskaron.h2m
    COMMENT "Writing the manual page teskaron(1)"
    VERBATIM)
  add_custom_target(teskaron_man ALL DEPENDS ${TESKARON_MAN_PAGE}.gz)
  install(FILES ${TESKARON_MAN_PAGE}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME teskaron)
set(CPACK_PACKAGE_VENDOR "Teskaron")
set(CPACK_PACKAGE_CONTACT "Teskaron <support@teskaron.app>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Teskaron desktop companion: agent memory, MCP relay and local agent jobs")
set(CPACK_PACKAGE_DESCRIPTION
  "Keeps this device's Teskaron credentials, serves the loopback API on 127.0.0.1:8791, configures the local agent clients and runs the agent jobs sent by the Teskaron service.")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://teskaron.app")
# Library dependencies come from the program itself; the font is the one that shows the
# Korean texts (without it every Hangul character is an empty box), xdg-utils opens links
# in the user's browser.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "fonts-noto-cjk, xdg-utils, ca-certificates")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
include(CPack)
