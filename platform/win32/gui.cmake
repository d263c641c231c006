# The Win32 window layer and the registry settings store, included from
# platform/CMakeLists.txt; their tests are in settings/ and shell/, which use
# them.
set(tomeshift_win32_dir ${CMAKE_CURRENT_LIST_DIR})

add_library(tomeshift_settings_store STATIC ${tomeshift_win32_dir}/settings_win32.cpp)
target_link_libraries(tomeshift_settings_store PUBLIC tomeshift_platform advapi32
                      PRIVATE tomeshift_warnings)
# The registry costs nothing to reach: tomeshift-file links the store itself.
add_library(tomeshift_file_settings_store ALIAS tomeshift_settings_store)

add_library(tomeshift_window STATIC ${tomeshift_win32_dir}/window_win32.cpp
            ${tomeshift_win32_dir}/instance_win32.cpp)
target_link_libraries(tomeshift_window PUBLIC tomeshift_platform
                      PRIVATE user32 gdi32 comctl32 shell32 ole32 uuid advapi32 tomeshift_warnings)

# Icon, manifest and version, compiled once here: source properties and
# definitions set in this directory would not reach tomeshift.exe, which is
# defined in shell/, a sibling directory.
set(TOMESHIFT_VERSION_DOTTED
    ${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${PROJECT_VERSION_PATCH}.0)
# The manifest carries the version too; windres finds it through -I.
configure_file(${tomeshift_win32_dir}/res/tomeshift.manifest.in res/tomeshift.manifest @ONLY)
add_library(tomeshift_resources OBJECT ${tomeshift_win32_dir}/res/tomeshift.rc)
target_include_directories(tomeshift_resources PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/res)
# Definitions, not a header: windres writes no dependency file, but a changed
# command line does rebuild the resource.
target_compile_definitions(tomeshift_resources PRIVATE
  TOMESHIFT_VERSION_MAJOR=${PROJECT_VERSION_MAJOR}
  TOMESHIFT_VERSION_MINOR=${PROJECT_VERSION_MINOR}
  TOMESHIFT_VERSION_PATCH=${PROJECT_VERSION_PATCH}
  TOMESHIFT_VERSION_DOTTED=${TOMESHIFT_VERSION_DOTTED})
# Nor does it tell which files the script pulls in; they are named here.
set_source_files_properties(${tomeshift_win32_dir}/res/tomeshift.rc PROPERTIES OBJECT_DEPENDS
  "${tomeshift_win32_dir}/res/tomeshift.ico;${CMAKE_CURRENT_BINARY_DIR}/res/tomeshift.manifest")
set(TOMESHIFT_WINDOW_RESOURCES $<TARGET_OBJECTS:tomeshift_resources>
    CACHE INTERNAL "Resource objects linked into the Windows program")
