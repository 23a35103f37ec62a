# Installing the shell as an SDK: its two shared libraries, every public header under
# include/hotshell (paths kept, so "Engine/Core/Log.h" resolves as in the tree), the game module
# function and a CMake package with the imported targets hotshell::hotshell and hotshell::engine.
#
#   cmake --install build --prefix <dir>
#   find_package(hotshell) in a game project, then hotshell_add_game_module(...)
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# The same names in the tree as from the package, so game module rules read alike in both.
add_library(hotshell::hotshell ALIAS hotshell)
add_library(hotshell::engine ALIAS hotshell_engine)
set_target_properties(hotshell PROPERTIES EXPORT_NAME hotshell)
set_target_properties(hotshell_engine PROPERTIES EXPORT_NAME engine)

# The shell finds the engine layer beside it; programs installed later find both in ../lib.
# The sonames stay unversioned: the code runtime matches metadata files to loaded libraries by
# soname, and packed content names them as libhotshell.so and libhotshell_engine.so.
set_target_properties(hotshell hotshell_engine PROPERTIES INSTALL_RPATH "$ORIGIN")
set(CMAKE_INSTALL_RPATH "$ORIGIN/../${CMAKE_INSTALL_LIBDIR}")

set(hs_package_dir ${CMAKE_INSTALL_LIBDIR}/cmake/hotshell)

install(TARGETS hotshell_engine hotshell EXPORT hotshellTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
# The UI renderer is a tool of the host and the packer, not part of the SDK: its headers stay out.
foreach(dir Engine MainScripts)
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/${dir}/ DESTINATION include/hotshell/${dir}
    FILES_MATCHING PATTERN "*.h"
    # The engine's own machinery, not for game code.
    PATTERN "RoutineScheduler.h" EXCLUDE
    PATTERN "Http" EXCLUDE
    PATTERN "Render" EXCLUDE)
endforeach()
install(EXPORT hotshellTargets NAMESPACE hotshell:: DESTINATION ${hs_package_dir})

configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/hotshellConfig.cmake.in
  ${CMAKE_BINARY_DIR}/package/hotshellConfig.cmake
  INSTALL_DESTINATION ${hs_package_dir})
# 0.x: a new minor version may change the interface.
write_basic_package_version_file(${CMAKE_BINARY_DIR}/package/hotshellConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMinorVersion)
install(FILES
  ${CMAKE_BINARY_DIR}/package/hotshellConfig.cmake
  ${CMAKE_BINARY_DIR}/package/hotshellConfigVersion.cmake
  ${CMAKE_CURRENT_LIST_DIR}/GameModule.cmake
  DESTINATION ${hs_package_dir})
