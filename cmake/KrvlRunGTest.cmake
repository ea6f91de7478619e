# Runs one GoogleTest executable through the cross-compiling emulator (wine)
# as a single CTest test, and makes skipped cases visible: a run that passed
# but skipped cases prints their names and the line "[krvl] skipped cases",
# which the test's SKIP_REGULAR_EXPRESSION turns into CTest's Skipped status.
# A failing run never prints that line, so a failure is never hidden. The
# output is shown while it comes, so a run that CTest ends at its time-out
# still shows the case it stopped in.
#
#   cmake -DKRVL_EMULATOR=<emulator, '|'-separated> -DKRVL_TEST=<executable>
#         -P KrvlRunGTest.cmake
string(REPLACE "|" ";" _emulator "${KRVL_EMULATOR}")
execute_process(COMMAND ${_emulator} ${KRVL_TEST}
  RESULT_VARIABLE _status
  OUTPUT_VARIABLE _output
  ERROR_VARIABLE _output
  ECHO_OUTPUT_VARIABLE
  ECHO_ERROR_VARIABLE)
if(NOT _status EQUAL 0)
  message(FATAL_ERROR "${KRVL_TEST} ended with status ${_status}")
endif()
string(REGEX MATCHALL "\\[  SKIPPED \\] [A-Za-z0-9_/]+\\.[A-Za-z0-9_/.]+" _skipped "${_output}")
if(_skipped)
  list(REMOVE_DUPLICATES _skipped)
  list(JOIN _skipped "\n" _skipped_lines)
  message("${_skipped_lines}\n[krvl] skipped cases")
endif()
