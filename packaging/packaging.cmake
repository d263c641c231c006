# What `cmake --install` puts where, and the packages CPack makes from it:
# a .deb on Linux, a .zip on Windows. Checked by scripts/test-packaging.sh.
include(GNUInstallDirs)

set(tomeshift_packaging_dir ${CMAKE_CURRENT_LIST_DIR})
# The id of the desktop entry and of the AppStream component.
set(TOMESHIFT_APP_ID org.marrowdale.tomeshift)
# The code's licence, as LICENSE grants it.
set(TOMESHIFT_LICENSE MIT)
# A placeholder until the project has a public home.
set(TOMESHIFT_HOMEPAGE https://marrowdale.example/tomeshift)
# The day PROJECT_VERSION was released; moves with it.
set(TOMESHIFT_RELEASE_DATE 2026-12-22)

if(WIN32)
  # One folder with the two programs and the readme, as the zip unpacks.
  install(TARGETS tomeshift tomeshift-file RUNTIME DESTINATION .)
  # Notepad before Windows 10 wants CRLF; the BOM tells it the text is UTF-8.
  configure_file(${tomeshift_packaging_dir}/README-windows.txt README.txt
                 @ONLY NEWLINE_STYLE CRLF)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/README.txt DESTINATION .)
  # The licence asks for its notice in every copy.
  configure_file(${CMAKE_SOURCE_DIR}/LICENSE LICENSE.txt NEWLINE_STYLE CRLF)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/LICENSE.txt DESTINATION .)
else()
  install(TARGETS tomeshift tomeshift-file RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  # The settings store tomeshift-file loads when it reads a setting.
  install(TARGETS tomeshift_settings_module LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}/tomeshift)
  install(FILES ${tomeshift_packaging_dir}/linux/${TOMESHIFT_APP_ID}.desktop
          DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
  configure_file(${tomeshift_packaging_dir}/linux/${TOMESHIFT_APP_ID}.metainfo.xml.in
                 ${TOMESHIFT_APP_ID}.metainfo.xml @ONLY)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/${TOMESHIFT_APP_ID}.metainfo.xml
          DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
  # The book types the desktop entry opens, where the system lacks them.
  install(FILES ${tomeshift_packaging_dir}/linux/${TOMESHIFT_APP_ID}.mime.xml
          DESTINATION ${CMAKE_INSTALL_DATADIR}/mime/packages RENAME ${TOMESHIFT_APP_ID}.xml)
  # The manual pages, compressed as Debian keeps them; -n leaves out the
  # time, so a rebuild makes the same file.
  foreach(page tomeshift.1 tomeshift-file.1)
    configure_file(${CMAKE_SOURCE_DIR}/docs/man/${page}.in man/${page} @ONLY)
    add_custom_command(OUTPUT man/${page}.gz
                       COMMAND gzip -9nc man/${page} > man/${page}.gz
                       DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/man/${page}
                       WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR} VERBATIM)
    list(APPEND tomeshift_man_pages ${CMAKE_CURRENT_BINARY_DIR}/man/${page}.gz)
  endforeach()
  add_custom_target(tomeshift_man_pages ALL DEPENDS ${tomeshift_man_pages})
  install(FILES ${tomeshift_man_pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  # Where Debian looks for a package's licence.
  install(FILES ${CMAKE_SOURCE_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/tomeshift RENAME copyright)
  # Drawn by scripts/make-icon.py.
  install(DIRECTORY ${tomeshift_packaging_dir}/icons/hicolor
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons)
endif()

set(CPACK_PACKAGE_NAME tomeshift)
set(CPACK_PACKAGE_VENDOR Marrowdale)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Files FictionBook e-books into a library folder")
set(CPACK_PACKAGE_HOMEPAGE_URL ${TOMESHIFT_HOMEPAGE})
set(CPACK_PACKAGE_CONTACT "Marrowdale <tomeshift@marrowdale.example>")
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/packages)
# The builds carry debug information; the packages do not.
set(CPACK_STRIP_FILES ON)
set(CPACK_SOURCE_GENERATOR "")

if(WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_SYSTEM_NAME win64)
else()
  set(CPACK_GENERATOR DEB)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION utils)
  # Below the summary line; no double quotes, which CPack's own config loses.
  set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "Drop .fb2 books on the window: each is renamed to
'Last First. Title.fb2' and copied into the library, one folder per author.
The command tomeshift-file does the same from scripts.")
  # Depends from what the binaries link, as dpkg-shlibdeps reads them. Qt's
  # display plugins (xcb, offscreen) ship in libqt6gui6, so that covers them.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
endif()

include(CPack)
