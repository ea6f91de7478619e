# krvl_add_test(<name> SOURCES <src>... [LIBS <lib>...] [LABELS <label>...]
#               [RESOURCE_LOCK <lock>] [TIMEOUT <seconds per case>] [NO_MAIN])
# Builds one GoogleTest executable. Natively every test case becomes a CTest
# test; in the Windows build the whole executable is one CTest test run
# through wine (CMAKE_CROSSCOMPILING_EMULATOR), reported as Skipped when it
# passed with skipped cases. Tests that start the program, an X server or
# wine take the lock krvl_program_runs, so they never starve each other while
# the rest of the suite runs beside them.
include(GoogleTest)

# The time-out of a test run through wine, the one policy for every such
# test: a whole executable runs as one test, on a loaded two-core machine
# several times slower than alone.
set(KRVL_WINE_TEST_TIMEOUT 900)

# krvl_add_to_test_groups(<target> <label>...): the target is built by the
# target krvl_tests_<label> of each label, so a run of one label (the
# sanitizer builds) compiles only what it runs.
function(krvl_add_to_test_groups target)
  foreach(label IN LISTS ARGN)
    if(NOT TARGET krvl_tests_${label})
      add_custom_target(krvl_tests_${label})
    endif()
    add_dependencies(krvl_tests_${label} ${target})
  endforeach()
endfunction()
function(krvl_add_test name)
  cmake_parse_arguments(T "NO_MAIN" "RESOURCE_LOCK;TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  krvl_add_to_test_groups(${name} ${T_LABELS})
  # The test code itself compiles at -O1 in optimised builds (about 40% less
  # compile time on GoogleTest-heavy files); the libraries it tests keep the
  # build's own optimisation. Files that set their own -O level keep it.
  if(CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
    target_compile_options(${name} PRIVATE $<$<CONFIG:Release,RelWithDebInfo>:-O1>)
  endif()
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
    set_tests_properties(${name} PROPERTIES LABELS "${T_LABELS}" TIMEOUT ${KRVL_WINE_TEST_TIMEOUT}
      SKIP_REGULAR_EXPRESSION "\\[krvl\\] skipped cases")
    if(T_RESOURCE_LOCK)
      set_tests_properties(${name} PROPERTIES RESOURCE_LOCK ${T_RESOURCE_LOCK})
    endif()
  else()
    gtest_discover_tests(${name}
      TEST_LIST ${name}_TESTS
      PROPERTIES TIMEOUT 300
      DISCOVERY_TIMEOUT 60)
    # Labels are a list, which the discovery's property passing cannot carry:
    # apply them (and a resource lock) from a file read after the discovered
    # tests.
    set(_properties "LABELS \"${T_LABELS}\"")
    if(T_RESOURCE_LOCK)
      string(APPEND _properties " RESOURCE_LOCK ${T_RESOURCE_LOCK}")
    endif()
    if(T_TIMEOUT)
      string(APPEND _properties " TIMEOUT ${T_TIMEOUT}")
    endif()
    set(_label_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake)
    file(WRITE ${_label_file}
      "if(${name}_TESTS)\n  set_tests_properties(\${${name}_TESTS} PROPERTIES ${_properties})\nendif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${_label_file})
  endif()
endfunction()
