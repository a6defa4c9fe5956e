# What an installation holds besides the programs (app/ and tools/ install those to bin/): a
# manual page per program and, with the window program, its desktop entry, icon and AppStream
# metainfo, each where desktops and software centres look. The files that carry the version or
# the application id are made here from templates, with project()'s version.
set(kwelvox_share ${CMAKE_BINARY_DIR}/generated/share)

configure_file(${CMAKE_CURRENT_LIST_DIR}/man/kwelvox-cli.1.in ${kwelvox_share}/kwelvox-cli.1 @ONLY)
install(FILES ${kwelvox_share}/kwelvox-cli.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

if(KWELVOX_BUILD_GUI)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/man/kwelvox.1.in ${kwelvox_share}/kwelvox.1 @ONLY)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/kwelvox.desktop.in ${kwelvox_share}/${KWELVOX_APP_ID}.desktop @ONLY)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/kwelvox.metainfo.xml.in ${kwelvox_share}/${KWELVOX_APP_ID}.metainfo.xml
                 @ONLY)
  install(FILES ${kwelvox_share}/kwelvox.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  install(FILES ${kwelvox_share}/${KWELVOX_APP_ID}.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
  install(FILES ${kwelvox_share}/${KWELVOX_APP_ID}.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
  install(FILES ${CMAKE_CURRENT_LIST_DIR}/kwelvox.svg DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps
          RENAME ${KWELVOX_APP_ID}.svg)
endif()

# Installs into a scratch folder and checks the result with the desktop's own validators
# (scripts/install-deps.sh test installs them). Needs every program built first.
if(KWELVOX_BUILD_TESTS)
  add_test(NAME install.InstalledFiles
           COMMAND ${CMAKE_CURRENT_LIST_DIR}/check-install.sh ${CMAKE_COMMAND} ${CMAKE_BINARY_DIR} ${KWELVOX_APP_ID}
                   ${PROJECT_VERSION} $<IF:$<BOOL:${KWELVOX_BUILD_GUI}>,1,0>)
  set_tests_properties(install.InstalledFiles PROPERTIES LABELS asan TIMEOUT 120)
endif()
