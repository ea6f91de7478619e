# Runs one GoogleTest executable through the cross-compiling emulator (wine)
# as a single CTest test, and makes skipped cases visible: a run that passed
# but skipped cases prints their names and the line "[krvl] skipped cases",
# which the test's SKIP_REGULAR_EXPRESSION turns into CTest's Skipped status.
# A failing run never prints that line, so a failure is never hidden. The
# output is shown while it comes, so a run that CTest ends at its time-out
# still shows the case it stopped in.
#
# Two endings that come from wine, not from the program, are told apart by
# an exact sign, and each is said in the output:
# - wineserver kills (SIGKILL) a process that still exists half a second
#   after it closed its server connection, which it does once all of its
#   Windows code, DLL detach and static destructors included, has ended;
#   only the unix side's exit handlers (Mesa's, LLVM's) are left then, and
#   on a busy machine they can take longer. A run killed after gtest's
#   complete summary with every case passed has passed.
# - wine64 without a preloader can find the kernel's randomly placed heap
#   over the page it must map for the shared user data; it then stops with
#   status 1 before the program starts, saying so only on its error channel
#   (turned on here). Such a run is started once more.
#
# The program's standard error goes to a file, shown after the run, not to a
# pipe: a wine program that finds no desktop process starts explorer.exe and
# hands it its standard error, and explorer stays while any other wine program
# uses the desktop. execute_process waits until every copy of its pipes is
# closed, so with a pipe the run would last until CTest's time-out.
#
#   cmake -DKRVL_EMULATOR=<emulator, '|'-separated> -DKRVL_TEST=<executable>
#         -P KrvlRunGTest.cmake
string(REPLACE "|" ";" _emulator "${KRVL_EMULATOR}")
if(DEFINED ENV{WINEDEBUG})
  set(ENV{WINEDEBUG} "$ENV{WINEDEBUG},err+virtual")
endif()
set(_wine_could_not_start "err:virtual:[a-z_]+ wine: failed to map the shared user data")
set(_gtest_all_passed "\\[==========\\] [0-9]+ tests? from [0-9]+ test suites? ran\\.[^\n]*\n\\[  PASSED  \\] [0-9]+ tests?\\.")

# One file per run: two tests may run the same program at once.
get_filename_component(_program "${KRVL_TEST}" NAME_WE)
string(RANDOM LENGTH 12 _run)
set(_error_file "${CMAKE_CURRENT_BINARY_DIR}/${_program}.${_run}.stderr.txt")

foreach(_attempt 1 2)
  execute_process(COMMAND ${_emulator} ${KRVL_TEST}
    RESULT_VARIABLE _status
    OUTPUT_VARIABLE _output
    ERROR_FILE "${_error_file}"
    ECHO_OUTPUT_VARIABLE)
  set(_errors "")
  if(EXISTS "${_error_file}")
    file(READ "${_error_file}" _errors)
    file(REMOVE "${_error_file}")
  endif()
  if(_errors)
    message("[stderr]\n${_errors}")
    string(APPEND _output "${_errors}")
  endif()
  if(_attempt EQUAL 1 AND _status STREQUAL "1" AND _output MATCHES "${_wine_could_not_start}")
    message("[krvl] wine stopped before ${KRVL_TEST} started (its heap lay over the shared user data); starting it once more")
  else()
    break()
  endif()
endforeach()
if(_status STREQUAL "Subprocess killed" AND _output MATCHES "${_gtest_all_passed}"
   AND NOT _output MATCHES "\\[  FAILED  \\]")
  message("[krvl] ${KRVL_TEST} passed every case; wineserver then killed it while its unix side was still exiting")
  set(_status 0)
endif()
if(NOT _status EQUAL 0)
  message(FATAL_ERROR "${KRVL_TEST} ended with status ${_status}")
endif()
string(REGEX MATCHALL "\\[  SKIPPED \\] [A-Za-z0-9_/]+\\.[A-Za-z0-9_/.]+" _skipped "${_output}")
if(_skipped)
  list(REMOVE_DUPLICATES _skipped)
  list(JOIN _skipped "\n" _skipped_lines)
  message("${_skipped_lines}\n[krvl] skipped cases")
endif()
