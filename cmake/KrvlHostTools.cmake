# Tools that a cross build runs on the build machine: the translation tool,
# the mod symbol tool, and the fuzzer's program generator and recorder. Given
# KRVL_HOST_BUILD, a native build folder of the same sources that has made
# them (e.g. build/linux-release), a cross build runs that build's tools;
# otherwise it makes its own native copies.
set(KRVL_HOST_BUILD "" CACHE PATH "Native build folder whose build-machine tools a cross build runs")

# krvl_host_build_tool(<var> <path in a native build folder>): <var> names
# the tool in KRVL_HOST_BUILD, or is empty in a native build or without
# KRVL_HOST_BUILD.
function(krvl_host_build_tool var path)
  set(${var} "" PARENT_SCOPE)
  if(NOT CMAKE_CROSSCOMPILING OR NOT KRVL_HOST_BUILD)
    return()
  endif()
  set(_tool ${KRVL_HOST_BUILD}/${path})
  if(NOT EXISTS ${_tool})
    message(FATAL_ERROR "KRVL_HOST_BUILD holds no ${path}: build that folder first")
  endif()
  set(${var} ${_tool} PARENT_SCOPE)
endfunction()
