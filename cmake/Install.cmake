# What the installed program is made of, in the usual layout below the prefix:
#   bin/wendro-lan                                   the program
#   lib/wendro-lan/libwendro_app.so                  the application library (private)
#   lib/wendro-lan/libwend_transfer_ffi.so           the transfer engine (private, opened at run time)
#   share/applications/<id>.desktop                  the menu entry
#   share/metainfo/<id>.metainfo.xml                 the software centre's description
#   share/icons/hicolor/<n>x<n>/apps/<id>.png        the launcher icon
# The QML pages, their fonts and pictures are compiled into the application library. Test
# programs, test QML and benchmarks are never installed.
set(WENDRO_PRIVATE_LIBDIR lib/wendro-lan)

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
