# Compiler flags, sanitizers and the platform-seam helper.
if(WIN32)
  set(KRVL_PLATFORM win32)
  # Windows code calls the wide-character (W) functions by name.
  add_compile_definitions(WIN32_LEAN_AND_MEAN NOMINMAX _WIN32_WINNT=0x0A00)
else()
  set(KRVL_PLATFORM posix)
endif()

if(CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
  add_compile_options(-Wall -Wextra -Wno-unused-parameter)
endif()
# In a unity batch every source is an included file, and gcc then warns on
# each test fixture that a file keeps in its anonymous namespace.
if(KRVL_UNITY_BUILD AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-Wno-subobject-linkage>)
endif()

# Linux links with lld where the compiler can use it: the test programs are
# many, and lld links each in about half the CPU time of the default linker.
# (mingw-w64's links gain nothing from it and keep their default.)
option(KRVL_USE_LLD "Link native builds with lld when it is installed" ON)
if(KRVL_USE_LLD AND NOT WIN32 AND CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
  include(CheckLinkerFlag)
  check_linker_flag(CXX -fuse-ld=lld KRVL_HAVE_LLD)
  if(KRVL_HAVE_LLD)
    add_link_options(-fuse-ld=lld)
  endif()
endif()

if(KRVL_SANITIZE)
  # UBSan's default set leaves out float-to-integer conversions that overflow
  # (NaN or infinity turned into an int); they are undefined all the same.
  set(_krvl_san_list ${KRVL_SANITIZE})
  set(_krvl_no_recover undefined)
  if("undefined" IN_LIST _krvl_san_list)
    list(APPEND _krvl_san_list float-cast-overflow)
    set(_krvl_no_recover undefined,float-cast-overflow)
  endif()
  list(JOIN _krvl_san_list "," _krvl_san)
  add_compile_options(-fsanitize=${_krvl_san} -fno-omit-frame-pointer -fno-sanitize-recover=${_krvl_no_recover})
  add_link_options(-fsanitize=${_krvl_san})
endif()

# krvl_glob_sources(<target> <dir>): adds every .cpp/.c file below <dir>,
# keeping only this platform's side of each seam: files ending in _win32 are
# Windows-only, files ending in _posix or _sdl are Linux-only.
function(krvl_glob_sources target dir)
  file(GLOB_RECURSE _srcs CONFIGURE_DEPENDS ${dir}/*.cpp ${dir}/*.c)
  foreach(src IN LISTS _srcs)
    get_filename_component(_stem ${src} NAME_WE)
    if(WIN32)
      if(_stem MATCHES "_(posix|sdl)$")
        continue()
      endif()
    else()
      if(_stem MATCHES "_win32$")
        continue()
      endif()
    endif()
    target_sources(${target} PRIVATE ${src})
  endforeach()
endfunction()
