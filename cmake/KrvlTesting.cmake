# krvl_add_test(<name> SOURCES <src>... [LIBS <lib>...] [LABELS <label>...]
#               [NO_MAIN])
# Builds one GoogleTest executable. Natively every test case becomes a CTest
# test; in the Windows build the whole executable is one CTest test run
# through wine (CMAKE_CROSSCOMPILING_EMULATOR), reported as Skipped when it
# passed with skipped cases.
include(GoogleTest)
function(krvl_add_test name)
  cmake_parse_arguments(T "NO_MAIN" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  if(T_NO_MAIN)
    target_link_libraries(${name} PRIVATE krvl::gtest ${T_LIBS})
  else()
    target_link_libraries(${name} PRIVATE krvl::gtest_main ${T_LIBS})
  endif()
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests/support)
  if(CMAKE_CROSSCOMPILING)
    # One CTest test per executable; a run that skipped cases is reported as
    # Skipped rather than Passed (see KrvlRunGTest.cmake).
    string(REPLACE ";" "|" _emulator "${CMAKE_CROSSCOMPILING_EMULATOR}")
    add_test(NAME ${name}
      COMMAND ${CMAKE_COMMAND} -DKRVL_EMULATOR=${_emulator} -DKRVL_TEST=$<TARGET_FILE:${name}>
              -P ${CMAKE_SOURCE_DIR}/cmake/KrvlRunGTest.cmake)
    set_tests_properties(${name} PROPERTIES LABELS "${T_LABELS}" TIMEOUT 900
      SKIP_REGULAR_EXPRESSION "\\[krvl\\] skipped cases")
  else()
    gtest_discover_tests(${name}
      TEST_LIST ${name}_TESTS
      PROPERTIES TIMEOUT 300
      DISCOVERY_TIMEOUT 60)
    # Labels are a list, which the discovery's property passing cannot carry:
    # apply them from a file read after the discovered tests.
    set(_label_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake)
    file(WRITE ${_label_file}
      "if(${name}_TESTS)\n  set_tests_properties(\${${name}_TESTS} PROPERTIES LABELS \"${T_LABELS}\")\nendif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${_label_file})
  endif()
endfunction()
