# Third-party libraries as krvl:: targets. Linux links Debian's packages;
# the Windows build uses header-only forms staged from the same packages and
# libraries cross-built from Debian source packages (scripts/setup fetches them
# into KRVL_WIN_SOURCES).
find_package(Threads REQUIRED)
# Third-party sources compile one file at a time, as their own builds do
# (unity batches are for this project's sources), except asmjit and Google
# Benchmark, whose files batch cleanly; restored at the end.
set(CMAKE_UNITY_BUILD OFF)

set(KRVL_HEADER_STAGE ${CMAKE_BINARY_DIR}/_headers)
function(krvl_stage_headers name)
  # krvl_stage_headers(<name> <path>...): copies headers or header folders into
  # a folder of their own, so the include path never holds /usr/include.
  set(dest ${KRVL_HEADER_STAGE}/${name})
  foreach(p IN LISTS ARGN)
    file(COPY ${p} DESTINATION ${dest})
  endforeach()
endfunction()

# Header-only libraries --------------------------------------------------
add_library(krvl_concurrentqueue INTERFACE)
add_library(krvl::concurrentqueue ALIAS krvl_concurrentqueue)
add_library(krvl_json INTERFACE)
add_library(krvl::json ALIAS krvl_json)
add_library(krvl_fmt INTERFACE)
add_library(krvl::fmt ALIAS krvl_fmt)
add_library(krvl_xxhash INTERFACE)
add_library(krvl::xxhash ALIAS krvl_xxhash)

if(CMAKE_CROSSCOMPILING)
  krvl_stage_headers(concurrentqueue /usr/include/concurrentqueue)
  target_include_directories(krvl_concurrentqueue SYSTEM INTERFACE ${KRVL_HEADER_STAGE}/concurrentqueue)
  krvl_stage_headers(json /usr/include/nlohmann)
  target_include_directories(krvl_json SYSTEM INTERFACE ${KRVL_HEADER_STAGE}/json)
  krvl_stage_headers(fmt /usr/include/fmt)
  target_include_directories(krvl_fmt SYSTEM INTERFACE ${KRVL_HEADER_STAGE}/fmt)
  target_compile_definitions(krvl_fmt INTERFACE FMT_HEADER_ONLY=1)
  krvl_stage_headers(xxhash /usr/include/xxhash.h /usr/include/xxh3.h)
  target_include_directories(krvl_xxhash SYSTEM INTERFACE ${KRVL_HEADER_STAGE}/xxhash)
  target_compile_definitions(krvl_xxhash INTERFACE XXH_INLINE_ALL=1)
else()
  target_include_directories(krvl_concurrentqueue SYSTEM INTERFACE /usr/include)
  find_package(nlohmann_json 3.11 REQUIRED)
  target_link_libraries(krvl_json INTERFACE nlohmann_json::nlohmann_json)
  find_package(fmt 9 REQUIRED)
  target_link_libraries(krvl_fmt INTERFACE fmt::fmt)
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(XXHASH REQUIRED IMPORTED_TARGET libxxhash)
  target_link_libraries(krvl_xxhash INTERFACE PkgConfig::XXHASH)
endif()

# Test and benchmark libraries --------------------------------------------
set(KRVL_WIN_SOURCES "${CMAKE_SOURCE_DIR}/build/_win-sources" CACHE PATH
    "Debian source packages unpacked for the Windows build")

# x86-64 code emission for the live generator --------------------------
# Linux links Debian's static library; the Windows build cross-builds the
# library from its source package when one is unpacked in KRVL_WIN_SOURCES.
add_library(krvl_asmjit INTERFACE)
add_library(krvl::asmjit ALIAS krvl_asmjit)
set(KRVL_HAVE_ASMJIT OFF)
if(CMAKE_CROSSCOMPILING)
  file(GLOB _krvl_asmjit_dirs LIST_DIRECTORIES true "${KRVL_WIN_SOURCES}/asmjit-*")
  foreach(_dir IN LISTS _krvl_asmjit_dirs)
    if(IS_DIRECTORY ${_dir} AND EXISTS ${_dir}/CMakeLists.txt)
      set(ASMJIT_STATIC ON CACHE BOOL "" FORCE)
      set(ASMJIT_NO_AARCH64 ON CACHE BOOL "" FORCE)
      add_subdirectory(${_dir} ${CMAKE_BINARY_DIR}/_deps/asmjit EXCLUDE_FROM_ALL SYSTEM)
      # asmjit's files each parse the same large headers and build as one
      # batch (a fifth of the CPU time of one run per file).
      set_target_properties(asmjit PROPERTIES UNITY_BUILD ON)
      target_link_libraries(krvl_asmjit INTERFACE asmjit::asmjit)
      set(KRVL_HAVE_ASMJIT ON)
      break()
    endif()
  endforeach()
else()
  find_package(asmjit CONFIG REQUIRED)
  target_link_libraries(krvl_asmjit INTERFACE asmjit::asmjit)
  set(KRVL_HAVE_ASMJIT ON)
endif()

if(KRVL_BUILD_TESTS OR KRVL_BUILD_BENCHMARKS)
  if(CMAKE_CROSSCOMPILING)
    set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
    set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
    add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/_deps/googletest EXCLUDE_FROM_ALL SYSTEM)
    add_library(krvl_gtest INTERFACE)
    target_link_libraries(krvl_gtest INTERFACE gtest gmock)
    add_library(krvl_gtest_main INTERFACE)
    target_link_libraries(krvl_gtest_main INTERFACE gtest_main gmock)
    file(GLOB _krvl_bench_src LIST_DIRECTORIES true ${KRVL_WIN_SOURCES}/benchmark-*)
    if(_krvl_bench_src)
      list(GET _krvl_bench_src 0 _krvl_bench_src)
      set(BENCHMARK_ENABLE_TESTING OFF CACHE BOOL "" FORCE)
      set(BENCHMARK_ENABLE_INSTALL OFF CACHE BOOL "" FORCE)
      set(BENCHMARK_ENABLE_GTEST_TESTS OFF CACHE BOOL "" FORCE)
      set(BENCHMARK_ENABLE_WERROR OFF CACHE BOOL "" FORCE)
      # Debian's source has no git metadata: take the version from project().
      set(GIT_VERSION "0.0.0")
      add_subdirectory(${_krvl_bench_src} ${CMAKE_BINARY_DIR}/_deps/benchmark EXCLUDE_FROM_ALL SYSTEM)
      add_library(krvl::benchmark ALIAS benchmark)
      set_target_properties(benchmark PROPERTIES UNITY_BUILD ON)
    endif()
  else()
    find_package(GTest REQUIRED)
    add_library(krvl_gtest INTERFACE)
    target_link_libraries(krvl_gtest INTERFACE GTest::gtest GTest::gmock)
    add_library(krvl_gtest_main INTERFACE)
    target_link_libraries(krvl_gtest_main INTERFACE GTest::gtest_main GTest::gmock)
    find_package(benchmark QUIET)
    if(benchmark_FOUND)
      add_library(krvl::benchmark ALIAS benchmark::benchmark)
    endif()
  endif()
  add_library(krvl::gtest ALIAS krvl_gtest)
  add_library(krvl::gtest_main ALIAS krvl_gtest_main)
endif()

# Zip archives ----------------------------------------------------------
# krvl::libzip: natively Debian's package. The Windows build compiles static
# zlib and libzip from Debian's source packages with only what mods need:
# stored and deflate entries (no bzip2, lzma or encryption), no tools, tests,
# examples or documentation.
add_library(krvl_libzip INTERFACE)
add_library(krvl::libzip ALIAS krvl_libzip)
if(CMAKE_CROSSCOMPILING)
  foreach(_krvl_pkg zlib libzip)
    file(GLOB _krvl_${_krvl_pkg}_src LIST_DIRECTORIES true ${KRVL_WIN_SOURCES}/${_krvl_pkg}-*)
    if(NOT _krvl_${_krvl_pkg}_src)
      message(FATAL_ERROR "${_krvl_pkg} sources not found below ${KRVL_WIN_SOURCES} (run scripts/setup)")
    endif()
    list(GET _krvl_${_krvl_pkg}_src 0 _krvl_${_krvl_pkg}_src)
  endforeach()

  set(SKIP_INSTALL_ALL ON)
  # Both predate policies that only change what they warn about here.
  set(CMAKE_POLICY_DEFAULT_CMP0048 NEW) # project() sets the version variables
  set(CMAKE_POLICY_DEFAULT_CMP0063 NEW) # visibility flags on static libraries too
  add_subdirectory(${_krvl_zlib_src} ${CMAKE_BINARY_DIR}/_deps/zlib EXCLUDE_FROM_ALL SYSTEM)
  # zlib's build states no include folders of its own: its header beside its
  # sources, zconf.h generated into its build folder.
  target_include_directories(zlibstatic INTERFACE ${_krvl_zlib_src} ${CMAKE_BINARY_DIR}/_deps/zlib)
  target_compile_options(zlibstatic PRIVATE -w)
  # libzip looks zlib up with find_package(ZLIB): point it at this build
  # (imported, as libzip exports its own target to its build folder).
  add_library(ZLIB::ZLIB INTERFACE IMPORTED)
  target_link_libraries(ZLIB::ZLIB INTERFACE zlibstatic)
  set(ZLIB_INCLUDE_DIR ${_krvl_zlib_src} CACHE PATH "" FORCE)
  set(ZLIB_LIBRARY zlibstatic CACHE STRING "" FORCE)

  set(BUILD_SHARED_LIBS OFF CACHE BOOL "" FORCE)
  set(LIBZIP_DO_INSTALL OFF CACHE BOOL "" FORCE)
  foreach(_krvl_zip_off ENABLE_COMMONCRYPTO ENABLE_GNUTLS ENABLE_MBEDTLS ENABLE_OPENSSL ENABLE_WINDOWS_CRYPTO
                        ENABLE_BZIP2 ENABLE_LZMA BUILD_TOOLS BUILD_REGRESS BUILD_EXAMPLES BUILD_DOC)
    set(${_krvl_zip_off} OFF CACHE BOOL "" FORCE)
  endforeach()
  add_subdirectory(${_krvl_libzip_src} ${CMAKE_BINARY_DIR}/_deps/libzip EXCLUDE_FROM_ALL SYSTEM)
  target_compile_options(zip PRIVATE -w)
  unset(CMAKE_POLICY_DEFAULT_CMP0048)
  unset(CMAKE_POLICY_DEFAULT_CMP0063)
  target_link_libraries(krvl_libzip INTERFACE zip)
else()
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(KRVL_LIBZIP REQUIRED IMPORTED_TARGET libzip)
  target_link_libraries(krvl_libzip INTERFACE PkgConfig::KRVL_LIBZIP)
endif()

set(CMAKE_UNITY_BUILD ${KRVL_UNITY_BUILD})
