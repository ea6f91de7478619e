# Runs KrvlRunGTest.cmake on each ending of fake_wine.sh and checks its
# verdict and what it says.
#   cmake -DHARNESS=<KrvlRunGTest.cmake> -DFAKE_WINE=<fake_wine.sh> -DWORK=<folder> -P check_endings.cmake
# ending | passes | a line the harness must print ("-": none of its own).
# A run still waiting for the stand-in desktop process after a minute fails.
set(_endings
  "passes|1|-"
  "killed_after_passing|1|wineserver then killed it while its unix side was still exiting"
  "killed_after_a_failure|0|ended with status Subprocess killed"
  "killed_mid_run|0|ended with status Subprocess killed"
  "not_started_once|1|starting it once more"
  "never_started|0|ended with status 1"
  "fails|0|ended with status 1"
  "starts_the_desktop|1|-")
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}")
set(_wrong "")
foreach(_row IN LISTS _endings)
  string(REPLACE "|" ";" _row "${_row}")
  list(GET _row 0 _ending)
  list(GET _row 1 _passes)
  list(GET _row 2 _said)
  execute_process(COMMAND ${CMAKE_COMMAND} -E env WINEDEBUG=-all
                          ${CMAKE_COMMAND} -DKRVL_EMULATOR=${FAKE_WINE} -DKRVL_TEST=${WORK}/${_ending} -P ${HARNESS}
    RESULT_VARIABLE _status OUTPUT_VARIABLE _out ERROR_VARIABLE _out TIMEOUT 60)
  if(EXISTS ${WORK}/${_ending}.desktop)
    file(READ ${WORK}/${_ending}.desktop _desktop)
    string(STRIP "${_desktop}" _desktop)
    execute_process(COMMAND kill ${_desktop})
  endif()
  if(_status EQUAL 0)
    set(_passed 1)
  else()
    set(_passed 0)
  endif()
  if(NOT _passed EQUAL _passes)
    string(APPEND _wrong "${_ending}: passed=${_passed}, expected ${_passes}\n${_out}\n")
  endif()
  if(_said STREQUAL "-")
    if(_out MATCHES "\\[krvl\\]")
      string(APPEND _wrong "${_ending}: the harness spoke of a plain run:\n${_out}\n")
    endif()
  else()
    # CMake folds long messages over several lines.
    string(REGEX REPLACE "[ \t\r\n]+" " " _flat "${_out}")
    string(FIND "${_flat}" "${_said}" _at)
    if(_at EQUAL -1)
      string(APPEND _wrong "${_ending}: no \"${_said}\" in:\n${_out}\n")
    endif()
  endif()
endforeach()
if(_wrong)
  message(FATAL_ERROR "${_wrong}")
endif()
