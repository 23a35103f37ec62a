# Game code modules and the metadata files of the libraries they link against. Including this
# file defines functions only; a game calls what it needs.
#
# hotshell_add_game_module(<target> [ALLOW_UNDEFINED] <sources...>)
#   A game code module: a shared library that links the shell (and through it the engine layer).
#   Works the same in the shell's own tree and from the installed package (find_package(hotshell)).
#   Every symbol must resolve at link time (-Wl,--no-undefined); ALLOW_UNDEFINED lifts that, for
#   modules that are meant to fail at load.
#
# hotshell_add_aot_files([TARGET <name>] [DIRECTORY <dir>] [ALL])
#   A target (default hotshell_aot_files) that copies the ahead-of-time libraries of the platform
#   to <dir>/<Name>.bytes (default ${CMAKE_BINARY_DIR}/aot): hotshell_engine, stdc++, protobuf and
#   Main (the shell), in that order, which `hotshell-pack app --aot <dir>` packs into an app.
#   ALL builds it with every build. From the package these are copies of the installed libraries.

include_guard(GLOBAL)

function(hotshell_add_game_module target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "ALLOW_UNDEFINED" "" "")
  add_library(${target} SHARED ${arg_UNPARSED_ARGUMENTS})
  target_link_libraries(${target} PRIVATE hotshell::hotshell)
  # Modules are loaded from bytes, never by path; keep them out of the shared library folder.
  # Default visibility on purpose: inline singletons of shell headers must bind to the shell's.
  set_target_properties(${target} PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/modules)
  # No run path: the host has loaded the shell's libraries before any module, and a path to the
  # SDK's folder would make two builds of the same source against SDKs in different places differ
  # in bytes (and patch to something instead of nothing).
  set_target_properties(${target} PROPERTIES SKIP_BUILD_RPATH ON INSTALL_RPATH "")
  if(NOT arg_ALLOW_UNDEFINED)
    target_link_options(${target} PRIVATE -Wl,--no-undefined)
  endif()
endfunction()

set(HOTSHELL_AOT_NAMES hotshell_engine stdc++ protobuf Main)

function(hotshell_add_aot_files)
  cmake_parse_arguments(PARSE_ARGV 0 arg "ALL" "TARGET;DIRECTORY" "")
  if(NOT arg_TARGET)
    set(arg_TARGET hotshell_aot_files)
  endif()
  if(NOT arg_DIRECTORY)
    set(arg_DIRECTORY ${CMAKE_BINARY_DIR}/aot)
  endif()

  execute_process(
    COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libstdc++.so.6
    OUTPUT_VARIABLE stdcxx OUTPUT_STRIP_TRAILING_WHITESPACE)
  get_filename_component(stdcxx "${stdcxx}" REALPATH)
  find_package(PkgConfig REQUIRED)
  pkg_get_variable(protobuf_libdir protobuf libdir)
  find_library(HOTSHELL_PROTOBUF_LIBRARY NAMES protobuf HINTS ${protobuf_libdir} NO_DEFAULT_PATH)
  if(NOT HOTSHELL_PROTOBUF_LIBRARY)
    message(FATAL_ERROR "hotshell_add_aot_files: libprotobuf not found in '${protobuf_libdir}'")
  endif()
  get_filename_component(protobuf "${HOTSHELL_PROTOBUF_LIBRARY}" REALPATH)

  set(sources $<TARGET_FILE:hotshell::engine> ${stdcxx} ${protobuf} $<TARGET_FILE:hotshell::hotshell>)
  set(outputs)
  foreach(name src IN ZIP_LISTS HOTSHELL_AOT_NAMES sources)
    list(APPEND outputs ${arg_DIRECTORY}/${name}.bytes)
    add_custom_command(
      OUTPUT ${arg_DIRECTORY}/${name}.bytes
      COMMAND ${CMAKE_COMMAND} -E make_directory ${arg_DIRECTORY}
      COMMAND ${CMAKE_COMMAND} -E copy ${src} ${arg_DIRECTORY}/${name}.bytes
      DEPENDS ${src}
      COMMENT "Metadata file ${name}.bytes"
      VERBATIM)
  endforeach()
  set(all)
  if(arg_ALL)
    set(all ALL)
  endif()
  add_custom_target(${arg_TARGET} ${all} DEPENDS ${outputs})
  if(TARGET hotshell_engine)  # built in this tree, not imported
    add_dependencies(${arg_TARGET} hotshell hotshell_engine)
  endif()
endfunction()
