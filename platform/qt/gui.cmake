# The Qt window and the QSettings store. Included from platform/CMakeLists.txt.
set(_qt_dir ${CMAKE_CURRENT_LIST_DIR})

# The command-line tool links the store too, so it stays free of widgets.
add_library(tomeshift_settings_store STATIC ${_qt_dir}/settings_qt.cpp)
target_link_libraries(tomeshift_settings_store
  PUBLIC tomeshift_platform
  PRIVATE Qt6::Core tomeshift_warnings)

# The file manager is asked over D-Bus to show a filed book.
find_package(Qt6 REQUIRED COMPONENTS DBus)

# No Q_OBJECT anywhere: lambdas and virtual overrides, so no moc.
add_library(tomeshift_window STATIC ${_qt_dir}/window_qt.cpp)
target_link_libraries(tomeshift_window
  PUBLIC tomeshift_platform
  PRIVATE Qt6::Widgets Qt6::DBus tomeshift_warnings)

if(TOMESHIFT_TESTS)
  find_package(Qt6 REQUIRED COMPONENTS Test)

  tomeshift_add_test(settings_qt_test ${_qt_dir}/tests/settings_qt_test.cpp)
  target_link_libraries(settings_qt_test PRIVATE tomeshift_settings_store Qt6::Core)

  # tomeshift_shell is defined in shell/, added after platform/; a target
  # name may be linked before it exists.
  tomeshift_add_test(window_qt_test
    ${_qt_dir}/tests/window_qt_test.cpp ${_qt_dir}/tests/window_driver.cpp)
  target_link_libraries(window_qt_test PRIVATE tomeshift_shell Qt6::Widgets Qt6::DBus Qt6::Test)
  set_tests_properties(window_qt_test PROPERTIES
    ENVIRONMENT "QT_QPA_PLATFORM=offscreen"
    TIMEOUT 300)

  # Runs the program and drops the books named on its command line; used by
  # scripts/screenshot-linux.sh.
  add_executable(tomeshift_drop_demo
    ${_qt_dir}/tests/drop_demo.cpp ${_qt_dir}/tests/window_driver.cpp)
  target_link_libraries(tomeshift_drop_demo
    PRIVATE tomeshift_shell Qt6::Widgets Qt6::Test GTest::gtest tomeshift_warnings)
endif()
