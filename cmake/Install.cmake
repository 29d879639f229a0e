# What the installed program is made of, in the usual layout below the prefix:
#   bin/wendro-lan                                   the program
#   lib/wendro-lan/libwendro_app.so                  the application library (private)
#   lib/wendro-lan/libwend_transfer_ffi.so           the transfer engine (private, opened at run time)
#   share/applications/<id>.desktop                  the menu entry
#   share/metainfo/<id>.metainfo.xml                 the software centre's description
#   share/icons/hicolor/<n>x<n>/apps/<id>.png        the launcher icon
# The QML pages, their fonts and pictures are compiled into the application library. Test
# programs, test QML and benchmarks are never installed.
#
# An install from the source tree (every component) also leaves
#   lib/wendro-lan/uninstall.sh                      removes that install again, and only it
#   lib/wendro-lan/install-record                    what it installed, read by uninstall.sh
# which the Debian package (component "program" alone, cmake/Package.cmake) does not carry: dpkg
# removes the package.
set(WENDRO_PRIVATE_LIBDIR lib/wendro-lan)
set(CMAKE_INSTALL_DEFAULT_COMPONENT_NAME program)

# Every folder the rules below install into, for the install record: a folder missing here fails
# the install (cmake/install_record.cmake says so).
set(WENDRO_INSTALL_FOLDERS bin ${WENDRO_PRIVATE_LIBDIR} share/applications share/metainfo share/doc/wendro-lan)
foreach(_size IN LISTS WENDRO_ICON_SIZES)
  list(APPEND WENDRO_INSTALL_FOLDERS share/icons/hicolor/${_size}x${_size}/apps)
endforeach()
install(CODE "
  set(WENDRO_RECORD_STEP begin)
  set(WENDRO_RECORD_FOLDERS \"${WENDRO_INSTALL_FOLDERS}\")
  set(WENDRO_RECORD_LIBDIR \"${WENDRO_PRIVATE_LIBDIR}\")
  include(\"${CMAKE_SOURCE_DIR}/cmake/install_record.cmake\")"
  COMPONENT source_install)

# The program finds the application library in its private folder, and the application library
# finds the engine beside itself; both relative to where they are, so the tree can move.
set_target_properties(wendro-lan PROPERTIES INSTALL_RPATH "$ORIGIN/../${WENDRO_PRIVATE_LIBDIR}")
set_target_properties(wendro_app wend_transfer_ffi PROPERTIES INSTALL_RPATH "$ORIGIN")

install(TARGETS wendro-lan RUNTIME DESTINATION bin)
install(TARGETS wendro_app wend_transfer_ffi LIBRARY DESTINATION ${WENDRO_PRIVATE_LIBDIR} NAMELINK_SKIP)
install(FILES ${CMAKE_BINARY_DIR}/assets/${WENDRO_APP_ID}.desktop DESTINATION share/applications)
install(FILES ${CMAKE_BINARY_DIR}/assets/${WENDRO_APP_ID}.metainfo.xml DESTINATION share/metainfo)
foreach(_size IN LISTS WENDRO_ICON_SIZES)
  install(FILES ${WENDRO_ICON_DIR}/${_size}x${_size}/apps/${WENDRO_APP_ID}.png
    DESTINATION share/icons/hicolor/${_size}x${_size}/apps)
endforeach()
