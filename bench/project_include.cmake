# Adds bench/ to a build of the project from outside it, for as long as the
# top CMakeLists.txt does not add it itself (see bench/run.sh).
add_subdirectory(${CMAKE_CURRENT_LIST_DIR} ${CMAKE_BINARY_DIR}/bench)
