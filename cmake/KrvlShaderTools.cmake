# The tools of the shader tests: the Vulkan loader (the shaders run on
# lavapipe when there is no GPU) and glslangValidator (HLSL to SPIR-V).
# Included by each folder with shader tests; sets Vulkan_FOUND and
# Vulkan::Vulkan for that folder, and KRVL_GLSLANG. Where either is missing
# the shader tests are not built; in CI (CI=true) that is a configure error
# instead, so that the tests cannot vanish from a run without anyone seeing.
find_package(Vulkan QUIET)
find_program(KRVL_GLSLANG glslangValidator)
if("$ENV{CI}" STREQUAL "true")
  set(_krvl_missing "")
  if(NOT Vulkan_FOUND)
    list(APPEND _krvl_missing "the Vulkan loader and headers (Debian: libvulkan-dev)")
  endif()
  if(NOT KRVL_GLSLANG)
    list(APPEND _krvl_missing "glslangValidator (Debian: glslang-tools)")
  endif()
  if(_krvl_missing)
    list(JOIN _krvl_missing " and " _krvl_missing)
    message(FATAL_ERROR "CI=true: the shader tests need ${_krvl_missing}, not found on this machine.")
  endif()
endif()
