# Hardening of filing: the model-based test, injected faults, hostile books,
# settings under faults, and the fuzz target. Included from
# filing/CMakeLists.txt.
set(_hardening ${CMAKE_CURRENT_LIST_DIR})

if(TOMESHIFT_TESTS)
  target_link_libraries(filing_test PRIVATE tomeshift_filing_testing)

  # Wine starts and touches files far more slowly: fewer rounds there.
  tomeshift_add_test(filing_model_test ${_hardening}/filing_model_test.cpp)
  target_link_libraries(filing_model_test PRIVATE tomeshift_filing tomeshift_filing_testing)
  if(WIN32)
    target_compile_definitions(filing_model_test PRIVATE TOMESHIFT_MODEL_DEFAULT_ROUNDS=12)
  else()
    target_compile_definitions(filing_model_test PRIVATE TOMESHIFT_MODEL_DEFAULT_ROUNDS=220)
  endif()

  tomeshift_add_test(filing_faults_test ${_hardening}/filing_faults_test.cpp)
  target_link_libraries(filing_faults_test PRIVATE tomeshift_filing tomeshift_filing_testing)
  if(NOT WIN32)
    target_sources(filing_faults_test PRIVATE ${_hardening}/filing_faults_posix_test.cpp
      ${_hardening}/filing_faults_volumes_posix_test.cpp)
  endif()

  # Writes books of up to 100 MB; the limit only ends a scan gone quadratic.
  tomeshift_add_test(filing_hostile_test ${_hardening}/filing_hostile_test.cpp)
  target_link_libraries(filing_hostile_test PRIVATE tomeshift_filing_testing)
  set_tests_properties(filing_hostile_test PROPERTIES TIMEOUT 300)

  # The kill test and the settings faults run the programs, which shell/
  # and the window layer define later.
  function(_tomeshift_hardening_programs)
    if(NOT TARGET tomeshift-file)
      return()
    endif()
    set(dir ${CMAKE_CURRENT_FUNCTION_LIST_DIR})
    if(WIN32)
      tomeshift_add_test(settings_faults_test ${dir}/settings_faults_win32_test.cpp)
      target_link_libraries(settings_faults_test PRIVATE tomeshift_filing_testing)
      # Beside the program it runs.
      set_target_properties(settings_faults_test PROPERTIES
        RUNTIME_OUTPUT_DIRECTORY $<TARGET_FILE_DIR:tomeshift-file>)
      add_dependencies(settings_faults_test tomeshift-file)
      return()
    endif()
    tomeshift_add_test(settings_faults_test ${dir}/settings_faults_posix_test.cpp)
    target_link_libraries(settings_faults_test PRIVATE tomeshift_filing_testing)
    foreach(test filing_faults_test settings_faults_test)
      target_compile_definitions(${test} PRIVATE TOMESHIFT_FILE_EXE="$<TARGET_FILE:tomeshift-file>")
      add_dependencies(${test} tomeshift-file)
    endforeach()
    if(TARGET tomeshift_drop_demo)
      target_compile_definitions(settings_faults_test PRIVATE
        TOMESHIFT_DROP_DEMO_EXE="$<TARGET_FILE:tomeshift_drop_demo>")
      add_dependencies(settings_faults_test tomeshift_drop_demo)
    endif()
  endfunction()
  cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL _tomeshift_hardening_programs)
endif()

if(TOMESHIFT_FUZZ)
  add_subdirectory(${PROJECT_SOURCE_DIR}/fuzz ${CMAKE_BINARY_DIR}/fuzz)
endif()
