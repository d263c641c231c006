# The Qt window and the QSettings store. Included from platform/CMakeLists.txt;
# their tests are in settings/ and shell/, which use them.
set(_qt_dir ${CMAKE_CURRENT_LIST_DIR})

# The command-line tool links the store too, so it stays free of widgets.
add_library(tomeshift_settings_store STATIC ${_qt_dir}/settings_qt.cpp)
target_link_libraries(tomeshift_settings_store
  PUBLIC tomeshift_platform
  PRIVATE Qt6::Core tomeshift_warnings)

# tomeshift-file loads the same store from a module, and only when it reads
# a setting: a drop given its library never pays for loading Qt. The module
# lies beside the program in the build, and in lib/tomeshift once installed
# (packaging/packaging.cmake).
include(GNUInstallDirs)
add_library(tomeshift_settings_module MODULE ${_qt_dir}/settings_qt.cpp
            ${_qt_dir}/settings_module_qt.cpp)
target_include_directories(tomeshift_settings_module PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(tomeshift_settings_module PRIVATE Qt6::Core tomeshift_warnings)
set_target_properties(tomeshift_settings_module PROPERTIES
  PREFIX "" OUTPUT_NAME tomeshift-settings
  CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON
  LIBRARY_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/shell)
file(RELATIVE_PATH _module_from_bin ${CMAKE_INSTALL_FULL_BINDIR}
     ${CMAKE_INSTALL_FULL_LIBDIR}/tomeshift/tomeshift-settings.so)
add_library(tomeshift_file_settings_store STATIC ${_qt_dir}/../linux/settings_loaded_linux.cpp)
target_link_libraries(tomeshift_file_settings_store
  PUBLIC tomeshift_platform
  PRIVATE ${CMAKE_DL_LIBS} tomeshift_warnings)
target_compile_definitions(tomeshift_file_settings_store PRIVATE
  TOMESHIFT_SETTINGS_MODULE="${_module_from_bin}")
add_dependencies(tomeshift_file_settings_store tomeshift_settings_module)

# The file manager is asked over D-Bus to show a filed book; a later start
# hands its books to the open window over a local socket.
find_package(Qt6 REQUIRED COMPONENTS DBus Network)

# No Q_OBJECT anywhere: lambdas and virtual overrides, so no moc.
add_library(tomeshift_window STATIC ${_qt_dir}/window_qt.cpp ${_qt_dir}/instance_qt.cpp)
target_link_libraries(tomeshift_window
  PUBLIC tomeshift_platform
  PRIVATE Qt6::Widgets Qt6::DBus Qt6::Network tomeshift_warnings)
