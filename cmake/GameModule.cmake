# Game code modules and the metadata files of the libraries they link against.
#
# hotshell_add_game_module(<target> [ALLOW_UNDEFINED] <sources...>)
#   A game code module: a shared library that links the shell (and through it the engine layer).
#   Works the same in the shell's own tree and from the installed package (find_package(hotshell)).
#   Every symbol must resolve at link time (-Wl,--no-undefined); ALLOW_UNDEFINED lifts that, for
#   modules that are meant to fail at load.
#
# hotshell_aot_files
#   Copies the ahead-of-time libraries of the platform to ${CMAKE_BINARY_DIR}/aot/<Name>.bytes:
#   hotshell_engine, stdc++, protobuf and Main (the shell), in that order. From the package these
#   are copies of the installed libraries.

# The package and the tree may both include this file; one set of aot rules is enough.
include_guard(GLOBAL)

function(hotshell_add_game_module target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "ALLOW_UNDEFINED" "" "")
  add_library(${target} SHARED ${arg_UNPARSED_ARGUMENTS})
  target_link_libraries(${target} PRIVATE hotshell::hotshell)
  # Modules are loaded from bytes, never by path; keep them out of the shared library folder.
  # Default visibility on purpose: inline singletons of shell headers must bind to the shell's.
  set_target_properties(${target} PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/modules)
  if(NOT arg_ALLOW_UNDEFINED)
    target_link_options(${target} PRIVATE -Wl,--no-undefined)
  endif()
endfunction()

set(HOTSHELL_AOT_NAMES hotshell_engine stdc++ protobuf Main)

execute_process(
  COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libstdc++.so.6
  OUTPUT_VARIABLE hs_stdcxx OUTPUT_STRIP_TRAILING_WHITESPACE)
get_filename_component(hs_stdcxx "${hs_stdcxx}" REALPATH)
pkg_get_variable(hs_protobuf_libdir protobuf libdir)
find_library(hs_protobuf_lib NAMES protobuf HINTS ${hs_protobuf_libdir} NO_DEFAULT_PATH)
if(NOT hs_protobuf_lib)
  message(FATAL_ERROR "libprotobuf not found in '${hs_protobuf_libdir}'")
endif()
get_filename_component(hs_protobuf_lib "${hs_protobuf_lib}" REALPATH)

set(hs_aot_dir ${CMAKE_BINARY_DIR}/aot)
set(hs_aot_sources
  $<TARGET_FILE:hotshell::engine>
  ${hs_stdcxx}
  ${hs_protobuf_lib}
  $<TARGET_FILE:hotshell::hotshell>)
set(hs_aot_outputs)
foreach(name src IN ZIP_LISTS HOTSHELL_AOT_NAMES hs_aot_sources)
  list(APPEND hs_aot_outputs ${hs_aot_dir}/${name}.bytes)
  add_custom_command(
    OUTPUT ${hs_aot_dir}/${name}.bytes
    COMMAND ${CMAKE_COMMAND} -E make_directory ${hs_aot_dir}
    COMMAND ${CMAKE_COMMAND} -E copy ${src} ${hs_aot_dir}/${name}.bytes
    DEPENDS ${src}
    COMMENT "Metadata file aot/${name}.bytes"
    VERBATIM)
endforeach()
add_custom_target(hotshell_aot_files ALL DEPENDS ${hs_aot_outputs})
if(TARGET hotshell_engine)  # built in this tree, not imported
  add_dependencies(hotshell_aot_files hotshell hotshell_engine)
endif()
