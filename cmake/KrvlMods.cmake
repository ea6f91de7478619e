# Building code mods: C compiled by the MIPS cross compiler, linked with its
# relocations kept, turned into a symbol file and code image by krvl_modsyms
# and zipped with its mod.json into a ".nrm" archive.
#
# krvl_add_code_mod(<target> OUTPUT <file.nrm> SOURCES <c files> MANIFEST <mod.json>
#                   BASE <base_symbols.json> [LINKER_SCRIPT <file.ld>] [ARGS <krvl_modsyms options>])
find_package(Python3 COMPONENTS Interpreter REQUIRED)
find_program(KRVL_MIPS_GCC mips-linux-gnu-gcc REQUIRED)
find_program(KRVL_MIPS_LD mips-linux-gnu-ld REQUIRED)
# Calls that leave a mod must be calls (jal), never tail jumps: the runtime
# binds them by their relocations.
set(KRVL_MOD_CFLAGS -O2 -march=vr4300 -mabi=32 -mfp32 -G0 -fno-pic -mno-abicalls -ffreestanding -nostdlib
    -fno-optimize-sibling-calls)
set(KRVL_PACK_MOD ${CMAKE_SOURCE_DIR}/tools/D64AdodevUduvade/D64Ovodir/modtool/pack_mod.py)

# A cross build runs the krvl_modsyms of KRVL_HOST_BUILD, or makes its own
# copy for the build machine.
krvl_host_build_tool(_krvl_host_build_modsyms tools/D64AdodevUduvade/D64Ovodir/krvl_modsyms)
if(_krvl_host_build_modsyms AND NOT TARGET krvl_modsyms_host)
  set(KRVL_HOST_MODSYMS ${_krvl_host_build_modsyms} CACHE INTERNAL "")
  add_custom_target(krvl_modsyms_host DEPENDS ${KRVL_HOST_MODSYMS})
elseif(CMAKE_CROSSCOMPILING AND NOT TARGET krvl_modsyms_host)
  find_program(KRVL_HOST_CXX NAMES c++ g++ clang++ NO_CMAKE_FIND_ROOT_PATH REQUIRED)
  set(_modtool ${CMAKE_SOURCE_DIR}/tools/D64AdodevUduvade/D64Ovodir)
  set(_modtool_sources ${_modtool}/modtool/main.cpp ${_modtool}/modtool/elf_reader.cpp
      ${_modtool}/src/mod_symbols.cpp ${_modtool}/src/context.cpp)
  set(KRVL_HOST_MODSYMS ${CMAKE_BINARY_DIR}/host_tools/krvl_modsyms CACHE INTERNAL "")
  add_custom_command(OUTPUT ${KRVL_HOST_MODSYMS}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/host_tools
    COMMAND ${KRVL_HOST_CXX} -std=c++20 -O1 -I${_modtool}/include
            -I${CMAKE_SOURCE_DIR}/tools/D64AdodevUduvade/duridorid/include ${_modtool_sources} -o ${KRVL_HOST_MODSYMS}
    DEPENDS ${_modtool_sources} ${_modtool}/modtool/elf_reader.hpp
            ${CMAKE_SOURCE_DIR}/tools/D64AdodevUduvade/duridorid/include/recomp/mod_export_names.hpp
    COMMENT "Building krvl_modsyms for the build machine")
  add_custom_target(krvl_modsyms_host DEPENDS ${KRVL_HOST_MODSYMS})
endif()

function(krvl_add_code_mod target)
  cmake_parse_arguments(M "" "OUTPUT;MANIFEST;BASE;LINKER_SCRIPT" "SOURCES;ARGS" ${ARGN})
  set(_work ${CMAKE_CURRENT_BINARY_DIR}/${target}_work)
  if(NOT M_LINKER_SCRIPT)
    set(M_LINKER_SCRIPT ${CMAKE_SOURCE_DIR}/tools/D64AdodevUduvade/D64Ovodir/modtool/mod.ld)
  endif()
  set(_objs)
  foreach(src IN LISTS M_SOURCES)
    get_filename_component(_name ${src} NAME_WE)
    set(_obj ${_work}/${_name}.o)
    add_custom_command(OUTPUT ${_obj}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${_work}
      COMMAND ${KRVL_MIPS_GCC} ${KRVL_MOD_CFLAGS} -c ${src} -o ${_obj}
      DEPENDS ${src}
      COMMENT "Cross-compiling ${_name} for mod ${target}")
    list(APPEND _objs ${_obj})
  endforeach()
  if(CMAKE_CROSSCOMPILING)
    set(_modsyms ${KRVL_HOST_MODSYMS})
    set(_modsyms_dep krvl_modsyms_host)
  else()
    set(_modsyms $<TARGET_FILE:krvl_modsyms>)
    set(_modsyms_dep krvl_modsyms)
  endif()
  add_custom_command(OUTPUT ${M_OUTPUT}
    COMMAND ${KRVL_MIPS_LD} -T ${M_LINKER_SCRIPT} --emit-relocs --unresolved-symbols=ignore-all
            ${_objs} -o ${_work}/mod.elf
    COMMAND ${_modsyms} --elf ${_work}/mod.elf --base ${M_BASE}
            --syms ${_work}/mod_syms.bin --binary ${_work}/mod_binary.bin ${M_ARGS}
    COMMAND ${Python3_EXECUTABLE} ${KRVL_PACK_MOD} ${M_OUTPUT} ${M_MANIFEST}
            mod_syms.bin=${_work}/mod_syms.bin mod_binary.bin=${_work}/mod_binary.bin
    DEPENDS ${_objs} ${M_LINKER_SCRIPT} ${M_BASE} ${M_MANIFEST} ${KRVL_PACK_MOD} ${_modsyms_dep}
    COMMENT "Building mod ${target}")
  add_custom_target(${target} DEPENDS ${M_OUTPUT})
endfunction()
