#!/usr/bin/env bash
# Stands in for wine in the harness's tests: the "program" it is given names
# how the run ends. Lines end in CR LF, as a Windows program's do.
set -u
# wine's error channel for the virtual memory code, as WINEDEBUG leaves it.
cannot_map() {
  case "${WINEDEBUG:-}" in
    *err+virtual*|"") echo "0024:err:virtual:virtual_alloc_first_teb wine: failed to map the shared user data: c0000018" >&2 ;;
    *-all*) ;;
    *) echo "0024:err:virtual:virtual_alloc_first_teb wine: failed to map the shared user data: c0000018" >&2 ;;
  esac
}
case "$(basename "$1")" in
  passes) printf '[==========] 3 tests from 2 test suites ran. (38 ms total)\r\n[  PASSED  ] 3 tests.\r\n' ;;
  killed_after_passing)
    printf '[==========] 3 tests from 2 test suites ran. (38 ms total)\r\n[  PASSED  ] 3 tests.\r\n'
    kill -KILL $$ ;;
  killed_after_a_failure)
    printf '[==========] 3 tests from 2 test suites ran. (38 ms total)\r\n[  PASSED  ] 2 tests.\r\n[  FAILED  ] 1 test, listed below:\r\n'
    kill -KILL $$ ;;
  killed_mid_run) printf '[ RUN      ] Suite.Case\r\n'; kill -KILL $$ ;;
  not_started_once)
    # The first start fails the way wine does; the second passes.
    if [ ! -e "$1.tried" ]; then
      : >"$1.tried"
      cannot_map
      exit 1
    fi
    printf '[==========] 1 test from 1 test suite ran. (1 ms total)\r\n[  PASSED  ] 1 test.\r\n' ;;
  never_started) cannot_map; exit 1 ;;
  starts_the_desktop)
    # Like wine starting explorer.exe: a process that outlives the program
    # holds its standard error (only); its pid is left for the checker.
    sleep 300 </dev/null >/dev/null &
    echo $! >"$1.desktop"
    printf '[==========] 1 test from 1 test suite ran. (1 ms total)\r\n[  PASSED  ] 1 test.\r\n' ;;
  fails) printf '[  FAILED  ] Suite.Case\r\n'; exit 1 ;;
esac
