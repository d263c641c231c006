# The Qt window and the QSettings store. Included from platform/CMakeLists.txt;
# their tests are in settings/ and shell/, which use them.
set(_qt_dir ${CMAKE_CURRENT_LIST_DIR})

# The command-line tool links the store too, so it stays free of widgets.
add_library(tomeshift_settings_store STATIC ${_qt_dir}/settings_qt.cpp)
target_link_libraries(tomeshift_settings_store
  PUBLIC tomeshift_platform
  PRIVATE Qt6::Core tomeshift_warnings)

# The file manager is asked over D-Bus to show a filed book; a later start
# hands its books to the open window over a local socket.
find_package(Qt6 REQUIRED COMPONENTS DBus Network)

# No Q_OBJECT anywhere: lambdas and virtual overrides, so no moc.
add_library(tomeshift_window STATIC ${_qt_dir}/window_qt.cpp ${_qt_dir}/instance_qt.cpp)
target_link_libraries(tomeshift_window
  PUBLIC tomeshift_platform
  PRIVATE Qt6::Widgets Qt6::DBus Qt6::Network tomeshift_warnings)
